/*
 * Turns each speaker mask over one chunk of audio into a 256-value embedding. The audio is laid
 * out once and shared by every run, while the loop refills a single mask array, so the masks are
 * handled strictly one after another. Results keep the order of the masks: a skipped mask or a
 * missing output leaves a row of zeros instead of shifting the rows behind it. The same repeat
 * helper fills both the audio window and the mask, which keeps the two in step.
 */
#include "aurelo/diarizer/online/embedding_extractor.h"

#include <algorithm>
#include <numeric>

#include "aurelo/shared/diarizer_error.h"
#include "aurelo/diarizer/multi_array_floats.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "aurelo/shared/zero_copy_feature_provider.h"

namespace aurelo {
namespace {

// Repeats values[0, filled) in place until `length` values are filled.
void repeatToLength(std::vector<float>& values, size_t filled, size_t length) {
  // With nothing to repeat, count would be 0 on every pass and the loop would never end.
  if (filled == 0) return;
  // The filled part grows by up to its own size each pass: 3 values towards 10 go 3, 6, 10. As
  // count never exceeds filled, source and destination don't overlap. The vector must already hold
  // `length` elements.
  while (filled < length) {
    const size_t count = std::min(length - filled, filled);
    std::copy_n(values.begin(), count, values.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += count;
  }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<const coreml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor") {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
  if (masks.empty()) return {};
  const size_t maskLength = masks.front().size();
  // The mask input is sized by the first mask: a shorter one would be read
  // past its end.
  for (const auto& mask : masks)
    if (mask.size() != maskLength) throw DiarizerError::processingFailed("Speaker masks differ in length");
  const auto M = static_cast<int64_t>(maskLength);

  constexpr auto f32 = coreml::MLMultiArrayDataType::float32;
  auto waveform = memoryOptimizer_.createAlignedArray({3, windowSamples}, f32);
  auto maskArray = memoryOptimizer_.createAlignedArray({3, M}, f32);

  // Samples beyond the first window run on into rows 1 and 2; a short
  // recording is repeated along row 0.
  std::vector<float> rows(static_cast<size_t>(3 * windowSamples), 0.0f);
  const size_t N = audio.size();
  std::copy_n(audio.begin(), std::min(N, rows.size()), rows.begin());
  // Silence from the initial fill remains only when there is no audio at all.
  if (N > 0 && N < size_t(windowSamples)) repeatToLength(rows, N, size_t(windowSamples));
  memoryOptimizer_.optimizedCopy(rows, *waveform, 0, true);

  // Mask frames over real audio: the frame count scaled to the audio's
  // share of the window, halves going up.
  const auto audioFrames = static_cast<int64_t>(
      (static_cast<unsigned __int128>(maskLength) * N + windowSamples / 2) / static_cast<unsigned __int128>(windowSamples));
  // With 589 mask frames and 80,000 samples the share is 294.5, which rounds to 295. Audio longer
  // than the window would give more frames than the mask has, hence the cap at M.
  const size_t V = static_cast<size_t>(std::min<int64_t>(M, audioFrames));

  // Built once, before any mask is written: the provider refers to maskArray, so refilling that
  // array in the loop is what changes the next run's input.
  const ZeroCopyDiarizerFeatureProvider input({{"waveform", coreml::MLFeatureValue::featureValue(waveform)},
                                               {"mask", coreml::MLFeatureValue::featureValue(maskArray)}});
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(masks.size());
  std::vector<float> maskRows(static_cast<size_t>(3 * M), 0.0f);
  for (const auto& mask : masks) {
    const float activity = std::accumulate(mask.begin(), mask.end(), 0.0f);
    // The sum covers the whole mask, including frames past V. A sum equal to the threshold still
    // runs the model.
    if (mask.empty() ? minActivityThreshold > 0 : activity < minActivityThreshold) {
      embeddings.emplace_back(embeddingSize, 0.0f);
      continue;
    }
    std::fill(maskRows.begin(), maskRows.end(), 0.0f);
    // Only row 0 is written; rows 1 and 2 stay zero. If V is 0 the whole mask stays zero too.
    std::copy_n(mask.begin(), V, maskRows.begin());
    repeatToLength(maskRows, V, maskLength);
    memoryOptimizer_.optimizedCopy(maskRows, *maskArray, 0, true);

    const auto output = compatPrediction(*wespeakerModel_, input);
    const auto value = output->featureValue("embedding");
    if (!value || !value->multiArrayValue()) {
      embeddings.emplace_back(embeddingSize, 0.0f);
      continue;
    }
    std::vector<float> values = floatValues(*value->multiArrayValue());
    // Checked before the resize, which would otherwise pad a short embedding with zeros and hide
    // the error. Extra values are dropped.
    if (values.size() < size_t(embeddingSize)) throw DiarizerError::invalidArrayBounds();
    values.resize(size_t(embeddingSize));
    embeddings.push_back(std::move(values));
  }
  return embeddings;
}

}  // namespace aurelo
