#pragma once
// A straightforward double-precision computation of the log-mel recipe
// (naive DFT, double mel scale and window), the yardstick of the float32
// extractor in tests and benchmarks. Header-only: it is not part of the
// engine.

#include <cmath>
#include <complex>
#include <vector>

namespace aurelo::testing {

struct MelRecipe {
  int sampleRate, nMels, nFFT, hop, win;
  double preemph, logFloor;
  bool clamped, periodic;
};

inline double referenceHzToMel(double f) { return f >= 1000 ? 15.0 + std::log(f / 1000) / (std::log(6.4) / 27) : f / (200.0 / 3); }
inline double referenceMelToHz(double m) { return m >= 15.0 ? 1000 * std::exp((m - 15.0) * (std::log(6.4) / 27)) : m * (200.0 / 3); }

// Frames of nMels log values. `center` pads nFFT/2 zeros on each side and
// centres the window in the frame (the flat layouts); otherwise frames are
// counted against nFFT (prePadded). `nested` gives the nested path's rules
// instead: no padding, frames counted against the window, window at the
// frame's start.
inline std::vector<std::vector<double>> referenceLogMel(const MelRecipe& r, const std::vector<float>& audio,
                                                        double last, bool center, bool nested = false) {
  const long n = static_cast<long>(audio.size());
  const long pad = center && !nested ? r.nFFT / 2 : 0;
  std::vector<double> s(static_cast<size_t>(n + 2 * pad), 0.0);
  for (long k = 0; k < n; ++k) {
    const double previous = k == 0 ? last : audio[k - 1];
    s[pad + k] = audio[k] - r.preemph * previous;
  }
  long frames;
  if (nested) {
    frames = (n - r.win) / r.hop + 1;
  } else if (center) {
    frames = (n + 2 * pad - r.win) / r.hop + 1;
  } else {
    frames = std::max<long>(0, (n - r.nFFT) / r.hop + 1);
  }
  const long offset = nested ? 0 : (r.nFFT - r.win) / 2;
  std::vector<double> window(r.win);
  const double d = r.periodic ? r.win : r.win - 1;
  for (int i = 0; i < r.win; ++i) window[i] = 0.5 * (1 - std::cos(2 * M_PI * i / d));

  const int bins = r.nFFT / 2 + 1;
  const double mMax = referenceHzToMel(r.sampleRate / 2.0);
  std::vector<double> points(r.nMels + 2);
  for (int i = 0; i < r.nMels + 2; ++i) points[i] = referenceMelToHz(mMax * i / (r.nMels + 1));
  std::vector<std::vector<double>> bank(r.nMels, std::vector<double>(bins, 0.0));
  for (int m = 0; m < r.nMels; ++m) {
    const double lo = points[m], c = points[m + 1], hi = points[m + 2], scale = 2 / (hi - lo);
    for (int k = 0; k < bins; ++k) {
      const double f = static_cast<double>(r.sampleRate) * k / r.nFFT;
      if (lo <= f && f < c) bank[m][k] = scale * (f - lo) / (c - lo);
      else if (c <= f && f <= hi) bank[m][k] = scale * (hi - f) / (hi - c);
    }
  }
  std::vector<std::complex<double>> twiddle(r.nFFT);
  for (int t = 0; t < r.nFFT; ++t) twiddle[t] = std::polar(1.0, -2 * M_PI * t / r.nFFT);

  std::vector<std::vector<double>> out(static_cast<size_t>(std::max<long>(frames, 0)));
  std::vector<double> frame(r.nFFT), power(bins);
  for (long i = 0; i < frames; ++i) {
    std::fill(frame.begin(), frame.end(), 0.0);
    for (int j = 0; j < r.win; ++j) {
      const long at = i * r.hop + offset + j;
      if (at < static_cast<long>(s.size())) frame[offset + j] = s[at] * window[j];
    }
    for (int k = 0; k < bins; ++k) {
      std::complex<double> sum = 0;
      for (int t = 0; t < r.nFFT; ++t) sum += frame[t] * twiddle[(static_cast<long>(k) * t) % r.nFFT];
      power[k] = std::norm(sum);
    }
    out[i].resize(r.nMels);
    for (int m = 0; m < r.nMels; ++m) {
      double e = 0;
      for (int k = 0; k < bins; ++k) e += bank[m][k] * power[k];
      out[i][m] = r.clamped ? std::log(std::max(e, r.logFloor)) : std::log(e + r.logFloor);
    }
  }
  return out;
}

}  // namespace aurelo::testing
