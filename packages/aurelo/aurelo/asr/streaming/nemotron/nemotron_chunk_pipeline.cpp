// The work of one English Nemotron chunk: mel frames behind the previous
// chunk's last ones, one encoder call with the caches, a greedy search of
// at most ten symbols per encoder frame, and the load-time encoder probe.
#include <cmath>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/encoder_cache_manager.h"
#include "aurelo/asr/streaming/streaming_arrays.h"
#include "aurelo/asr/streaming/nemotron/nemotron_mel_cache.h"
#include "aurelo/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"

namespace aurelo {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Bounds the search on one frame; without it, a model that never chose the blank would keep
// searchFrame looping forever.
constexpr int kMaxSymbolsPerFrame = 10;
// Converts encoder frame numbers to seconds: frame 25 starts at 25 * 0.08 = 2.0 s.
constexpr double kFrameSeconds = 0.08;

// For outputs the search cannot do without: a missing one becomes an ASRError with the caller's
// text, whereas a missing encoder cache is tolerated.
std::shared_ptr<MLMultiArray> output(const MLFeatureProvider& provider, const std::string& name,
                                     const char* failure) {
  auto array = EncoderCacheManager::multiArray(provider, name);
  if (!array) throw ASRError::processingFailed(failure);
  return array;
}

// The index of the largest logit in storage order; the first of equals wins.
int64_t argmax(const MLMultiArray& logits) {
  int64_t best = 0;
  // Raw memory may be walked only when the elements are 32-bit floats without stride gaps; other
  // arrays go through the element accessor below.
  if (logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous()) {
    const auto* values = static_cast<const float*>(logits.dataPointer());
    for (int64_t k = 1; k < logits.count(); ++k)
      if (values[k] > values[best]) best = k;
    return best;
  }
  for (int64_t k = 1; k < logits.count(); ++k)
    if (logits[k] > logits[best]) best = k;
  return best;
}

void replaceWhenPresent(std::shared_ptr<MLMultiArray>& cache, std::shared_ptr<MLMultiArray> value) {
  if (value) cache = std::move(value);
}

}  // namespace

// Runs one chunk through mel extraction, encoder and greedy search, then commits the result and
// calls the partial callback last, outside the state lock.
void StreamingNemotronAsrManager::decodeChunk(std::span<const float> samples) {
  if (!melExtractor_ || !encoder_ || !decoder_ || !joint_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ ||
      !hState_ || !cState_)
    throw ASRError::notInitialized();

  const auto mel = melExtractor_->melSpectrogram(samples);
  // The encoder sees the previous chunk's last mel frames in front of the new ones, which is why
  // mel_length is the configured total and not this chunk's own frame count.
  const MLDictionaryFeatureProvider input({
      {"mel", MLFeatureValue::featureValue(prependMelCache(*mel, melCache_.get(), config_))},
      {"mel_length", MLFeatureValue::featureValue(int32Array({1}, config_.totalMelFrames))},
      {"cache_channel", MLFeatureValue::featureValue(cacheChannel_)},
      {"cache_time", MLFeatureValue::featureValue(cacheTime_)},
      {"cache_len", MLFeatureValue::featureValue(cacheLen_)},
  });
  const auto encoderOutput = encoder_->prediction(input);
  // A cache the encoder did not return keeps its value.
  replaceWhenPresent(cacheChannel_, EncoderCacheManager::multiArray(*encoderOutput, "cache_channel_out"));
  replaceWhenPresent(cacheTime_, EncoderCacheManager::multiArray(*encoderOutput, "cache_time_out"));
  replaceWhenPresent(cacheLen_, EncoderCacheManager::multiArray(*encoderOutput, "cache_len_out"));
  const auto encoded = output(*encoderOutput, "encoded", "Encoder failed to produce output");
  // Replaced only after the encoder has read the old frames; if the prediction throws, melCache_
  // still holds the frames that belong before this chunk.
  melCache_ = extractMelCache(*mel, config_);

  // The search runs on copies; the stream's token, states and clock move
  // on, and its tokens are kept, only once the whole chunk has decoded, so
  // a chunk that fails and is decoded again adds its words once.
  const int64_t frames = encoded->shape().size() == 3 ? encoded->shape()[2] : 0;
  int32_t token = lastToken_;
  // These copy the pointers, not the arrays. searchFrame points them at new arrays, so hState_ and
  // cState_ keep the old states until the commit below.
  auto h = hState_, c = cState_;
  ChunkTokens emitted;
  // Token and states carry over from frame to frame, so the frames must be searched in order. An
  // encoder output that is not three-dimensional counts as zero frames and adds nothing.
  for (int64_t t = 0; t < frames; ++t) searchFrame(frameSlice(*encoded, t), t, token, h, c, emitted);
  // Moved on only after the search, because searchFrame adds its frame number to this base. With 7
  // frames per chunk, frame 2 of the third chunk starts at (14 + 2) * 0.08 = 1.28 s.
  absoluteFrameBase_ += frames;
  lastToken_ = token;
  hState_ = std::move(h);
  cState_ = std::move(c);

  PartialTranscriptCallback callback;
  std::string text;
  {
    // Tokens and timings are appended under one lock, so a reader holding it finds the two lists
    // in step.
    std::lock_guard state(stateMutex_);
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), emitted.ids.begin(), emitted.ids.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), emitted.timings.begin(), emitted.timings.end());
    // A chunk that emitted no token causes no callback.
    if (!emitted.ids.empty() && partialCallback_ && tokenizer_) {
      callback = partialCallback_;
      text = textLocked();
    }
  }
  // The chunk is fully recorded before the callback runs, so a callback that throws does not undo
  // it.
  ++processedChunks_;
  if (callback) callback(text);
}

