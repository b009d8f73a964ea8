/*
 * Carries a stream from incoming samples to finished text: process adds samples to a buffer,
 * decodeBufferedChunks hands whole chunks to processChunk, and finish decodes the rest, turns the
 * gathered tokens into text and clears them. Two locks divide the state. opMutex is held for a
 * whole operation and covers models, caches and decoder state; stateMutex is held briefly and
 * covers buffer, tokens, tokenizer and settings. Where both are needed, opMutex is taken first.
 * Impl methods named Locked expect opMutex to be held already and take stateMutex themselves.
 */
#include "aurelo/asr/multilingual/streaming_nemotron_multilingual_asr_manager.h"
#include "aurelo/download/download_error.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/multilingual/nemotron_multilingual_manager_impl.h"
#include "aurelo/asr/multilingual/nemotron_multilingual_model_bundles.h"
#include "aurelo/asr/streaming/encoder_cache_manager.h"
#include "aurelo/asr/streaming/streaming_arrays.h"
#include "aurelo/shared/finite_samples.h"

namespace aurelo {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArrayDataType;

}  // namespace

using Impl = StreamingNemotronMultilingualAsrManager::Impl;

// Before any load the stream starts from the default config: the blank id stands in as the
// previous token and the default prompt is selected.
Impl::Impl(coreml::MLModelConfiguration configuration) : mlConfiguration(configuration) {
  lastToken = static_cast<int32_t>(config.blankIdx);
  currentPromptId = static_cast<int32_t>(config.defaultPromptId);
}

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<coreml::MLModelConfiguration> configuration)
    : impl_(std::make_unique<Impl>(
          configuration.value_or(NemotronMultilingualModelBundles::defaultConfiguration()))) {}

// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// ---- readings and settings --------------------------------------------------

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
  std::lock_guard state(impl_->stateMutex);
  return impl_->config;
}

coreml::MLModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
  std::lock_guard op(impl_->opMutex);
  return impl_->mlConfiguration;
}

StreamingNemotronMultilingualAsrManager::LoadedModels StreamingNemotronMultilingualAsrManager::loadedModels() const {
  // The model pointers change under opMutex, so this waits for a running operation, model calls
  // included.
  std::lock_guard op(impl_->opMutex);
  const Impl& m = *impl_;
  return LoadedModels{.encoder = m.encoder != nullptr,
                      .encoderStateful = m.encoderState != nullptr,
                      .decoder = m.decoder != nullptr,
                      .joint = m.joint != nullptr,
                      .decoderJoint = m.decoderJoint != nullptr,
                      .decoderJointArgmax = m.decoderJointArgmax != nullptr,
                      .decoderJointNoEncProj = m.decoderJointNoEncProj != nullptr,
                      .jointNoEncProjBatched = m.jointNoEncProjBatched != nullptr,
                      .jointNoEncProjBatchedK = m.jointNoEncProjBatchedK};
}

StreamingNemotronMultilingualAsrManager::Statistics StreamingNemotronMultilingualAsrManager::statistics() const {
  std::lock_guard state(impl_->stateMutex);
  return impl_->stats;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
  std::lock_guard state(impl_->stateMutex);
  return impl_->appendTerminalPunctuation;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool on) {
  std::lock_guard state(impl_->stateMutex);
  impl_->appendTerminalPunctuation = on;
}

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
  std::lock_guard state(impl_->stateMutex);
  impl_->partialCallback = std::move(callback);
}

// Changes the prompt alone. The language remembered by setLanguage stays, and a forced prefix goes
// on using that language's tag.
void StreamingNemotronMultilingualAsrManager::setPromptId(int64_t promptId) {
  std::lock_guard state(impl_->stateMutex);
  impl_->currentPromptId = static_cast<int32_t>(promptId);
}

int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
  std::lock_guard state(impl_->stateMutex);
  return impl_->currentPromptId;
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
  std::lock_guard state(impl_->stateMutex);
  return impl_->useForcedPrefix;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
  std::lock_guard state(impl_->stateMutex);
  return impl_->firstDetectedLanguage;
}

