/*
 * Plans one complex and one real-input FFTW transform per length, then runs them on demand. make()
 * allocates the work arrays, plans against them and hands both to the setup, which keeps them
 * until it is destroyed. forward() and forwardReal() copy through those shared arrays, while
 * forwardRealFresh() borrows just the plan and brings its own. Planning and plan destruction share
 * one mutex; execution takes no lock.
 */
#include "accelerate/dft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>

namespace accelerate {
namespace {

std::mutex& plannerMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Owns the FFTW plans and the arrays they are bound to. Null defaults let a half-built object be
// destroyed when make() gives up early.
struct DFTSetup::Plans {
  long n = 0;
  float* complexRe = nullptr;
  float* complexIm = nullptr;
  float* complexOutRe = nullptr;
  float* complexOutIm = nullptr;
  fftwf_plan complexPlan = nullptr;
  float* realIn = nullptr;
  fftwf_complex* halfOut = nullptr;
  fftwf_plan realPlan = nullptr;

  ~Plans() {
    // Destroying a plan touches the planner's global state, just as creating one does, so it needs
    // the same lock.
    std::lock_guard lock(plannerMutex());
    if (complexPlan) fftwf_destroy_plan(complexPlan);
    if (realPlan) fftwf_destroy_plan(realPlan);
    fftwf_free(complexRe);
    fftwf_free(complexIm);
    fftwf_free(complexOutRe);
    fftwf_free(complexOutIm);
    fftwf_free(realIn);
    fftwf_free(halfOut);
  }
};

std::unique_ptr<DFTSetup> DFTSetup::make(long length) {
  // The upper bound keeps the later casts to int lossless and rejects huge lengths before anything
  // is allocated.
  if (length <= 0 || length > (1L << 30)) return nullptr;
  auto plans = std::make_unique<Plans>();
  plans->n = length;
  const auto n = static_cast<size_t>(length);
  plans->complexRe = fftwf_alloc_real(n);
  plans->complexIm = fftwf_alloc_real(n);
  plans->complexOutRe = fftwf_alloc_real(n);
  plans->complexOutIm = fftwf_alloc_real(n);
  plans->realIn = fftwf_alloc_real(n);
  plans->halfOut = fftwf_alloc_complex(n / 2 + 1);
  if (!plans->complexRe || !plans->complexIm || !plans->complexOutRe || !plans->complexOutIm ||
      !plans->realIn || !plans->halfOut) {
    return nullptr;
  }
  {
    // The lock's scope must close before the failure return below: that return runs ~Plans, which
    // takes this non-recursive mutex again.
    std::lock_guard lock(plannerMutex());
    // One dimension with input and output strides of 1; the zero batch rank in the next call means
    // a single transform. The split interface has no sign argument and always computes the forward
    // direction.
    fftw_iodim dim{static_cast<int>(length), 1, 1};
    plans->complexPlan = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, plans->complexRe, plans->complexIm,
                                                   plans->complexOutRe, plans->complexOutIm, FFTW_ESTIMATE);
    plans->realPlan = fftwf_plan_dft_r2c_1d(static_cast<int>(length), plans->realIn, plans->halfOut,
                                            FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  }
  if (!plans->complexPlan || !plans->realPlan) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DFTSetup>(new DFTSetup(length, std::move(plans)));
}

DFTSetup::DFTSetup(long length, std::unique_ptr<Plans> plans) : length_(length), plans_(std::move(plans)) {}

// Defaulted here because destroying the unique_ptr needs the complete Plans type.
DFTSetup::~DFTSetup() = default;

void DFTSetup::forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut) {
  const size_t bytes = static_cast<size_t>(length_) * sizeof(float);
  // The plan reads and writes the arrays it was made with, so the caller's data is copied in and
  // the result copied out.
  std::memcpy(plans_->complexRe, realIn, bytes);
  std::memcpy(plans_->complexIm, imagIn, bytes);
  fftwf_execute(plans_->complexPlan);
  std::memcpy(realOut, plans_->complexOutRe, bytes);
  std::memcpy(imagOut, plans_->complexOutIm, bytes);
}

void DFTSetup::forwardReal(const float* realIn, float* realOut, float* imagOut) {
  // The plan may overwrite its input, so working on a copy also leaves the caller's samples
  // intact.
  std::memcpy(plans_->realIn, realIn, static_cast<size_t>(length_) * sizeof(float));
  fftwf_execute(plans_->realPlan);
  // The remaining bins of a real signal are conjugate mirrors of these; length 8 gives 5 bins,
  // length 7 gives 4.
  const long bins = length_ / 2 + 1;
  for (long k = 0; k < bins; ++k) {
    realOut[k] = plans_->halfOut[k][0];
    imagOut[k] = plans_->halfOut[k][1];
  }
}

void DFTSetup::forwardRealFresh(const float* realIn, float* realOut, float* imagOut) const {
  const auto n = static_cast<size_t>(length_);
  const long bins = length_ / 2 + 1;
  // fftwf_malloc gives the alignment the plan was made with, which the
  // new-array execute requires; that execute is FFTW's thread-safe call.
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(bins));
  std::memcpy(in, realIn, n * sizeof(float));
  fftwf_execute_dft_r2c(plans_->realPlan, in, out);
  for (long k = 0; k < bins; ++k) {
    realOut[k] = out[k][0];
    imagOut[k] = out[k][1];
  }
  fftwf_free(in);
  fftwf_free(out);
}

}  // namespace accelerate
