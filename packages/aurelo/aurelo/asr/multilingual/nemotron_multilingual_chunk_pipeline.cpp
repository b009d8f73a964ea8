// The work of one multilingual chunk: the energy gate, the mel front end
// behind the previous chunk's last frames, one encoder step (caches as
// arrays or in the encoder's state), the next chunk's front end and encoder
// step started beside the decoding, and the decoding itself, greedy or with
// speculative blank windows.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/multilingual/nemotron_multilingual_manager_impl.h"
#include "aurelo/asr/multilingual/nemotron_multilingual_step_tensors.h"
#include "aurelo/asr/streaming/encoder_cache_manager.h"
#include "aurelo/asr/streaming/nemotron/nemotron_mel_cache.h"
#include "aurelo/asr/streaming/streaming_arrays.h"
#include "aurelo/download/download_error.h"
#include "coreml/half.h"

namespace aurelo {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLPredictionOptions;
using Impl = StreamingNemotronMultilingualAsrManager::Impl;
using Steps = NemotronMultilingualStepTensors;
using Features = std::map<std::string, MLFeatureValue>;

// Upper bound on tokens from one encoder frame, in greedy decoding and in the drain. Without it a
// model that keeps scoring words above blank would never leave the frame.
constexpr int kMaxSymbolsPerFrame = 10;
constexpr double kFrameSeconds = 0.08;
// Turns the samples of a skipped chunk into encoder frames. It must agree with kFrameSeconds: 1280
// samples in 0.08 s are 16000 samples a second.
constexpr int64_t kSamplesPerEncoderFrame = 1280;
// Values in one row of the batched joint's input. Speculative decoding is chosen only when the
// encoder's projection has exactly this width.
constexpr int64_t kProjectionWidth = 640;

float vadRmsThreshold() {
  // The static local reads the environment once, at the first call, so a later change has no
  // effect in the running process. The hangover below works the same way, unlike the switches that
  // processChunk reads for each chunk.
  static const float value =
      StreamingNemotronMultilingualAsrManager::parseVadRmsThreshold(std::getenv("AURELO_VAD_RMS_THRESHOLD"));
  return value;
}

int64_t vadHangoverChunks() {
  static const int64_t value =
      StreamingNemotronMultilingualAsrManager::parseVadHangoverChunks(std::getenv("AURELO_VAD_HANGOVER_CHUNKS"));
  return value;
}

uint64_t nowNanos() {
  // A steady clock never runs backwards, so the unsigned differences added to the stats cannot
  // wrap.
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

bool quiet(std::span<const float> samples, float threshold) {
  // Compares the root mean square with the threshold, and no samples count as quiet. Samples 0.3
  // and -0.4 give sqrt(0.25 / 2), about 0.354: quiet at a threshold of 0.4, not at 0.3.
  if (samples.empty()) return true;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / double(samples.size())) < threshold;
}

Impl::MultiArray required(const MLFeatureProvider& provider, const std::string& name, const std::string& failure) {
  // Turns a missing output into an ASRError with the caller's text, so callers can use the array
  // without a null check.
  auto array = EncoderCacheManager::multiArray(provider, name);
  if (!array) throw ASRError::processingFailed(failure);
  return array;
}

std::shared_ptr<MLFeatureProvider> predict(const Impl::Model& model, Features features, const Impl::Options& options) {
  // The features are taken by value and moved into the provider; absent options mean the defaults.
  return model->prediction(MLDictionaryFeatureProvider(std::move(features)), options.value_or(MLPredictionOptions{}));
}

MLFeatureValue value(const Impl::MultiArray& array) { return MLFeatureValue::featureValue(array); }

void requireEncoded(const MLMultiArray& encoded) {
  // Must pass before processChunk reads the frame count from the third dimension.
  const auto& shape = encoded.shape();
  Steps::requireShape(shape.size() == 3 && shape[0] >= 1, "Encoder", "encoded", encoded, "[1, width, frames]");
}

void requireProjection(const MLMultiArray& projection, int64_t frames) {
  // The rows are indexed by frame numbers counted on `encoded`, so there must be at least that
  // many. The width is left open here; the choice of speculative decoding compares it.
  const auto& shape = projection.shape();
  Steps::requireShape(shape.size() == 3 && shape[0] >= 1 && shape[1] >= frames, "Encoder", "encoder_proj", projection,
                      "[1, " + std::to_string(frames) + ", width]");
}

// Row r < w of the batch: frame t + r of the projection (16- or 32-bit
// floats, any strides); rows from w on: zeros.
void pack(MLMultiArray& batch, const MLMultiArray& projection, int64_t t, int64_t w) {
  // The batch is written as packed float32 rows of kProjectionWidth values, so it must have been
  // created in that shape.
  auto* out = static_cast<float*>(batch.dataPointer());
  const int64_t rows = batch.shape()[1];
  const int64_t frameStride = projection.strides()[1], valueStride = projection.strides()[2];
  for (int64_t r = 0; r < rows; ++r) {
    float* row = out + r * kProjectionWidth;
    if (r >= w) {
      // The batch array is reused between windows, so rows past a short window would otherwise
      // still hold frames of an earlier one.
      std::fill(row, row + kProjectionWidth, 0.0f);
      continue;
    }
    // Strides count elements, not bytes: with a frame stride of 640, t = 3 and r = 2 start at
    // element 3200.
    const int64_t first = (t + r) * frameStride;
    if (projection.dataType() == MLMultiArrayDataType::float16) {
      const auto* in = static_cast<const uint16_t*>(projection.dataPointer()) + first;
      for (int64_t j = 0; j < kProjectionWidth; ++j) row[j] = coreml::halfToFloat(in[j * valueStride]);
    } else if (projection.dataType() == MLMultiArrayDataType::float32) {
      const auto* in = static_cast<const float*>(projection.dataPointer()) + first;
      for (int64_t j = 0; j < kProjectionWidth; ++j) row[j] = in[j * valueStride];
    } else {
      // Other element types go through the slower indexed access, which needs no knowledge of
      // their storage.
      for (int64_t j = 0; j < kProjectionWidth; ++j) row[j] = float(projection.value({0, t + r, j}));
    }
  }
}

}  // namespace