void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& languageCode) {
  std::lock_guard op(impl_->opMutex);
  int64_t id = 0;
  {
    // The id is copied out and the lock released before the seeding below, which takes stateMutex
    // itself.
    std::lock_guard state(impl_->stateMutex);
    id = impl_->config.promptId(languageCode ? std::optional<std::string_view>(*languageCode) : std::nullopt);
    impl_->currentPromptId = static_cast<int32_t>(id);
  }
  // Kept outside stateMutex because it is read by the seeding, which runs with opMutex held.
  impl_->currentLanguageCode = languageCode;
  impl_->logger.info("Prompt id set to " + std::to_string(id) + " for language " + languageCode.value_or("auto"));
  impl_->applyForcedPrefixLogged();
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
  std::lock_guard op(impl_->opMutex);
  {
    std::lock_guard state(impl_->stateMutex);
    impl_->useForcedPrefix = enabled;
  }
  impl_->logger.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
  // Switching off undoes nothing: a tag already fed to the decoder keeps its effect until the
  // decoder state is reset.
  if (enabled) impl_->applyForcedPrefixLogged();
}

// Turns a seeding failure into a log line, which lets setLanguage, setForcedPrefix and reset carry
// on. Since the seeding replaces decoder state only after both outputs have been found, the stream
// then continues from its former state.
void Impl::applyForcedPrefixLogged() {
  try {
    applyForcedPrefixIfNeeded();
  } catch (const std::exception& error) {
    logger.error("Forced prefix seeding failed: " + describe(error));
  }
}

// Runs the decoder once on the language's tag with the current h and c, keeps the resulting state
// and records the tag as the last token. Decoding then continues as though the model had just
// produced that tag itself.
void Impl::applyForcedPrefixIfNeeded() {
  std::shared_ptr<const NemotronMultilingualTokenizer> words;
  {
    std::lock_guard state(stateMutex);
    if (!useForcedPrefix) return;
    words = tokenizer;
  }
  // Seeding needs the separate decoder model; a variant holding only fused models is left
  // unseeded, without a message. The same goes for an automatic language, which has no code to
  // look up.
  if (!currentLanguageCode || !words || !decoder || !hState || !cState) return;
  const std::string& code = *currentLanguageCode;
  const auto tag = words->langTagTokenId(code);
  if (!tag) {
    logger.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
    return;
  }
  const MLDictionaryFeatureProvider input({
      {"token", MLFeatureValue::featureValue(int32Array({1, 1}, *tag))},
      {"token_length", MLFeatureValue::featureValue(int32Array({1}, 1))},
      {"h_in", MLFeatureValue::featureValue(hState)},
      {"c_in", MLFeatureValue::featureValue(cState)},
  });
  const auto output = decoder->prediction(input);
  auto h = EncoderCacheManager::multiArray(*output, "h_out");
  auto c = EncoderCacheManager::multiArray(*output, "c_out");
  // Both outputs are checked before either is stored, so h and c always come from the same step.
  if (!h || !c) {
    logger.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
    return;
  }
  hState = std::move(h);
  cState = std::move(c);
  lastToken = static_cast<int32_t>(*tag);
  {
    std::lock_guard state(stateMutex);
    // A language found earlier in the stream wins. After a reset there is none, so the forced code
    // is reported before any audio has been decoded.
    if (!firstDetectedLanguage) firstDetectedLanguage = code;
  }
  logger.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + code);
}

// ---- audio ------------------------------------------------------------------

bool Impl::hasDecodePath() const {
  // One fused model is enough, but the separate decoder and joint count only as a pair. The
  // batched joint is no path by itself.
  return decoderJoint || decoderJointNoEncProj || decoderJointArgmax || (decoder && joint);
}

void Impl::requireLoaded() const {
  // The tokenizer is not required here: chunks can be decoded into token ids without it, and
  // finishLocked makes its own check.
  if (!melExtractor || !encoder || !hasDecodePath()) throw ASRError::notInitialized();
}

void Impl::requireStreamUsable() const {
  // Set when a stateful encoder has moved on past a failed chunk; resetStatesLocked clears it.
  if (needsReset)
    throw ASRError::processingFailed(
        "The stateful encoder advanced in a chunk that failed; call reset() before decoding more audio");
}

