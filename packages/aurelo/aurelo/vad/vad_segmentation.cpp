// VadManager's speech segmentation: per-chunk probabilities to padded
// speech segments.
#include <algorithm>
#include <cmath>
#include <optional>

#include "aurelo/vad/vad_manager.h"

namespace aurelo {
namespace {

using SampleRange = VadManager::SampleRange;

// The cast drops any fraction of a sample: 0.25 s gives 4000, and 0.00003 s (0.48 samples) gives
// 0. Infinity must not get here, since converting it to an integer is undefined.
int64_t samplesOf(double seconds) { return static_cast<int64_t>(seconds * VadManager::sampleRate); }

// A silence inside speech that may become a split point.
struct CandidateSilence {
  int64_t start = 0;
  int64_t duration = 0;
  // The lowest chunk probability seen during the silence; the lower it is, the clearer the pause.
  float minProbability = 1;
};

// The silence to split overlong speech at: the longest qualifying one, else
// the last or the longest of all; the earliest among equally long ones.
std::optional<CandidateSilence> splitCandidate(const std::vector<CandidateSilence>& candidates,
                                               const VadSegmentationConfig& config) {
  // The strict comparison keeps the earliest of equals: for durations 8192, 12288 and 12288 the
  // second one is returned.
  auto longest = [&](auto&& admits) {
    std::optional<CandidateSilence> best;
    for (const CandidateSilence& c : candidates)
      if (admits(c) && (!best || c.duration > best->duration)) best = c;
    return best;
  };
  if (auto qualified = longest([&](const CandidateSilence& c) {
        return c.minProbability <= config.silenceThresholdForSplit();
      }))
    return qualified;
  if (candidates.empty()) return std::nullopt;
  if (!config.useMaxPossibleSilenceAtMaxSpeech()) return candidates.back();
  return longest([](const CandidateSilence&) { return true; });
}

// Hysteresis over the chunks: speech opens at a chunk at or above the
// speech threshold and closes after enough silence below the silence
// threshold; overlong speech is split at its best inner silence.
class RangeDetector {
 public:
  RangeDetector(int64_t audioLength, float threshold, const VadSegmentationConfig& config)
      : config_(config),
        length_(audioLength),
        speechThreshold_(threshold),
        silenceThreshold_(config.effectiveNegativeThreshold(threshold)),
        minSpeech_(samplesOf(config.minSpeechDuration())),
        minSilence_(samplesOf(config.minSilenceDuration())),
        candidateSilence_(samplesOf(config.minSilenceAtMaxSpeech())) {
    // An infinite limit leaves maxSpeech_ empty, so speech is never split. Otherwise room is left
    // for one chunk and for the padding on both sides: 14 s with 0.125 s of padding gives 224000 -
    // 4096 - 4000 = 215904 samples. The result is never below 0.
    if (std::isfinite(config.maxSpeechDuration()))
      maxSpeech_ = std::max<int64_t>(samplesOf(config.maxSpeechDuration()) - VadManager::chunkSize -
                                         2 * samplesOf(config.speechPadding()),
                                     0);
  }

  // Takes the probability of the chunk that begins at sample s; chunks must come in rising order.
  // A value between the two thresholds neither opens speech nor starts a silence, and it does not
  // stop one already being timed.
  void feed(float p, int64_t s) {
    if (p >= speechThreshold_) {
      // A silence becomes a candidate only when speech returns, since its length is known only
      // then. One that began at 8192 and ends at 16384 is stored with a duration of 8192. This
      // must come before the resets below, which erase its start.
      if (silenceStart_ && s - *silenceStart_ > candidateSilence_)
        candidates_.push_back({*silenceStart_, s - *silenceStart_, lowestSilence_.value_or(1.0f)});
      silenceStart_.reset();
      lowestSilence_.reset();
      if (!triggered_) {
        triggered_ = true;
        speechStart_ = s;
        return;
      }
    } else if (!triggered_) {
      return;
    }
    // The length is checked before the silence rules, because a split can move the start of the
    // speech or close it. When the split returns false, this chunk is finished.
    if (maxSpeech_ && s - speechStart_ > *maxSpeech_ && !splitOverlongSpeech(p, s)) return;
    if (p < silenceThreshold_) {
      if (!silenceStart_) silenceStart_ = s;
      lowestSilence_ = std::min(lowestSilence_.value_or(p), p);
      // The silence is measured up to the start of this chunk, so its first chunk counts as 0.
      // With a minimum of 12000 samples, a silence starting at 8192 closes the speech at 20480,
      // its fourth quiet chunk.
      if (s - *silenceStart_ < minSilence_) return;
      // The range ends where the silence began, so the silence that closed it is left out.
      appendRange(speechStart_, *silenceStart_);
      reset();
    }
  }

  // Speech still open at the end runs to the end of the audio, including a last silence too short
  // to close it. The ranges are moved out, so this is to be called once, after the last chunk.
  std::vector<SampleRange> finish() {
    if (triggered_ && speechStart_ < length_ && length_ - speechStart_ >= minSpeech_)
      ranges_.emplace_back(speechStart_, length_);
    return std::move(ranges_);
  }