bool smartSpeculativeAllowed(const char* value) {
  // On unless switched off: only "0", "false" and "no", in any letter case, turn it off, so
  // "FALSE" does and "off" does not.
  if (value == nullptr) return true;
  std::string lower(value);
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower != "0" && lower != "false" && lower != "no";
}

Impl::Snapshot Impl::snapshot() const {
  // Copies pointers, not array contents, which is enough because a chunk replaces these arrays
  // instead of writing into them. The decoder's h, c and last token are left out: processChunk
  // assigns them only after decoding has succeeded.
  Snapshot s{cacheChannel, cacheTime, cacheLen, melCache, prefetchedEncoded, prefetchedEncoderProj, 0, 0, std::nullopt};
  std::lock_guard state(stateMutex);
  // Counts are enough for the two lists, since a chunk only appends to them. There are two counts
  // because language tags get an id but no timing.
  s.tokenCount = accumulatedTokenIds.size();
  s.timingCount = accumulatedTokenTimings.size();
  s.firstDetectedLanguage = firstDetectedLanguage;
  return s;
}

void Impl::restore(const Snapshot& s) {
  cacheChannel = s.cacheChannel;
  cacheTime = s.cacheTime;
  cacheLen = s.cacheLen;
  melCache = s.melCache;
  prefetchedEncoded = s.prefetchedEncoded;
  prefetchedEncoderProj = s.prefetchedEncoderProj;
  std::lock_guard state(stateMutex);
  // The min lets resize only shorten; a list that has become shorter meanwhile is not padded with
  // empty entries.
  accumulatedTokenIds.resize(std::min(accumulatedTokenIds.size(), s.tokenCount));
  accumulatedTokenTimings.resize(std::min(accumulatedTokenTimings.size(), s.timingCount));
  firstDetectedLanguage = s.firstDetectedLanguage;
}

