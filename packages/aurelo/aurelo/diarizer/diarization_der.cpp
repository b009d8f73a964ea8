#include "aurelo/diarizer/diarization_der.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace aurelo {
namespace {

// Minimum-cost perfect assignment on a square integer matrix, potentials
// form, O(n^3). Rows and columns count from 1; column 0 is virtual.
struct Hungarian {
  // The column assigned to each row (-1 where a row stays unassigned).
  static std::vector<int> solve(const std::vector<std::int64_t>& costSquare, int n) {
    if (n == 0) return {};
    constexpr std::int64_t kInf = (std::int64_t{1} << 61) - 1;
    std::vector<std::int64_t> u(n + 1, 0), v(n + 1, 0);
    std::vector<int> p(n + 1, 0), way(n + 1, 0);
    for (int i = 1; i <= n; ++i) {
      p[0] = i;
      int j0 = 0;
      std::vector<std::int64_t> minv(n + 1, kInf);
      std::vector<bool> used(n + 1, false);
      do {
        used[j0] = true;
        const int i0 = p[j0];
        std::int64_t delta = kInf;
        int j1 = 0;
        for (int j = 1; j <= n; ++j) {
          if (used[j]) continue;
          const std::int64_t cur = costSquare[static_cast<size_t>(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
          if (cur < minv[j]) {
            minv[j] = cur;
            way[j] = j0;
          }
          if (minv[j] < delta) {
            delta = minv[j];
            j1 = j;
          }
        }
        for (int j = 0; j <= n; ++j) {
          if (used[j]) {
            u[p[j]] += delta;
            v[j] -= delta;
          } else {
            minv[j] -= delta;
          }
        }
        j0 = j1;
      } while (p[j0] != 0);
      do {
        const int j1 = way[j0];
        p[j0] = p[j1];
        j0 = j1;
      } while (j0 != 0);
    }
    std::vector<int> result(n, -1);
    for (int j = 1; j <= n; ++j) {
      if (p[j] != 0) result[p[j] - 1] = j - 1;
    }
    return result;
  }
};

// The nearest frame of a time, halves rounded down.
std::int64_t frameOf(double t, double frameStep) { return static_cast<std::int64_t>(std::ceil(t / frameStep - 0.5)); }

// Labels numbered by first appearance.
std::vector<std::string> labelsOf(const std::vector<DERSpeakerSegment>& segments, std::map<std::string, int>& index) {
  std::vector<std::string> labels;
  for (const DERSpeakerSegment& segment : segments) {
    if (index.emplace(segment.speaker, static_cast<int>(labels.size())).second) labels.push_back(segment.speaker);
  }
  return labels;
}

// activity[frame * speakers + speaker]
std::vector<std::uint8_t> activityOf(const std::vector<DERSpeakerSegment>& segments,
                                     const std::map<std::string, int>& index, size_t speakers, std::int64_t numFrames,
                                     double frameStep) {
  std::vector<std::uint8_t> activity(static_cast<size_t>(numFrames) * speakers, 0);
  for (const DERSpeakerSegment& segment : segments) {
    if (!(segment.start < segment.end)) continue;
    const std::int64_t first = std::max<std::int64_t>(0, frameOf(segment.start, frameStep));
    const std::int64_t last = std::min(numFrames, frameOf(segment.end, frameStep));
    const size_t speaker = static_cast<size_t>(index.at(segment.speaker));
    for (std::int64_t f = first; f < last; ++f) activity[static_cast<size_t>(f) * speakers + speaker] = 1;
  }
  return activity;
}

// One flag per frame: true where the frame is scored.
std::vector<bool> collarMask(const std::vector<DERSpeakerSegment>& ref, std::int64_t numFrames, double frameStep,
                             double collar) {
  std::vector<bool> scored(static_cast<size_t>(numFrames), true);
  if (collar <= 0) return scored;
  for (const DERSpeakerSegment& segment : ref) {
    if (!(segment.start < segment.end)) continue;
    for (double t : {segment.start, segment.end}) {
      const auto lo = static_cast<std::int64_t>(std::floor((t - collar / 2) / frameStep));
      const auto hi = static_cast<std::int64_t>(std::ceil((t + collar / 2) / frameStep));
      for (std::int64_t f = std::max<std::int64_t>(lo, 0); f < std::min(hi, numFrames); ++f) {
        scored[static_cast<size_t>(f)] = false;
      }
    }
  }
  return scored;
}

// Times and collar half-widths, in frames, stay within this bound, so every
// frame index the scoring forms (a time plus or minus half the collar, plus
// one) has a 64-bit integer form.
constexpr double kMaxFrames = 4.0e18;

void checkArguments(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                    double frameStep, double collar) {
  // A zero or negative step would divide by zero or ask for an endless
  // frame grid; non-finite times cannot be turned into frames.
  if (!(frameStep > 0) || !std::isfinite(frameStep)) throw std::invalid_argument("frameStep must be positive");
  if (!(collar >= 0) || !std::isfinite(collar)) throw std::invalid_argument("collar must not be negative");
  if (collar / 2 / frameStep > kMaxFrames) throw std::invalid_argument("collar too wide for this frameStep");
  for (const auto* list : {&ref, &hyp}) {
    for (const DERSpeakerSegment& segment : *list) {
      if (!std::isfinite(segment.start) || !std::isfinite(segment.end)) {
        throw std::invalid_argument("segment times must be finite");
      }
      if (std::abs(segment.start) / frameStep > kMaxFrames || std::abs(segment.end) / frameStep > kMaxFrames) {
        throw std::invalid_argument("segment time too far from 0 for this frameStep");
      }
    }
  }
}

// The activity matrix of `speakers` labels over `numFrames` frames holds at
// most 2^30 one-byte cells (1 GiB: 124 days of one speaker at 10 ms frames),
// so absurd spans are refused as arguments instead of failing to allocate,
// and the product can never wrap round to a small matrix written far past.
// Both sides' matrices are held at once, with the collar mask's bit per
// frame beside them: a comparison at the bound peaks near 2.1 GiB (2.3 GB).
constexpr std::uint64_t kMaxActivityCells = std::uint64_t(1) << 30;

void checkMatrixSize(std::int64_t numFrames, size_t speakers) {
  if (speakers != 0 && static_cast<std::uint64_t>(numFrames) > kMaxActivityCells / speakers) {
    throw std::invalid_argument("too many frames times speakers for this frameStep");
  }
}

// Frame-by-speaker activity of one side of the comparison.
struct Activity {
  std::vector<std::string> labels;  // by first appearance
  std::vector<std::uint8_t> active;  // active[frame * labels.size() + speaker]

  bool isActive(size_t frame, size_t speaker) const { return active[frame * labels.size() + speaker] != 0; }
};

Activity activityOf(const std::vector<DERSpeakerSegment>& segments, std::int64_t numFrames, double frameStep) {
  std::map<std::string, int> index;
  Activity activity;
  activity.labels = labelsOf(segments, index);
  checkMatrixSize(numFrames, activity.labels.size());
  activity.active = activityOf(segments, index, activity.labels.size(), numFrames, frameStep);
  return activity;
}

// overlap[h * nRef + r]: frames on which both are active.
std::vector<std::int64_t> overlapOf(const Activity& ref, const Activity& hyp, std::int64_t numFrames) {
  const size_t nRef = ref.labels.size();
  const size_t nHyp = hyp.labels.size();
  std::vector<std::int64_t> overlap(nHyp * nRef, 0);
  for (size_t frame = 0; frame < static_cast<size_t>(numFrames); ++frame) {
    for (size_t h = 0; h < nHyp; ++h) {
      if (!hyp.isActive(frame, h)) continue;
      for (size_t r = 0; r < nRef; ++r) overlap[h * nRef + r] += ref.isActive(frame, r);
    }
  }
  return overlap;
}

// The reference speaker of each hypothesis speaker (-1: unmapped), chosen
// for the largest total overlap.
std::vector<int> mappingOf(const std::vector<std::int64_t>& overlap, size_t nHyp, size_t nRef) {
  const size_t size = std::max(nHyp, nRef);
  const std::int64_t largest = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
  std::vector<std::int64_t> cost(size * size, largest);
  for (size_t h = 0; h < nHyp; ++h) {
    for (size_t r = 0; r < nRef; ++r) cost[h * size + r] = largest - overlap[h * nRef + r];
  }
  const std::vector<int> assignment = Hungarian::solve(cost, static_cast<int>(size));
  std::vector<int> mapped(nHyp, -1);
  for (size_t h = 0; h < nHyp; ++h) {
    const int r = assignment[h];
    if (r >= 0 && static_cast<size_t>(r) < nRef && overlap[h * nRef + static_cast<size_t>(r)] > 0) mapped[h] = r;
  }
  return mapped;
}

struct FrameCounts {
  std::int64_t missed = 0, falseAlarms = 0, confused = 0, reference = 0;
};

FrameCounts countErrors(const Activity& ref, const Activity& hyp, const std::vector<int>& mapped,
                        const std::vector<bool>& scored) {
  FrameCounts counts;
  for (size_t frame = 0; frame < scored.size(); ++frame) {
    if (!scored[frame]) continue;
    std::int64_t nR = 0, nH = 0, correct = 0;
    for (size_t r = 0; r < ref.labels.size(); ++r) nR += ref.isActive(frame, r);
    for (size_t h = 0; h < hyp.labels.size(); ++h) {
      if (!hyp.isActive(frame, h)) continue;
      ++nH;
      if (mapped[h] >= 0 && ref.isActive(frame, static_cast<size_t>(mapped[h]))) ++correct;
    }
    counts.missed += std::max<std::int64_t>(0, nR - nH);
    counts.falseAlarms += std::max<std::int64_t>(0, nH - nR);
    counts.confused += std::min(nR, nH) - correct;
    counts.reference += nR;
  }
  return counts;
}

}  // namespace

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref,
                                  const std::vector<DERSpeakerSegment>& hyp, double frameStep, double collar) {
  checkArguments(ref, hyp, frameStep, collar);
  double maxEnd = 0;
  for (const auto* list : {&ref, &hyp}) {
    for (const DERSpeakerSegment& segment : *list) maxEnd = std::max(maxEnd, segment.end);
  }
  const auto numFrames = static_cast<std::int64_t>(std::ceil(maxEnd / frameStep)) + 1;
  if (numFrames < 1) return {};
  const Activity refActivity = activityOf(ref, numFrames, frameStep);
  const Activity hypActivity = activityOf(hyp, numFrames, frameStep);
  if (refActivity.labels.empty() && hypActivity.labels.empty()) return {};

  const size_t nRef = refActivity.labels.size();
  const size_t nHyp = hypActivity.labels.size();
  const std::vector<int> mapped = mappingOf(overlapOf(refActivity, hypActivity, numFrames), nHyp, nRef);
  const FrameCounts counts = countErrors(refActivity, hypActivity, mapped, collarMask(ref, numFrames, frameStep, collar));

  DERResult result;
  result.miss = static_cast<double>(counts.missed) * frameStep;
  result.falseAlarm = static_cast<double>(counts.falseAlarms) * frameStep;
  result.confusion = static_cast<double>(counts.confused) * frameStep;
  result.totalRefSpeech = static_cast<double>(counts.reference) * frameStep;
  result.der = result.totalRefSpeech > 0 ? (result.confusion + result.falseAlarm + result.miss) / result.totalRefSpeech
                                         : 0;
  for (size_t h = 0; h < nHyp; ++h) {
    if (mapped[h] >= 0) result.mapping[hypActivity.labels[h]] = refActivity.labels[static_cast<size_t>(mapped[h])];
  }
  return result;
}

}  // namespace aurelo