 private:
  // Cuts the speech; true when the chunk goes on to the silence rules.
  bool splitOverlongSpeech(float p, int64_t s) {
    const std::optional<CandidateSilence> candidate = splitCandidate(candidates_, config_);
    // With speech from 0 and a candidate at 20480 lasting 8192, the piece is [0, 20480) and the
    // next one starts at 28672. Without a candidate the piece ends at s.
    appendRange(speechStart_, candidate ? candidate->start : s);
    const int64_t nextStart = candidate ? candidate->start + candidate->duration : s;
    if (!candidate || nextStart >= s) {
      reset();
      return false;
    }
    candidates_.clear();
    speechStart_ = nextStart;
    if (p < silenceThreshold_) {
      silenceStart_ = s;
      return true;
    }
    silenceStart_.reset();
    return false;
  }

  void appendRange(int64_t start, int64_t end) {
    // Pieces below the minimum length are dropped without notice. The length is tested before the
    // end is clamped to the audio.
    if (start < end && end - start >= minSpeech_) ranges_.emplace_back(start, std::min(end, length_));
  }

  // speechStart_ may keep its old value, as it is read only while triggered_ is set. The ranges
  // found so far are kept.
  void reset() {
    triggered_ = false;
    silenceStart_.reset();
    lowestSilence_.reset();
    candidates_.clear();
  }

  // Held by reference, so the config must outlive the detector.
  const VadSegmentationConfig& config_;
  const int64_t length_;
  const float speechThreshold_;
  const float silenceThreshold_;
  const int64_t minSpeech_;
  const int64_t minSilence_;
  const int64_t candidateSilence_;
  // Empty means no limit, which differs from 0, the strictest limit.
  std::optional<int64_t> maxSpeech_;

  bool triggered_ = false;
  int64_t speechStart_ = 0;
  std::optional<int64_t> silenceStart_;
  std::optional<float> lowestSilence_;
  std::vector<CandidateSilence> candidates_;
  std::vector<SampleRange> ranges_;
};

// Pads every range, sharing a gap shorter than twice the padding half and
// half, then clamps to [0, length] and drops empty ranges.
std::vector<SampleRange> padded(std::vector<SampleRange> ranges, int64_t length, int64_t padding) {
  if (ranges.empty()) return ranges;
  // The outer edges of the first and last range have no neighbour, so they get the full padding,
  // held within the audio.
  ranges.front().first = std::max<int64_t>(0, ranges.front().first - padding);
  for (size_t k = 0; k + 1 < ranges.size(); ++k) {
    const int64_t gap = ranges[k + 1].first - ranges[k].second;
    // With padding 2400, a gap of 4096 moves both edges by 2048, so the ranges meet without
    // overlapping, while a gap of 8192 moves them by 2400. An odd short gap leaves one sample
    // between them.
    const int64_t move = gap < 2 * padding ? gap / 2 : padding;
    ranges[k].second = std::min(length, ranges[k].second + move);
    ranges[k + 1].first = std::max<int64_t>(0, ranges[k + 1].first - move);
  }
  ranges.back().second = std::min(length, ranges.back().second + padding);

  std::vector<SampleRange> kept;
  for (auto [start, end] : ranges) {
    // The inner max keeps the bounds in order when the length is negative, because std::clamp is
    // undefined if the upper bound is below the lower.
    start = std::clamp<int64_t>(start, 0, std::max<int64_t>(length, 0));
    end = std::max(start, std::min(end, length));
    if (end > start) kept.emplace_back(start, end);
  }
  return kept;
}

}  // namespace

std::vector<SampleRange> VadManager::detectSpeechSampleRanges(std::span<const float> probabilities,
                                                              int64_t audioLengthSamples, float threshold,
                                                              const VadSegmentationConfig& config) {
  RangeDetector detector(audioLengthSamples, threshold, config);
  for (size_t i = 0; i < probabilities.size(); ++i) detector.feed(probabilities[i], int64_t(i) * chunkSize);
  // Padding comes last, so the minimum speech length is judged on the detected speech alone.
  return padded(detector.finish(), audioLengthSamples, samplesOf(config.speechPadding()));
}

std::vector<SampleRange> VadManager::speechRanges(const std::vector<VadResult>& results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  if (results.empty() || totalSamples < 1) return {};
  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  for (const VadResult& result : results) probabilities.push_back(result.probability);
  const float threshold = config.speechThreshold(config_.defaultThreshold);

  // The last chunk may reach past the audio: three results cover 12288 samples while the audio may
  // have 10000. Passing the real length keeps the ends within it.
  std::vector<SampleRange> ranges = detectSpeechSampleRanges(probabilities, totalSamples, threshold, config);
  for (auto& [start, end] : ranges) {
    start = std::clamp<int64_t>(start, 0, totalSamples);
    end = std::max(start, std::min(end, totalSamples));
  }
  return ranges;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  std::vector<VadSegment> segments;
  for (const auto& [start, end] : speechRanges(results, totalSamples, config))
    segments.push_back({double(start) / sampleRate, double(end) / sampleRate});
  return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
  return segmentSpeech(process(samples), int64_t(samples.size()), config);
}

// Cut from the sample ranges themselves: a time and back again can lose a
// sample (8001 / 16000 * 16000 truncates to 8000).
std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
  std::vector<std::vector<float>> pieces;
  // The ranges lie within [0, samples.size()], which keeps these iterators valid. Each piece is a
  // copy and does not depend on the caller's samples.
  for (const auto& [start, end] : speechRanges(process(samples), int64_t(samples.size()), config))
    pieces.emplace_back(samples.begin() + start, samples.begin() + end);
  return pieces;
}

}  // namespace aurelo