// A chunk either completes or leaves the stream as it found it (snapshot at
// admission, restored on any failure), so decoding it again after a failure
// neither encodes it twice nor repeats its words. The next chunk's prefetch
// only ever adds to a chunk that has decoded: when it fails, its result is
// dropped with a warning and the next chunk runs its own encoder.
void Impl::processChunk(std::span<const float> chunk, std::optional<std::vector<float>> next) {
  // Control runs from the energy gate through the encoder, or its prefetched result, to the start
  // of the next prefetch and the decoding, and then commits. Members that decoding needs are
  // checked first, before any counter or cache changes.
  if (!melExtractor || !encoder || !cacheChannel || !cacheTime || !cacheLen || !hState || !cState)
    throw ASRError::notInitialized();
  int32_t prompt = 0;
  {
    std::lock_guard state(stateMutex);
    if (!tokenizer) throw ASRError::notInitialized();
    // Read once under the lock, so this chunk's encoder step and the prefetch started from it use
    // the same prompt.
    prompt = currentPromptId;
    ++stats.chunkCount;
  }

  const float threshold = vadRmsThreshold();
  if (threshold > 0) {
    // A loud chunk resets the count, and quiet ones are skipped only from the hangover on. With a
    // hangover of 3, the first two quiet chunks in a row are still encoded and the third is
    // skipped.
    if (!quiet(chunk, threshold)) {
      vadConsecutiveLowChunks = 0;
    } else if (++vadConsecutiveLowChunks >= vadHangoverChunks()) {
      std::lock_guard state(stateMutex);
      ++stats.vadSkipCount;
      // A skipped chunk still takes up time, so later timings must move on: 17920 samples count as
      // 14 frames. Encoder caches and decoder state stay as the last processed chunk left them.
      absoluteFrameBase += int64_t(chunk.size()) / kSamplesPerEncoderFrame;
      return;
    }
  }

  const Snapshot before = snapshot();
  // Declared outside the try because the catch block must wait for the task and the code after it
  // collects the result.
  std::future<std::optional<Prefetch>> prefetch;
  bool statefulEncoderRan = false;
  int64_t frames = 0;
  bool emitted = false;
  try {
    const uint64_t prepStart = nowNanos();
    MultiArray encoded, encoderProj;
    // The previous call has already encoded this chunk and stored the caches that follow from it,
    // so this branch leaves the caches alone. It relies on `chunk` being the samples passed as
    // `next` then. The exchange empties the members so the result is used once.
    if (prefetchedEncoded) {
      encoded = std::exchange(prefetchedEncoded, nullptr);
      encoderProj = std::exchange(prefetchedEncoderProj, nullptr);
      std::lock_guard state(stateMutex);
      stats.prepNanos += nowNanos() - prepStart;
    } else {
      const auto mel = melExtractor->melSpectrogram(chunk);
      const uint64_t encStart = nowNanos();
      {
        std::lock_guard state(stateMutex);
        stats.prepNanos += encStart - prepStart;
      }
      // The mel input joins the frames kept from the previous chunk to this chunk's own, which is
      // why its length is given as the fixed total and not as the chunk's frame count.
      Features features{
          {"mel", value(prependMelCachePure(melCache.get(), *mel, config.totalMelFrames, config.melFeatures,
                                            config.preEncodeCache))},
          {"mel_length", value(int32Array({1}, config.totalMelFrames))},
          {"cache_len", value(cacheLen)},
          {"prompt_id", value(int32Array({1}, prompt))},
      };
      const MLPredictionOptions options = encoderOptions.value_or(MLPredictionOptions{});
      std::shared_ptr<MLFeatureProvider> output;
      if (encoderState) {
        // Set before the call, because a prediction that fails may already have changed the state
        // in place.
        statefulEncoderRan = true;
        output = encoder->prediction(MLDictionaryFeatureProvider(std::move(features)), *encoderState, options);
        // Channel and time caches live inside the encoder's state on this path, so only the length
        // comes back as an array.
        if (auto len = EncoderCacheManager::multiArray(*output, "cache_len_out")) cacheLen = std::move(len);
      } else {
        features.emplace("cache_channel", value(cacheChannel));
        features.emplace("cache_time", value(cacheTime));
        output = encoder->prediction(MLDictionaryFeatureProvider(std::move(features)), options);
        // A cache the encoder did not return keeps its value.
        auto caches = EncoderCacheManager::extractCachesFromOutput(*output, "cache_channel_out", "cache_time_out",
                                                                   "cache_len_out");
        if (caches.channel) cacheChannel = std::move(caches.channel);
        if (caches.time) cacheTime = std::move(caches.time);
        if (caches.len) cacheLen = std::move(caches.len);
      }
      encoded = required(*output, "encoded", "Encoder failed to produce output");
      // May be null. The decoding paths that need the projection are then passed over.
      encoderProj = EncoderCacheManager::multiArray(*output, "encoder_proj");
      {
        std::lock_guard state(stateMutex);
        stats.encNanos += nowNanos() - encStart;
      }
      // Replaced only after the encoder step, whose input needed the frames of the previous chunk.
      melCache = extractMelCachePure(*mel, config.melFeatures, config.preEncodeCache);
    }
    // Placed after both branches, so a prefetched result, whose shapes the task did not check, is
    // checked too.
    requireEncoded(*encoded);
    frames = encoded->shape()[2];
    if (encoderProj) requireProjection(*encoderProj, frames);

    // The next chunk's front end and encoder step, on what this chunk left.
    if (next && std::getenv("AURELO_DISABLE_TRIPLE_STAGE") == nullptr && !encoderState && prefetchMelExtractor &&
        !(threshold > 0 && quiet(*next, threshold))) {
      // The task works on its own copies and shared pointers and touches no member, so it can run
      // while this thread decodes. A stateful encoder is excluded because its state changes in
      // place and a failed prefetch could not be undone. A quiet next chunk is excluded because
      // the gate may skip it, and the waiting result would then be taken for a later chunk.
      prefetch = std::async(std::launch::async,
                            [extractor = *prefetchMelExtractor, model = encoder, channel = cacheChannel,
                             time = cacheTime, len = cacheLen, cache = melCache, prompt,
                             total = config.totalMelFrames, bands = config.melFeatures, pre = config.preEncodeCache,
                             samples = std::move(*next)]() -> std::optional<Prefetch> {
                              const auto mel = extractor.melSpectrogram(samples);
                              const MLDictionaryFeatureProvider input(Features{
                                  {"mel", value(prependMelCachePure(cache.get(), *mel, total, bands, pre))},
                                  {"mel_length", value(int32Array({1}, total))},
                                  {"cache_channel", value(channel)},
                                  {"cache_time", value(time)},
                                  {"cache_len", value(len)},
                                  {"prompt_id", value(int32Array({1}, prompt))},
                              });
                              const auto output = model->prediction(input);
                              Prefetch result{EncoderCacheManager::multiArray(*output, "encoded"),
                                              EncoderCacheManager::multiArray(*output, "encoder_proj"),
                                              EncoderCacheManager::multiArray(*output, "cache_channel_out"),
                                              EncoderCacheManager::multiArray(*output, "cache_time_out"),
                                              EncoderCacheManager::multiArray(*output, "cache_len_out"),
                                              nullptr};
                              // All or nothing, because the result replaces the caches as a set;
                              // mixing new and old ones would put the encoder out of step. A
                              // missing projection is allowed.
                              if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen)
                                return std::nullopt;
                              result.newMelCache = extractMelCachePure(*mel, bands, pre);
                              return result;
                            });
    }

    const uint64_t decStart = nowNanos();
    // Decoding works on this local copy of the decoder state, so a failure part way leaves hState,
    // cState and lastToken untouched.
    ChunkState decoding{hState, cState, lastToken, {}};
    // Needs the batched joint, a separate decoder and a projection of the width pack() writes. If
    // any is missing, greedy decoding takes over with whatever models are loaded.
    const bool speculative = smartSpeculativeAllowed(std::getenv("AURELO_ENABLE_SMART_SPECULATIVE")) &&
                             jointNoEncProjBatched && decoder && encoderProj &&
                             encoderProj->shape()[2] == kProjectionWidth;
    if (speculative)
      speculativeDecode(*encoded, *encoderProj, frames, decoding);
    else
      greedyDecode(*encoded, encoderProj, frames, decoding);
    {
      std::lock_guard state(stateMutex);
      stats.decNanos += nowNanos() - decStart;
    }
    // The commit point for the decoder state, reached only when the whole chunk has decoded.
    lastToken = decoding.token;
    hState = std::move(decoding.h);
    cState = std::move(decoding.c);
    emitted = !decoding.newTokens.empty();
  } catch (...) {
    // Waits so that the task is not still running the encoder when the caller tries the chunk
    // again. Its result is dropped.
    if (prefetch.valid()) prefetch.wait();
    restore(before);
    // The snapshot does not cover the encoder's own state, so restoring cannot take this step
    // back; the flag records that.
    if (statefulEncoderRan) needsReset = true;
    throw;
  }

  if (prefetch.valid()) {
    try {
      // get() rethrows what the task threw, and the catch below turns it into a warning. An
      // incomplete result is empty and changes nothing, so the caches still match the chunk just
      // decoded and the next one can be encoded from them.
      if (auto result = prefetch.get()) {
        prefetchedEncoded = std::move(result->encoded);
        prefetchedEncoderProj = std::move(result->encoderProj);
        cacheChannel = std::move(result->cacheChannel);
        cacheTime = std::move(result->cacheTime);
        cacheLen = std::move(result->cacheLen);
        melCache = std::move(result->newMelCache);
      }
    } catch (const std::exception& error) {
      logger.warning("Next-chunk prefetch failed; the next chunk runs its own encoder: " + describe(error));
    }
  }
  // Advanced only after decoding, because emit() adds the frame index to the base of the current
  // chunk.
  absoluteFrameBase += frames;
  ++processedChunks;

  PartialCallback callback;
  std::string text;
  {
    std::lock_guard state(stateMutex);
    // The callback and the text are copied under the lock but called after it is released, so a
    // callback that comes back into the manager does not meet a held mutex. The text is the whole
    // transcript so far, not just the new words.
    if (emitted && partialCallback) {
      callback = partialCallback;
      text = tokenizer->decode(accumulatedTokenIds).text;
    }
  }
  if (callback) callback(text);
}

