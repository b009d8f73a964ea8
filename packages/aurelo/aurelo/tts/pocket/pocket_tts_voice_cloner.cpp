/*
 * Turns a voice recording into the conditioning frames that serve as a voice prompt, and keeps
 * such prompts in files. A recording is resampled to mono, checked, padded or cut to the encoder's
 * fixed input length and encoded; extractConditioning then copies out just the frames that cover
 * real audio. Saved voices are bare little-endian 32-bit floats with no header, so loading has to
 * work out the frame count from the file size and a fixed row width.
 */
#include "aurelo/tts/pocket/pocket_tts_voice_cloner.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "aurelo/audio/audio_converter.h"
#include "aurelo/shared/finite_samples.h"
#include "aurelo/shared/little_endian_floats.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "coreml/half.h"
#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Row width that loadVoice assumes, because the file records no shape. cloneVoice takes its width
// from the encoder's output instead.
constexpr int64_t kEmbeddingDim = 1024;

}  // namespace

const AppLogger& PocketTtsVoiceCloner::logger() {
  static const AppLogger instance("PocketTtsVoiceCloner");
  return instance;
}

std::vector<float> PocketTtsVoiceCloner::loadAudio(const std::filesystem::path& audioFile) {
  try {
    // cloneVoice computes the duration as sample count over sampleRate, which holds only for one
    // channel at this rate.
    const AudioConverter converter(audio::AudioFormat::float32Mono(sampleRate), false);
    auto samples = converter.resampleAudioFile(audioFile);
    if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
    return samples;
  } catch (const foundation::Error& error) {
    // Conversion failures are rethrown as PocketTTSError with the cause kept in the message, so
    // callers can handle a single error type.
    throw PocketTTSError::processingFailed("Failed to load audio file: " + error.description());
  } catch (const std::exception& error) {
    throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
  }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::filesystem::path& audioFile,
                                                    const coreml::MLModel& encoder) {
  return cloneVoice(loadAudio(audioFile), encoder);
}

// Expects mono samples at sampleRate. Audio beyond encoderInputSamples is ignored, though the
// duration and finiteness checks look at the whole recording.
PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::vector<float>& samples, const coreml::MLModel& encoder) {
  const double duration = double(samples.size()) / sampleRate;
  if (duration < minDurationSeconds)
    throw PocketTTSError::processingFailed("Audio too short for voice cloning: " +
                                           foundation::formatFixed(duration, 2) + "s (minimum 1.0s required)");
  requireFiniteSamples(samples, &PocketTTSError::processingFailed);
  const size_t used = std::min(samples.size(), size_t(encoderInputSamples));
  logger().info("Encoding " + std::to_string(used) + " samples (" + foundation::formatFixed(duration, 2) +
                "s) padded/truncated to " + std::to_string(encoderInputSamples));

  auto input = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, encoderInputSamples},
                                              MLMultiArrayDataType::float32);
  auto* data = static_cast<float*>(input->dataPointer());
  // The encoder input has a fixed length, so whatever a short recording does not fill must be
  // silence and not leftover memory.
  std::fill(data, data + encoderInputSamples, 0.0f);
  std::copy_n(samples.begin(), used, data);
  std::map<std::string, MLFeatureValue> inputs;
  inputs["audio"] = MLFeatureValue::featureValue(input);
  const auto output = encoder.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));

  const auto value = output->featureValue("conditioning");
  const std::shared_ptr<MLMultiArray> conditioning = value ? value->multiArrayValue() : nullptr;
  // The rank is checked here because dimensions 1 and 2 are read straight afterwards as frame
  // count and width.
  if (!conditioning || conditioning->shape().size() < 3)
    throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
  const int64_t frames = conditioning->shape()[1], width = conditioning->shape()[2];
  // Rounds up so that a partly filled last frame is kept, and leaves out frames that come from
  // padding alone: 2 * frameSize + 1 samples give 3 frames. The cap guards against an encoder that
  // returns fewer.
  const int64_t keep = std::min(int64_t((used + frameSize - 1) / frameSize), frames);
  logger().info("Encoded to " + std::to_string(frames) + " frames, using " + std::to_string(keep));

  auto prompt = extractConditioning(*conditioning, keep, width);
  if (int64_t(prompt.size()) != keep * width)
    throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(prompt.size()) +
                                           ", expected " + std::to_string(keep * width));
  return PocketTtsVoiceData{std::move(prompt), keep, std::nullopt};
}

