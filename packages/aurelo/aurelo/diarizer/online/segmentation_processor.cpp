/*
 * Feeds one chunk to the segmentation model and reduces its class scores to on/off values for
 * three local speakers. The output's shape is checked before its values are read, since both the
 * slicing into frames and the table lookup depend on exactly seven classes. The conversion is a
 * separate static step that needs no model and accepts any number of batches.
 */
#include "aurelo/diarizer/online/segmentation_processor.h"

#include <algorithm>
#include <string>

#include "aurelo/shared/diarizer_error.h"
#include "aurelo/diarizer/multi_array_floats.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "aurelo/shared/zero_copy_feature_provider.h"

namespace aurelo {
namespace {

// The row is the class index and the column the local speaker, so row 5, {1, 0, 1}, means speakers
// 0 and 2 together. The row order must match the order of the model's classes.
constexpr int kPowerset[SegmentationProcessor::powersetClasses][SegmentationProcessor::localSpeakers] = {
    {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};

}  // namespace

SegmentationProcessor::SegmentationProcessor() : logger_("Segmentation") {}

SegmentationProcessor::Segments SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                   const coreml::MLModel& segmentationModel,
                                                                   int64_t chunkSize) const {
  // Must precede the cast to size_t below, which would turn a negative size into a huge one.
  if (chunkSize <= 0) throw DiarizerError::invalidArrayBounds();
  auto audio = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, coreml::MLMultiArrayDataType::float32);
  const size_t copied = std::min(audioChunk.size(), static_cast<size_t>(chunkSize));
  memoryOptimizer_.optimizedCopy(audioChunk.first(copied), *audio, 0, true);

  const ZeroCopyDiarizerFeatureProvider input({{"audio", coreml::MLFeatureValue::featureValue(audio)}});
  auto output = compatPrediction(segmentationModel, input);
  const auto value = output->featureValue("segments");
  if (!value || !value->multiArrayValue()) {
    throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  }
  const auto& array = *value->multiArrayValue();
  // Reading F x C values of a differently shaped output, or classes the
  // table does not have, would run past the data or the table.
  const auto& shape = array.shape();
  if (shape.size() != 3 || shape[0] != 1 || shape[2] != powersetClasses) {
    throw DiarizerError::processingFailed("Unexpected segments output shape from segmentation model");
  }
  const int64_t frames = shape[1];
  const std::vector<float> flat = floatValues(array);
  SpeakerActivity scores(1);
  scores[0].reserve(static_cast<size_t>(frames));
  for (int64_t f = 0; f < frames; ++f) {
    // Frames lie one after another, seven scores each: frame 2 takes values 14 to 20.
    const auto begin = flat.begin() + f * powersetClasses;
    scores[0].emplace_back(begin, begin + powersetClasses);
  }
  // The model's raw output travels with the tracks, so a caller can still read the scores.
  return Segments{powersetConversion(scores), std::move(output)};
}

SpeakerActivity SegmentationProcessor::powersetConversion(const SpeakerActivity& scores) {
  SpeakerActivity speakers;
  speakers.reserve(scores.size());
  for (const auto& batch : scores) {
    auto& out = speakers.emplace_back();
    out.reserve(batch.size());
    for (const auto& frame : batch) {
      // Starts as three silent speakers. A frame without scores stays that way; the skip is needed
      // because frame[best] would read an empty vector.
      auto& active = out.emplace_back(localSpeakers, 0.0f);
      if (frame.empty()) continue;
      size_t best = 0;
      // Strictly greater: the lowest class wins a tie.
      for (size_t c = 1; c < frame.size() && c < powersetClasses; ++c)
        if (frame[c] > frame[best]) best = c;
      // Scores {0, 1, 0, 0, 8, 0, 2} give best = 4, whose row {1, 1, 0} turns on speakers 0 and 1.
      for (int s = 0; s < localSpeakers; ++s)
        if (kPowerset[best][s]) active[size_t(s)] = 1.0f;
    }
  }
  return speakers;
}

}  // namespace aurelo