// ---- greedy ----------------------------------------------------------------

void Impl::greedyDecode(const MLMultiArray& encoded, const MultiArray& encoderProj, int64_t frames,
                        ChunkState& state) {
  for (int64_t f = 0; f < frames; ++f) {
    // Taken once per frame, as the tokens emitted on a frame are all scored against the same
    // encoder output.
    const MultiArray encoderStep = encoderStepOf(encoded, f);
    const MultiArray projStep = encoderProj && decoderJointNoEncProj ? projStepOf(*encoderProj, f) : nullptr;
    const bool reuseTokens = std::getenv("AURELO_DISABLE_TOKEN_PREALLOC") == nullptr;
    for (int emitted = 0; emitted < kMaxSymbolsPerFrame; ++emitted) {
      StepResult step = decodeStep(false, state, encoderStep, projStep, reuseTokens);
      // Blank ends the frame without touching `state`, so the next frame starts from the last
      // emitted token and its h and c.
      if (step.token == config.blankIdx) break;  // the step's state is dropped
      emit(step.token, f, std::move(step), state);
    }
  }
}

Impl::StepResult Impl::decodeStep(bool drain, const ChunkState& state, const MultiArray& encoderStep,
                                  const MultiArray& projStep, bool reuseTokens) {
  // Runs one prediction and one joint step on the first model set available, in the order tested
  // below, and leaves `state` unchanged so the caller decides whether to keep the result. `drain`
  // changes the failure texts and, for the separate decoder and joint, replaces their options with
  // the defaults.
  auto [token, length] = tokenInputs(state.token, reuseTokens);
  Features features{{"token", value(token)}, {"token_length", value(length)}, {"h_in", value(state.h)},
                    {"c_in", value(state.c)}};
  const int64_t blank = config.blankIdx;
  auto fused = [&](const Model& model, const Options& options, const char* input, const MultiArray& step,
                   const std::string& failure, bool argmax) {
    // `features` is completed and moved away here, so the lambda can serve only one call per step;
    // each branch below returns straight after it.
    features.emplace(input, value(step));
    const auto output = predict(model, std::move(features), options);
    const auto scores = required(*output, argmax ? "token_id" : "logits", failure);
    StepResult result{0, required(*output, "h_out", failure), required(*output, "c_out", failure)};
    if (argmax) {
      // The model has picked the token itself, so only the presence of an element is checked
      // before it is read.
      Steps::requireShape(scores->count() >= 1, failure, "token_id", *scores, "at least one element");
      result.token = static_cast<int32_t>((*scores)[0]);
    } else {
      result.token = Steps::findMaxIndex(*scores, blank);
    }
    return result;
  };
  // Also needs the frame's projection, so an encoder that returned none falls through to the
  // models fed with the full encoder output.
  if (decoderJointNoEncProj && projStep)
    return fused(decoderJointNoEncProj, decoderJointNoEncProjOptions, "encoder_proj", projStep,
                 drain ? "Drain B3+B1 failed" : "B3+B1 fused decoder_joint_noencproj failed", false);
  if (decoderJointArgmax)
    return fused(decoderJointArgmax, decoderJointArgmaxOptions, "encoder", encoderStep,
                 drain ? "Drain B2 failed" : "Triple-fused decoder_joint_argmax failed", true);
  if (decoderJoint)
    return fused(decoderJoint, decoderJointOptions, "encoder", encoderStep,
                 drain ? "Drain B1 failed" : "Fused decoder_joint failed", false);
  if (decoder && joint) {
    const std::string decoderFailure = drain ? "Drain decoder failed" : "Decoder failed";
    const auto prediction = predict(decoder, std::move(features), drain ? Options{} : decoderOptions);
    const auto decoderOut = required(*prediction, "decoder_out", decoderFailure);
    // h and c come from the decoder alone. The joint only scores its output against the frame, and
    // the token is filled in afterwards.
    StepResult result{0, required(*prediction, "h_out", decoderFailure),
                      required(*prediction, "c_out", decoderFailure)};
    const auto scores = predict(joint,
                                Features{{"encoder", value(encoderStep)},
                                         {"decoder", value(Steps::sliceDecoderOutput(*decoderOut))}},
                                drain ? Options{} : jointOptions);
    result.token = Steps::findMaxIndex(*required(*scores, "logits", drain ? "Drain joint failed" : "Joint failed"), blank);
    return result;
  }
  throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
}