void StreamingNemotronMultilingualAsrManager::appendAudio(const audio::PCMBuffer& buffer) {
  std::vector<float> samples = impl_->audioConverter.resampleBuffer(buffer);
  // Conversion and check come before the lock, so rejected samples never reach the buffer and
  // other threads do not wait for the resampling. Without opMutex, audio can be added while a
  // chunk is being decoded.
  requireFiniteSamples(samples, &ASRError::processingFailed);
  std::lock_guard state(impl_->stateMutex);
  impl_->audioBuffer.insert(impl_->audioBuffer.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const audio::PCMBuffer& audioBuffer) {
  const std::vector<float> samples = impl_->audioConverter.resampleBuffer(audioBuffer);
  return process(samples);
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
  std::lock_guard op(impl_->opMutex);
  impl_->requireLoaded();
  impl_->requireStreamUsable();
  // All checks precede the insertion, so a call refused here has buffered nothing. If a chunk
  // fails later, the samples are already buffered; passing them in again would duplicate them.
  requireFiniteSamples(samples, &ASRError::processingFailed);
  {
    std::lock_guard state(impl_->stateMutex);
    impl_->audioBuffer.insert(impl_->audioBuffer.end(), samples.begin(), samples.end());
  }
  impl_->decodeBufferedChunks();
  // Always empty: text comes from the partial callback, getPartialTranscript or finish.
  return "";
}

// Only this loop and finish consume the buffer, and only with opMutex held;
// appendAudio only adds at the end, so what is copied here is still in place
// when the offset moves past it.
void Impl::decodeBufferedChunks() {
  // With chunks of 100 samples and 250 buffered, the first round decodes 0 to 99 with 100 to 199
  // as lookahead, the second decodes 100 to 199 without lookahead, as only 50 follow, and the
  // third returns with those 50 left in the buffer.
  const auto chunkSamples = size_t(config.chunkSamples());
  for (;;) {
    std::vector<float> chunk;
    std::optional<std::vector<float>> next;
    {
      std::lock_guard state(stateMutex);
      const size_t offset = size_t(audioBufferOffset);
      // The unsigned subtraction cannot wrap, because the offset only moves past samples that were
      // in the buffer.
      if (audioBuffer.size() - offset < chunkSamples) return;
      const auto from = audioBuffer.begin() + std::ptrdiff_t(offset);
      chunk.assign(from, from + std::ptrdiff_t(chunkSamples));
      if (audioBuffer.size() - offset - chunkSamples >= chunkSamples)
        next.emplace(from + std::ptrdiff_t(chunkSamples), from + std::ptrdiff_t(2 * chunkSamples));
    }
    // Runs without stateMutex, so audio can be added and the short getters answer meanwhile. If it
    // throws, the offset has not moved and the next call takes the same chunk again.
    processChunk(chunk, std::move(next));
    std::lock_guard state(stateMutex);
    audioBufferOffset += int64_t(chunkSamples);
    // Consumed audio is cut away sixteen chunks at a time, not chunk by chunk.
    if (audioBufferOffset > 16 * int64_t(chunkSamples)) {
      // Erasing moves all remaining samples forward, which would be wasteful after each chunk.
      // With chunks of 100 samples the cut comes at an offset of 1700, the first one above 1600.
      audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + std::ptrdiff_t(audioBufferOffset));
      audioBufferOffset = 0;
    }
  }
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
  std::lock_guard op(impl_->opMutex);
  return impl_->finishLocked();
}

StreamingNemotronMultilingualAsrManager::FinishResult StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
  std::lock_guard op(impl_->opMutex);
  std::string text = impl_->finishLocked();
  // finishLocked has released stateMutex, but opMutex is still held, so no other finish can
  // replace the timings before they are copied.
  std::lock_guard state(impl_->stateMutex);
  return {std::move(text), impl_->lastFinishTokenTimings};
}

