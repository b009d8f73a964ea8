/*
 * Runs one chunk through the mel front end and copies the flat result into a new array for the
 * encoder. The front end sits behind a shared pointer with its mutex, so copies of an extractor
 * take turns on it.
 */
#include "aurelo/asr/streaming/nemotron/nemotron_mel_extractor.h"

#include <algorithm>

namespace aurelo {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

NemotronMelExtractor::Shared::Shared(std::int64_t nMels)
    : mel(16000, static_cast<int>(nMels), 512, hopLength, 400, 0.97f, 1, 5.9604645e-8f, LogFloorMode::additive,
          false) {}

NemotronMelExtractor::NemotronMelExtractor(std::int64_t nMels)
    : nMels_(nMels), shared_(std::make_shared<Shared>(nMels)) {}

std::shared_ptr<MLMultiArray> NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
  FlatMelResult mel;
  {
    // The lock ends before the array is made, so callers wait for each other only during the
    // transform.
    std::lock_guard lock(shared_->mutex);
    mel = shared_->mel.computeFlat(samples, 0);
  }
  auto result = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, nMels_, mel.numFrames},
                                               MLMultiArrayDataType::float32);
  // The flat result must hold exactly nMels_ * numFrames values, as the array has room for no
  // more.
  std::copy(mel.mel.begin(), mel.mel.end(), static_cast<float*>(result->dataPointer()));
  return result;
}

}  // namespace aurelo