void Impl::emit(int64_t token, int64_t frame, StepResult&& step, ChunkState& state) {
  // Makes the step's h and c the new decoder state. This part is local to the chunk and needs no
  // lock, unlike the transcript below, which is shared.
  state.newTokens.push_back(token);
  state.h = std::move(step.h);
  state.c = std::move(step.c);
  state.token = static_cast<int32_t>(token);
  std::lock_guard lock(stateMutex);
  accumulatedTokenIds.push_back(token);
  if (!config.langTagTokenIds.contains(token)) {
    // With a base of 28, frame 3 starts at 31 × 0.08 = 2.48 s and ends at 2.56 s. Tokens emitted
    // on the same frame get the same times.
    const double start = double(absoluteFrameBase + frame) * kFrameSeconds;
    accumulatedTokenTimings.push_back(TokenTiming{.token = tokenizer->rawToken(token).value_or(""),
                                                  .tokenId = token,
                                                  .startTime = start,
                                                  .endTime = start + kFrameSeconds,
                                                  .confidence = 1.0f});
    return;
  }
  // The first tag that yields a name decides; later ones are still kept as ids.
  if (firstDetectedLanguage) return;
  // Decoded on its own, so the result speaks for this tag and not for the transcript before it.
  const std::int64_t ids[] = {token};
  const NemotronMultilingualDecoded decoded = tokenizer->decode(ids);
  std::string piece;
  if (decoded.detectedLanguage)
    piece = "<" + *decoded.detectedLanguage + ">";
  else if (!decoded.text.empty())
    piece = decoded.text;
  else
    return;
  // Both sources end up without brackets: "<en-US>" becomes "en-US". The size check keeps a lone
  // "<" from being cut.
  if (piece.size() > 1 && piece.front() == '<' && piece.back() == '>') piece = piece.substr(1, piece.size() - 2);
  firstDetectedLanguage = piece;
}