void StreamingNemotronAsrManager::searchFrame(const std::shared_ptr<MLMultiArray>& encoderStep, int64_t frame,
                                              int32_t& token, std::shared_ptr<MLMultiArray>& h,
                                              std::shared_ptr<MLMultiArray>& c, ChunkTokens& emitted) const {
  // Holding its own reference keeps the tokenizer alive for the whole frame, even if tokenizer_ is
  // replaced meanwhile.
  std::shared_ptr<const Tokenizer> tokenizer;
  {
    std::lock_guard state(stateMutex_);
    tokenizer = tokenizer_;
  }
  // Every token found on this frame gets the same start and end time.
  const double start = double(absoluteFrameBase_ + frame) * kFrameSeconds;
  for (int symbols = 0; symbols < kMaxSymbolsPerFrame; ++symbols) {
    Step next = step(encoderStep, token, h, c);
    const int64_t k = argmax(*next.logits);
    // Blank ends the frame and leaves token, h and c as the last emitted token set them. If a
    // frame yields 5, 9, blank, the next one starts from token 9 and the states of the step that
    // chose 9.
    if (k == config_.blankIdx) return;  // the step's states are dropped
    emitted.ids.push_back(int(k));
    // A token without a vocabulary piece keeps its timing with empty text. The confidence is a
    // constant, not computed from the logits.
    emitted.timings.push_back(TokenTiming{.token = tokenizer ? tokenizer->piece(k).value_or("") : "",
                                          .tokenId = k,
                                          .startTime = start,
                                          .endTime = start + kFrameSeconds,
                                          .confidence = 1.0f});
    token = static_cast<int32_t>(k);
    h = std::move(next.hOut);
    c = std::move(next.cOut);
  }
}

// One search step: feeds the last token and states to the prediction network and joins the result
// with the encoder frame. It changes no member, so the caller decides whether to keep the returned
// states.
StreamingNemotronAsrManager::Step StreamingNemotronAsrManager::step(const std::shared_ptr<MLMultiArray>& encoderStep,
                                                                    int32_t token,
                                                                    const std::shared_ptr<MLMultiArray>& h,
                                                                    const std::shared_ptr<MLMultiArray>& c) const {
  std::map<std::string, MLFeatureValue> features{
      {"token", MLFeatureValue::featureValue(int32Array({1, 1}, token))},
      {"token_length", MLFeatureValue::featureValue(int32Array({1}, 1))},
      {"h_in", MLFeatureValue::featureValue(h)},
      {"c_in", MLFeatureValue::featureValue(c)},
  };
  // The fused model takes the decoder's four inputs plus the encoder frame and does the work of
  // decoder and joint in a single prediction.
  if (decoderJoint_) {
    features.emplace("encoder", MLFeatureValue::featureValue(encoderStep));
    const auto fused = decoderJoint_->prediction(MLDictionaryFeatureProvider(std::move(features)));
    return {output(*fused, "logits", "Fused decoder_joint failed"), output(*fused, "h_out", "Fused decoder_joint failed"),
            output(*fused, "c_out", "Fused decoder_joint failed")};
  }
  const auto prediction = decoder_->prediction(MLDictionaryFeatureProvider(std::move(features)));
  const auto decoderOut = output(*prediction, "decoder_out", "Decoder failed");
  auto hOut = output(*prediction, "h_out", "Decoder failed");
  auto cOut = output(*prediction, "c_out", "Decoder failed");
  // One token went in, so step 0 of the decoder output is the one to join; frameSlice throws if
  // that output is not three-dimensional.
  const MLDictionaryFeatureProvider jointInput({
      {"encoder", MLFeatureValue::featureValue(encoderStep)},
      {"decoder", MLFeatureValue::featureValue(frameSlice(*decoderOut, 0))},
  });
  const auto joint = joint_->prediction(jointInput);
  return {output(*joint, "logits", "Joint failed"), std::move(hOut), std::move(cOut)};
}

// Tells whether the encoder yields anything but zeros. The caches it returns are ignored, so the
// probe leaves the stream's state as it was.
bool StreamingNemotronAsrManager::probeLocked() {
  if (!encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_) throw ASRError::notInitialized();
  auto ramp = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, config_.melFeatures, config_.totalMelFrames},
                                             MLMultiArrayDataType::float32);
  auto* values = static_cast<float*>(ramp->dataPointer());
  // The values cycle from 0.1 up to 0.26 and are never zero, so an all-zero result cannot be put
  // down to silent input.
  for (int64_t i = 0; i < ramp->count(); ++i) values[i] = float(i % 17) * 0.01f + 0.1f;
  const MLDictionaryFeatureProvider input({
      {"mel", MLFeatureValue::featureValue(ramp)},
      {"mel_length", MLFeatureValue::featureValue(int32Array({1}, config_.totalMelFrames))},
      {"cache_channel", MLFeatureValue::featureValue(cacheChannel_)},
      {"cache_time", MLFeatureValue::featureValue(cacheTime_)},
      {"cache_len", MLFeatureValue::featureValue(cacheLen_)},
  });
  const auto result = encoder_->prediction(input);
  const auto encoded = output(*result, "encoded", "Encoder probe produced no `encoded` output");
  // One non-zero element is enough; an output that is all zeros or empty gives false.
  for (int64_t k = 0; k < encoded->count(); ++k)
    if ((*encoded)[k] != 0 || std::isnan((*encoded)[k])) return true;  // a NaN is not zero either
  return false;
}

}  // namespace aurelo