// Every whole chunk first (each with the one after it as lookahead), then the
// rest padded with zeros to one chunk, so no buffered audio is dropped. A
// failure leaves the buffer as it was, ready to be finished again.
std::string Impl::finishLocked() {
  requireLoaded();
  {
    std::lock_guard state(stateMutex);
    // Checked before any decoding, so a missing tokenizer is reported while buffer and tokens are
    // still untouched.
    if (!tokenizer) throw ASRError::notInitialized();
  }
  requireStreamUsable();
  decodeBufferedChunks();
  const auto chunkSamples = size_t(config.chunkSamples());
  std::vector<float> tail;
  {
    std::lock_guard state(stateMutex);
    tail.assign(audioBuffer.begin() + std::ptrdiff_t(audioBufferOffset), audioBuffer.end());
  }
  // Taken before the resize, because the padding zeros are not in audioBuffer and must not be
  // counted when it is cut.
  const size_t remaining = tail.size();
  if (!tail.empty()) {
    tail.resize(chunkSamples, 0.0f);
    processChunk(tail, std::nullopt);
  }
  std::lock_guard state(stateMutex);
  // Audio appended while the tail was decoded stays for the next utterance.
  const size_t decoded = size_t(audioBufferOffset) + remaining;
  // Reached only when decoding has succeeded. With an offset of 200 and 50 samples left over, the
  // first 250 are removed.
  audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + std::ptrdiff_t(decoded));
  audioBufferOffset = 0;
  const NemotronMultilingualDecoded decodedText = tokenizer->decode(accumulatedTokenIds);
  if (!firstDetectedLanguage) firstDetectedLanguage = decodedText.detectedLanguage;
  // These copies outlive the clearing below, so lastDecodeStats and finishWithTokenTimings can
  // still report the utterance. The detected language and the chunk count themselves run on, so a
  // later utterance keeps the language of an earlier one until a reset.
  lastFinishTokenCount = int64_t(accumulatedTokenIds.size());
  lastFinishDetectedLanguage = firstDetectedLanguage;
  lastFinishProcessedChunks = processedChunks;
  lastFinishTokenTimings = accumulatedTokenTimings;
  // Only the text side starts afresh; encoder caches and decoder state stay, and the next
  // utterance continues the same stream.
  accumulatedTokenIds.clear();
  accumulatedTokenTimings.clear();
  if (!appendTerminalPunctuation) return decodedText.text;
  return StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(decodedText.text, lastFinishDetectedLanguage);
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
  std::lock_guard state(impl_->stateMutex);
  if (!impl_->tokenizer) return "";
  // Decodes the whole token list on each call, so the cost grows with the utterance. The call may
  // also settle the detected language, which is why the method is not const.
  NemotronMultilingualDecoded decoded = impl_->tokenizer->decode(impl_->accumulatedTokenIds);
  if (!impl_->firstDetectedLanguage) impl_->firstDetectedLanguage = decoded.detectedLanguage;
  return decoded.text;
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
  std::lock_guard state(impl_->stateMutex);
  return impl_->accumulatedTokenTimings;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
  std::lock_guard state(impl_->stateMutex);
  // Describes the last finished utterance, not the running one; a reset leaves these three values
  // alone.
  return {impl_->lastFinishTokenCount, impl_->lastFinishDetectedLanguage, impl_->lastFinishProcessedChunks};
}

// ---- lifecycle --------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::reset() {
  std::lock_guard op(impl_->opMutex);
  impl_->resetLocked();
}

// The order matters. The detected language is cleared first so that the seeding can set it, and
// the seeding comes last because resetStatesLocked replaces h, c and the last token and would wipe
// out the tag.
void Impl::resetLocked() {
  {
    std::lock_guard state(stateMutex);
    audioBuffer.clear();
    audioBufferOffset = 0;
    accumulatedTokenIds.clear();
    accumulatedTokenTimings.clear();
    lastFinishTokenTimings.clear();
    firstDetectedLanguage.reset();
  }
  processedChunks = 0;
  absoluteFrameBase = 0;
  try {
    resetStatesLocked();
  } catch (const std::exception& error) {
    logger.error("Failed to reset states: " + describe(error));
  }
  applyForcedPrefixLogged();
}

// Narrower than reset: buffered audio, tokens and detected language stay, no forced prefix is fed,
// and a failure is thrown to the caller instead of logged.
void StreamingNemotronMultilingualAsrManager::resetStates() {
  std::lock_guard op(impl_->opMutex);
  impl_->resetStatesLocked();
}

void Impl::resetStatesLocked() {
  auto caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
  // Checked before anything is replaced, so a failure here leaves the old stream state whole.
  if (!caches.channel || !caches.time || !caches.len)
    throw ASRError::processingFailed("Could not create the encoder caches");
  cacheChannel = std::move(caches.channel);
  cacheTime = std::move(caches.time);
  cacheLen = std::move(caches.len);
  // A stateful encoder gets a state of its own; any other none, so a stale
  // state of an earlier encoder is never used.
  encoderState = encoder && !encoder->modelDescription().stateDescriptionsByName.empty() ? encoder->makeState() : nullptr;
  // Cleared only after makeState has returned; if making a new state throws, requireStreamUsable
  // goes on refusing audio.
  needsReset = false;
  cacheLen->setValue(0, 1);
  melCache.reset();
  // Encoder output computed ahead belongs to the stream being dropped; if kept, it could be taken
  // for the first chunk of the new one.
  prefetchedEncoded.reset();
  prefetchedEncoderProj.reset();
  // Layers, batch of one, hidden size: 2 layers of 640 give {2, 1, 640}, which is 1280 zeros in
  // each array.
  const std::vector<int64_t> stateShape{config.decoderLayers, 1, config.decoderHidden};
  hState = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
  cState = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
  lastToken = static_cast<int32_t>(config.blankIdx);
}

