// The work of one chunk of the end-of-utterance recogniser: features, one
// encoder call with the previous chunk's caches, greedy decoding, token
// bookkeeping, handlers and the end-of-utterance debounce.
#include <algorithm>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/encoder_cache_manager.h"
#include "aurelo/asr/streaming/eou/streaming_eou_asr_manager.h"

namespace aurelo {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Sample counts are multiplied by 1000 before they are divided by this, so the integer division
// loses less than a millisecond.
constexpr int64_t kSampleRate = 16000;

void replaceWhenPresent(std::shared_ptr<MLMultiArray>& cache, std::shared_ptr<MLMultiArray> output) {
  if (output) cache = std::move(output);
}

}  // namespace

// The models run first and the bookkeeping second: when runModels throws, recordChunk is not
// reached, so no token is added and the stream's clock stays where it was.
void StreamingEouAsrManager::decodeChunk(std::span<const float> chunk) {
  const DecodeResult result = runModels(chunk);
  auto [handlers, text] = recordChunk(result);
  // Called with the chunk's state recorded, outside the state lock, so a
  // handler may read the recogniser.
  if (handlers.partial) handlers.partial(text);
  // At most one of the two handlers is set for a chunk, because new tokens clear the candidate
  // that a confirmed end needs.
  if (handlers.eou) handlers.eou(text);
}

DecodeResult StreamingEouAsrManager::runModels(std::span<const float> chunk) {
  if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
      !rnntDecoder_)
    throw ASRError::notInitialized();

  // Pre-emphasis starts afresh in every chunk.
  const FlatMelResult mel = melProcessor_.computeFlat(chunk, 0);
  // The copy below writes the flat mel values straight into this array, so they must number no
  // more than 128 * numFrames.
  auto signal = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 128, mel.numFrames}, MLMultiArrayDataType::float32);
  std::copy(mel.mel.begin(), mel.mel.end(), static_cast<float*>(signal->dataPointer()));
  auto length = std::make_shared<MLMultiArray>(std::vector<int64_t>{1}, MLMultiArrayDataType::int32);
  length->setValue(0, mel.melLength);
  if (debugFeatures_) {
    // The lock covers only this append; the encoder call runs without it, so readers of the state
    // do not wait for a prediction.
    std::lock_guard state(stateMutex_);
    debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());
  }

  const coreml::MLDictionaryFeatureProvider input({
      {"audio_signal", MLFeatureValue::featureValue(signal)},
      {"audio_length", MLFeatureValue::featureValue(length)},
      {"pre_cache", MLFeatureValue::featureValue(preCache_)},
      {"cache_last_channel", MLFeatureValue::featureValue(cacheLastChannel_)},
      {"cache_last_time", MLFeatureValue::featureValue(cacheLastTime_)},
      {"cache_last_channel_len", MLFeatureValue::featureValue(cacheLastChannelLen_)},
  });
  const auto output = streamingEncoder_->prediction(input);
  // A cache the encoder did not return keeps its old value.
  replaceWhenPresent(preCache_, EncoderCacheManager::multiArray(*output, "new_pre_cache"));
  replaceWhenPresent(cacheLastChannel_, EncoderCacheManager::multiArray(*output, "new_cache_last_channel"));
  replaceWhenPresent(cacheLastTime_, EncoderCacheManager::multiArray(*output, "new_cache_last_time"));
  replaceWhenPresent(cacheLastChannelLen_, EncoderCacheManager::multiArray(*output, "new_cache_last_channel_len"));
  const auto encoded = EncoderCacheManager::multiArray(*output, "encoded_output");
  if (!encoded) throw ASRError::processingFailed("Missing encoder output");
  return rnntDecoder_->decodeWithEOU(*encoded, 0, 0, chunkSize_.validOutputLen());
}

std::pair<StreamingEouAsrManager::Handlers, std::string> StreamingEouAsrManager::recordChunk(
    const DecodeResult& result) {
  // Handlers are copied here under the lock and called by decodeChunk after it is released.
  Handlers due;
  std::string text;
  const bool newTokens = !result.tokenIds.empty();
  std::lock_guard state(stateMutex_);
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
  if (newTokens && tokenizer_) {
    // An id the vocabulary lacks is kept as a placeholder such as "<id:7>", so each new id still
    // gets one string.
    for (int id : result.tokenIds)
      accumulatedRawTokenStrings_.push_back(tokenizer_->piece(id).value_or("<id:" + std::to_string(id) + ">"));
  }
  // processedChunks_ still counts only the earlier chunks here. With 16 valid frames of 80 ms,
  // frame 2 of the second chunk is at (1 * 16 + 2) * 80 = 1440 ms.
  const int64_t frameMs = chunkSize_.encoderFrameMs();
  for (int frame : result.tokenFrames)
    accumulatedTokenTimestampsMs_.push_back((processedChunks_ * chunkSize_.validOutputLen() + frame) * frameMs);
  if (newTokens && tokenizer_) {
    text = textLocked();
    due.partial = handlers_.partial;
  }
  // The clock moves by the shift, not the chunk length, so audio shared by overlapping chunks
  // counts once. It moves before the debounce below, which therefore measures from the end of each
  // chunk's shift.
  totalSamplesProcessed_ += chunkSize_.shiftSamples();

  // A candidate starts with a chunk that predicted the end before any word,
  // and survives only through further such chunks.
  if (result.eouDetected && !newTokens) {
    // Later end chunks leave the first mark in place; moving it would restart the debounce each
    // time.
    if (!eouFirstDetectedAt_) {
      eouFirstDetectedAt_ = totalSamplesProcessed_;
      logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
    }
  } else {
    // Only the candidate is dropped. A confirmed eouDetected_ stays set, so this stream does not
    // report a second end.
    eouFirstDetectedAt_.reset();
  }
  if (eouFirstDetectedAt_) {
    // The candidate's own chunk measures 0 ms, so a debounce of 0 confirms at once. With a shift
    // of 1280 samples, the sixteenth end chunk after it measures 16 * 1280 * 1000 / 16000 = 1280
    // ms.
    const int64_t silenceMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / kSampleRate;
    if (silenceMs >= eouDebounceMs_ && !eouDetected_) {
      eouDetected_ = true;
      logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                   std::to_string(silenceMs) + "ms silence");
      // The recorded time is where the end was confirmed, not where the silence began.
      accumulatedEouTimestampsMs_.push_back(totalSamplesProcessed_ * 1000 / kSampleRate);
      if (tokenizer_) {
        text = textLocked();
        due.eou = handlers_.eou;
      }
    }
  }
  // Raised last, since the timestamps and log lines above use it as the zero-based index of this
  // chunk.
  ++processedChunks_;
  return {due, text};
}

}  // namespace aurelo
