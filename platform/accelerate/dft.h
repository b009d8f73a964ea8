#pragma once
// A forward discrete Fourier transform of one fixed length, planned once and
// reused for every call: X_k = sum_n x_n e^(-2 pi i k n / N), unscaled.
//
// Backed by FFTW single precision. Planning goes through one process-wide
// lock (FFTW's planner is not thread-safe); a made setup may be executed by
// one caller at a time (it owns its work arrays), except forwardRealFresh. Different setups run in
// parallel freely.

#include <cstddef>
#include <memory>

namespace accelerate {

class DFTSetup {
 public:
  // A setup for length `length`; absent when that length cannot be planned
  // (zero or negative, or the library refuses it).
  static std::unique_ptr<DFTSetup> make(long length);
  ~DFTSetup();
  DFTSetup(const DFTSetup&) = delete;
  DFTSetup& operator=(const DFTSetup&) = delete;

  long length() const { return length_; }

  // Complex input in split form (realIn/imagIn, `length` values each) to
  // complex output in split form (`length` values each). Input and output
  // may not overlap.
  void forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut);

  // Real input (`length` values, imaginary part zero) to the first
  // length/2 + 1 bins in split form: the same values forward() gives for
  // those bins, at about half the work.
  void forwardReal(const float* realIn, float* realOut, float* imagOut);

  // forwardReal() on fresh work arrays of its own: safe to call from several
  // threads at once on one setup.
  void forwardRealFresh(const float* realIn, float* realOut, float* imagOut) const;

 private:
  struct Plans;
  explicit DFTSetup(long length, std::unique_ptr<Plans> plans);

  long length_;
  std::unique_ptr<Plans> plans_;
};

}  // namespace accelerate