void StreamingNemotronMultilingualAsrManager::cleanup() {
  std::lock_guard op(impl_->opMutex);
  Impl& m = *impl_;
  // Comes first because it builds new caches and decoder arrays, which the lines below then drop.
  // With melExtractor and encoder gone, requireLoaded refuses further audio.
  m.resetLocked();
  m.melExtractor.reset();
  m.prefetchMelExtractor.reset();
  m.encoder.reset();
  m.decoder.reset();
  m.joint.reset();
  m.encoderState.reset();
  for (auto* array : {&m.cacheChannel, &m.cacheTime, &m.cacheLen, &m.melCache, &m.hState, &m.cState}) array->reset();
  m.setTokenizer(nullptr);
  m.logger.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

// Call with opMutex held as well: decodeBufferedChunks and resetStatesLocked read config under
// that lock alone, while stateMutex covers the config() getter.
void Impl::setConfig(NemotronMultilingualStreamingConfig value) {
  std::lock_guard state(stateMutex);
  config = std::move(value);
}

// Call with opMutex held as well: finishLocked checks the tokenizer, releases stateMutex for the
// decoding and uses the pointer afterwards without a second check.
void Impl::setTokenizer(std::shared_ptr<const NemotronMultilingualTokenizer> value) {
  std::lock_guard state(stateMutex);
  tokenizer = std::move(value);
}

// ---- text -------------------------------------------------------------------

std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(std::string_view text,
                                                                            const std::optional<std::string>& language) {
  // Works on Unicode characters rather than bytes, so that wide spaces are trimmed and accented
  // first letters upper-cased. " hello world " becomes "Hello world." and "ok?" becomes "Ok?".
  const icu::UnicodeString whole =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t begin = 0, end = whole.length();
  while (begin < end && u_isUWhiteSpace(whole.char32At(begin))) begin = whole.moveIndex32(begin, 1);
  while (end > begin && u_isUWhiteSpace(whole.char32At(whole.moveIndex32(end, -1)))) end = whole.moveIndex32(end, -1);
  // Empty or blank text comes back unchanged, with its spaces and without a full stop.
  if (begin == end) return std::string(text);
  const int32_t second = whole.moveIndex32(begin, 1);
  icu::UnicodeString first(whole, begin, second - begin);
  // The root locale keeps the result independent of the machine's language settings. Upper-casing
  // can lengthen the text, as "ß" becomes "SS", so the first letter is replaced as a string of its
  // own.
  first.toUpper(icu::Locale::getRoot());
  std::string trimmed;
  (first + icu::UnicodeString(whole, second, end - second)).toUTF8String(trimmed);
  for (const char* mark : {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"}) {
    const std::string_view m(mark);
    if (trimmed.size() >= m.size() && trimmed.compare(trimmed.size() - m.size(), m.size(), m) == 0) return trimmed;
  }
  // Matches the beginning in lower case: "zh-CN" gets the ideographic stop, an absent language the
  // plain one.
  const bool ideographic = language && (language->rfind("zh", 0) == 0 || language->rfind("ja", 0) == 0);
  return trimmed + (ideographic ? "\u3002" : ".");
}

float StreamingNemotronMultilingualAsrManager::parseVadRmsThreshold(const char* text) {
  if (text == nullptr) return 0;
  const std::string_view view(text);
  float value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  // The whole text has to be a number: "0.02" gives 0.02, while "0.02 " with its trailing space
  // gives 0, which means the gate is off.
  if (error != std::errc() || end != view.data() + view.size()) return 0;
  // Both ends are excluded, so "1" gives 0. A NaN fails both comparisons and gives 0 too.
  return value > 0 && value < 1 ? value : 0;
}

int64_t StreamingNemotronMultilingualAsrManager::parseVadHangoverChunks(const char* text) {
  if (text == nullptr) return 2;
  std::string_view view(text);
  // from_chars accepts no plus sign, so one is removed by hand: "+3" gives 3, but "++3" falls back
  // to 2.
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (view.empty() || error != std::errc() || end != view.data() + view.size()) return 2;
  // Zero and negative counts are replaced by the default, so the result is at least 1.
  return value >= 1 ? value : 2;
}

}  // namespace aurelo