Impl::MultiArray Impl::encoderStepOf(const MLMultiArray& encoded, int64_t frame) {
  // With a preallocated buffer the same array is returned for each frame and overwritten by the
  // next call, so a step is valid only until then. projStepOf follows the same rule.
  if (!encoderStepBuf) return Steps::extractEncoderStep(encoded, frame);
  Steps::fillEncoderStep(*encoderStepBuf, encoded, frame);
  return encoderStepBuf;
}

Impl::MultiArray Impl::projStepOf(const MLMultiArray& encoderProj, int64_t frame) {
  if (!encoderProjStepBuf) return Steps::extractEncoderProjStep(encoderProj, frame);
  Steps::fillEncoderProjStep(*encoderProjStepBuf, encoderProj, frame);
  return encoderProjStepBuf;
}

std::pair<Impl::MultiArray, Impl::MultiArray> Impl::tokenInputs(int32_t token, bool reuse) {
  // A reused array is overwritten by the next call, so the prediction reading it must have
  // finished first; the decode loops run their predictions one after another.
  MultiArray input = reuse && tokenInputBuf ? tokenInputBuf
                                            : std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1},
                                                                             MLMultiArrayDataType::int32);
  input->setValue(0, token);
  return {input, reuse && tokenLenBuf ? tokenLenBuf : int32Array({1}, 1)};
}

