// VadManager's streaming events: speech start and end over live chunks.
#include <algorithm>
#include <cmath>

#include "aurelo/vad/vad_manager.h"

namespace aurelo {
namespace {

// Event times are rounded to at most this many decimals: a double holds no
// more, and a much larger power of ten is infinite, which makes the time NaN.
constexpr int kMaxTimeDecimals = 15;

int64_t samplesOf(double seconds) { return static_cast<int64_t>(seconds * VadManager::sampleRate); }

// The sample position in seconds, rounded to `decimals` places, halves away
// from zero.
double eventTime(int64_t sampleIndex, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(double(sampleIndex) / VadManager::sampleRate * scale) / scale;
}

}  // namespace

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
  if (returnSeconds && (timeResolution < 0 || timeResolution > kMaxTimeDecimals))
    throw VadError::modelProcessingFailed("timeResolution must be 0 to " + std::to_string(kMaxTimeDecimals) +
                                          " decimals, not " + std::to_string(timeResolution));
  const VadResult chunkResult = processChunk(chunk, state.modelState);
  const float p = chunkResult.probability;
  const int64_t length = int64_t(chunk.size());

  VadStreamResult result;
  result.probability = p;
  result.state = state;
  result.state.modelState = chunkResult.outputState;
  result.state.processedSamples = state.processedSamples + length;
  const int64_t processed = result.state.processedSamples;

  const float speechThreshold = config.speechThreshold(config_.defaultThreshold);
  const float silenceThreshold = config.effectiveNegativeThreshold(speechThreshold);
  const int64_t padding = samplesOf(config.speechPadding());
  const int64_t minSilence = samplesOf(config.minSilenceDuration());

  auto emit = [&](VadStreamEvent::Kind kind, int64_t sampleIndex) {
    result.event = VadStreamEvent{kind, sampleIndex, std::nullopt};
    if (returnSeconds) result.event->time = eventTime(sampleIndex, timeResolution);
  };

  VadStreamState& next = result.state;
  if (p >= speechThreshold) {
    if (!next.triggered)
      emit(VadStreamEvent::Kind::speechStart, std::max<int64_t>(0, state.processedSamples - padding));
    next.tempEndSample.reset();
    next.triggered = true;
  } else if (p < silenceThreshold && next.triggered) {
    if (!next.tempEndSample) next.tempEndSample = processed;
    if (processed - *next.tempEndSample >= minSilence) {
      emit(VadStreamEvent::Kind::speechEnd, std::max<int64_t>(0, *next.tempEndSample + padding - length));
      next.tempEndSample.reset();
      next.triggered = false;
    }
  }
  return result;
}

}  // namespace aurelo