// Copies the first `frames` rows of batch item 0 into a dense float32 vector, row after row,
// whatever the tensor's memory layout. The tensor must hold float16 or float32, as any type other
// than float16 is read as float32.
std::vector<float> PocketTtsVoiceCloner::extractConditioning(const MLMultiArray& conditioning, int64_t frames,
                                                             int64_t embDim) {
  const auto& strides = conditioning.strides();
  const int64_t frameStride = strides.size() < 3 ? embDim : strides[1];
  const int64_t elementStride = strides.size() < 3 ? 1 : strides[2];
  // Strides count elements, not bytes. Rows may be padded: with embDim 1024 and a frame stride of
  // 1088, the first value of row 1 sits at offset 1088 but belongs at index 1024 of the result, so
  // a single block copy would be wrong.
  const bool contiguous = elementStride == 1 && frameStride == embDim;
  // Computed before the arguments are checked, so a negative product is held at 0 instead of
  // wrapping to a huge size.
  const auto count = size_t(std::max<int64_t>(frames * embDim, 0));
  // Never read past what the tensor holds: only indices inside its shape,
  // in batch item 0.
  const auto& shape = conditioning.shape();
  const bool hasBatchItem = shape.size() >= 3 && shape[0] >= 1;
  if (!hasBatchItem || frames < 0 || embDim < 0 || frames > shape[1] || embDim > shape[2])
    throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " +
                                           std::to_string(conditioning.count()) + ", expected " +
                                           std::to_string(count));
  std::vector<float> values(count);
  const bool half = conditioning.dataType() == MLMultiArrayDataType::float16;
  if (contiguous && half) {
    coreml::halfToFloat(static_cast<const std::uint16_t*>(conditioning.dataPointer()), values.data(), count);
  } else if (contiguous) {
    std::memcpy(values.data(), conditioning.dataPointer(), count * sizeof(float));
  } else {
    for (int64_t i = 0; i < frames; ++i)
      for (int64_t j = 0; j < embDim; ++j) {
        // The batch stride is left out because batch item 0 adds nothing to the offset.
        const int64_t offset = frameStride * i + elementStride * j;
        values[size_t(i * embDim + j)] =
            half ? coreml::halfToFloat(static_cast<const std::uint16_t*>(conditioning.dataPointer())[offset])
                 : static_cast<const float*>(conditioning.dataPointer())[offset];
      }
  }
  return values;
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
  std::string bytes(voice.audioPrompt.size() * 4, '\0');
  for (size_t k = 0; k < voice.audioPrompt.size(); ++k) {
    uint32_t bits;
    std::memcpy(&bits, &voice.audioPrompt[k], 4);
    // Shifting writes the lowest byte first on any host, so files can move between machines: 1.0
    // is 0x3F800000 and is stored as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) bytes[k * 4 + size_t(b)] = char(bits >> (8 * b));
  }
  foundation::writeFileAtomically(file, bytes);
  logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const std::filesystem::path& file) {
  const std::string bytes = foundation::readFile(file);
  const size_t size = bytes.size(), count = size / 4;
  // The size test is needed beside the remainder test, since a count of 0 is divisible by 1024 and
  // an empty file would pass.
  if (size < 4 || count % kEmbeddingDim != 0)
    throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(size) +
                                           " bytes (not divisible by embedding dim 1024)");
  const auto frames = int64_t(count / kEmbeddingDim);
  // Example: 512000 bytes hold 128000 floats, which is 125 frames. The limit is applied before
  // decoding, so an oversized file is refused without building its float vector.
  if (frames > maxVoiceFrames)
    throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max " +
                                           std::to_string(maxVoiceFrames) + ")");
  std::vector<float> values = littleEndianFloats(bytes);
  logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                std::to_string(size / 1024) + " KB)");
  return PocketTtsVoiceData{std::move(values), frames, std::nullopt};
}

}  // namespace aurelo