// ---- speculative blank windows ------------------------------------------------

// A blank leaves the prediction network's token and state as they were, so
// one prediction serves every frame up to the next emission: the batched
// joint scores up to K frames against it at once, and only a frame with a
// word is finished step by step (the drain).
void Impl::speculativeDecode(const MLMultiArray& encoded, const MLMultiArray& encoderProj, int64_t frames,
                             ChunkState& state) {
  const int64_t k = jointNoEncProjBatchedK;
  // The array is kept between chunks and made anew only when the batched joint's row count
  // differs.
  if (!encProjBatchReusable || encProjBatchReusable->shape()[1] != k)
    encProjBatchReusable =
        std::make_shared<MLMultiArray>(std::vector<int64_t>{1, k, kProjectionWidth}, MLMultiArrayDataType::float32);
  const int64_t blank = config.blankIdx;
  // `t` has no fixed step: a blank window moves it by w, a word to the frame after it. With 14
  // frames and k = 8, a word on frame 2 ends window 0 to 7, the next covers 3 to 10, and if that
  // is blank the last covers 11 to 13.
  for (int64_t t = 0; t < frames;) {
    const int64_t w = std::min(frames - t, k);
    auto [token, length] = tokenInputs(state.token, true);
    const auto prediction =
        predict(decoder,
                Features{{"token", value(token)}, {"token_length", value(length)}, {"h_in", value(state.h)},
                         {"c_in", value(state.c)}},
                decoderOptions);
    const auto decoderOut = required(*prediction, "decoder_out", "Speculative decoder failed");
    // Holds the state that follows state.token. It does not depend on the frame, so it fits
    // whichever row wins, and the token is filled in during the scan.
    StepResult candidate{0, required(*prediction, "h_out", "Speculative decoder failed"),
                         required(*prediction, "c_out", "Speculative decoder failed")};
    pack(*encProjBatchReusable, encoderProj, t, w);
    const auto batched = predict(jointNoEncProjBatched,
                                 Features{{"encoder_proj", value(encProjBatchReusable)},
                                          {"decoder", value(Steps::sliceDecoderOutput(*decoderOut))}},
                                 jointNoEncProjBatchedOptions);
    const auto logits = required(*batched, "logits", "Speculative joint_noencproj_batched failed");
    int64_t row = -1;
    // Stops at the first word, because the rows after it were scored against a prediction that the
    // word makes outdated. Rows from w on are zero padding and are not read.
    for (int64_t r = 0; r < w && row < 0; ++r) {
      candidate.token = Steps::findRowMaxIndex(*logits, r, blank);
      if (candidate.token != blank) row = r;
    }
    {
      std::lock_guard lock(stateMutex);
      ++stats.specWindowsTotal;
      ++(row < 0 ? stats.specWindowsAllBlank : stats.specWindowsHitNonBlank);
    }
    // The candidate's h and c are dropped here, so the next window predicts again from the same
    // token and state.
    if (row < 0) {
      t += w;
      continue;
    }
    const int64_t f = t + row;
    // std::move only casts here, so candidate.token is read before emit() takes h and c out of the
    // candidate.
    emit(candidate.token, f, std::move(candidate), state);
    const MultiArray encoderStep = encoderStepOf(encoded, f);
    const MultiArray projStep = decoderJointNoEncProj ? projStepOf(encoderProj, f) : nullptr;
    // Starts at 1 because the word from the window already counts, which gives the frame the same
    // limit of 10 tokens as greedy decoding.
    for (int drained = 1; drained < kMaxSymbolsPerFrame; ++drained) {
      StepResult step = decodeStep(true, state, encoderStep, projStep, true);
      if (step.token == blank) break;
      emit(step.token, f, std::move(step), state);
    }
    // Frames after the word are scored again, now against the new state, even if they were part of
    // the last window.
    t = f + 1;
  }
}

}  // namespace aurelo
