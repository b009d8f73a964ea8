/*
 * Turns text or phonemes into audio for one language variant. Text passes through phonemes() and
 * the chunker, a caller's phoneme string skips both, and either way runChain() does the synthesis,
 * once per chunk. The WAV calls wrap the detailed result with wavData(). The English phonemiser is
 * built on first use and shared under the mutex, with a generation counter that keeps a build from
 * outliving a lexicon change or cleanup().
 */
#include "aurelo/tts/kokoro/kokoro_ane_manager.h"

#include "aurelo/audio/audio_converter.h"
#include "aurelo/download/download_error.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/kokoro/kokoro_ane_resource_downloader.h"
#include "aurelo/tts/shared/english_text_normalizer.h"
#include "aurelo/tts/shared/phoneme_chunker.h"
#include "aurelo/tts/shared/tts_text_support.h"

namespace aurelo {

// A given store is used as it is and its variant is not compared with `variant`, so the caller has
// to pass a matching pair.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, KokoroAneManagerOptions options)
    : variant_(variant),
      store_(options.modelStore ? options.modelStore
                                : std::make_shared<KokoroAneModelStore>(options.directory, options.computeUnits,
                                                                        variant)),
      g2pModel_(options.g2pModel),
      defaultVoice_(options.defaultVoice.value_or(defaultVoice(variant))) {}

void KokoroAneManager::initialize(const std::vector<std::string>& preloadVoices) {
  store_->loadIfNeeded();
  if (variant_ == KokoroAneVariant::english) {
    KokoroAneResourceDownloader::ensureG2PAssets(std::nullopt);
    g2p().loadIfNeeded();
    // The result is ignored on purpose of order only: the call fetches ahead, and an absent
    // lexicon comes back as an empty result that does not fail initialize().
    KokoroAneResourceDownloader::ensureEnglishLexicon(std::nullopt);
  }
  for (const auto& voice : preloadVoices) store_->voicePack(voice);
}

bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = std::move(voice);
}

// Dropping the phonemiser and raising the generation happen under one lock, so a build that copied
// the old lexicon sees a changed number and is not stored.
void KokoroAneManager::setEnglishCustomLexicon(std::map<std::string, std::string> lexicon) {
  std::lock_guard lock(mutex_);
  englishCustomLexicon_ = std::move(lexicon);
  englishPhonemizer_.reset();
  ++phonemizerGeneration_;
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
  store_->setMandarinCustomLexicon(std::move(lexicon));
}

// The store is cleared before the mutex is taken, so the manager's lock is not held across a store
// call.
void KokoroAneManager::cleanup() {
  store_->cleanup();
  std::lock_guard lock(mutex_);
  englishPhonemizer_.reset();
  ++phonemizerGeneration_;
}

std::vector<uint8_t> KokoroAneManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                  float speed, std::stop_token stop) {
  return wavData(synthesizeDetailed(text, voice, speed, stop));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(const std::string& text,
                                                              const std::optional<std::string>& voice, float speed,
                                                              std::stop_token stop) {
  const std::string phonemeString = phonemes(text);
  const auto chunks =
      PhonemeChunker::chunk(phonemeString, KokoroAneConstants::maxPhonemeLength, PhonemeChunker::defaultBoundaryPunctuation);
  // With no chunk, or one chunk from a string within the limit, control falls through to the
  // whole-string call at the end.
  if (chunks.size() > 1) return synthesizeChunks(chunks, voice, speed, stop);
  // A string over the limit whose trimmed content fits is synthesised as its
  // one chunk; the whole string would only fail the length check. Otherwise
  // the string goes as it is, so the voice row follows its own length.
  const bool overLimit = ttstext::characters(phonemeString).size() > size_t(KokoroAneConstants::maxPhonemeLength);
  // For example, 520 blanks, a space and "həlO" make 525 characters but one chunk of 4, and that
  // chunk is what runs.
  if (overLimit && chunks.size() == 1) return runChain(chunks.front(), voice, speed, stop);
  return runChain(phonemeString, voice, speed, stop);
}

std::string KokoroAneManager::phonemes(const std::string& text) {
  switch (variant_) {
    case KokoroAneVariant::english:
      return phonemize(text);
    case KokoroAneVariant::mandarin:
      // The store is loaded before the text is examined, so even text that is returned unchanged
      // can trigger the first load.
      store_->loadIfNeeded();
      if (!MandarinG2P::looksLikeHanzi(text)) return text;
      return store_->mandarinG2PPipeline().phonemize(text);
    case KokoroAneVariant::japanese:
      break;
  }
  // Reached for Japanese before any store call, so the refusal costs no load or download.
  throw KokoroAneError::inputProcessingFailed(
      "Japanese variant has no text G2P frontend; call synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA "
      "(see #698).");
}

std::vector<uint8_t> KokoroAneManager::synthesizeFromPhonemes(const std::string& phonemes,
                                                              const std::optional<std::string>& voice, float speed,
                                                              std::stop_token stop) {
  return wavData(runChain(phonemes, voice, speed, stop));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed, std::stop_token stop) {
  return runChain(phonemes, voice, speed, stop);
}

// Joins the parts without a gap or crossfade. The token total counts the start and end ids of each
// chunk, so two chunks of 509 and 239 characters give 511 + 241 = 752. An error or a stop in one
// chunk loses the audio of those before it.
KokoroAneSynthesisResult KokoroAneManager::synthesizeChunks(const std::vector<std::string>& chunks,
                                                            const std::optional<std::string>& voice, float speed,
                                                            const std::stop_token& stop) {
  KokoroAneSynthesisResult joined;
  for (const auto& chunk : chunks) {
    const KokoroAneSynthesisResult part = runChain(chunk, voice, speed, stop);
    joined.samples.insert(joined.samples.end(), part.samples.begin(), part.samples.end());
    joined.encoderTokens += part.encoderTokens;
    joined.acousticFrames += part.acousticFrames;
    joined.timings += part.timings;
    joined.sampleRate = part.sampleRate;
  }
  return joined;
}

KokoroAneSynthesisResult KokoroAneManager::runChain(const std::string& phonemes,
                                                    const std::optional<std::string>& voice, float speed,
                                                    const std::stop_token& stop) {
  // Needed on every call, since cleanup() may have emptied the store since the last one; the
  // vocabulary is read after it.
  store_->loadIfNeeded();
  const auto vocab = store_->vocabulary();
  std::string name;
  if (voice) {
    name = *voice;
  } else {
    // The name is copied under the lock and the lock released before the voice is fetched, which
    // may mean a download. A passed voice is used as given, so an empty string does not select the
    // default.
    std::lock_guard lock(mutex_);
    name = defaultVoice_;
  }
  const auto pack = store_->voicePack(name);
  const std::vector<int32_t> ids = vocab->encode(phonemes);
  // The row follows the character count, not bytes or ids: "həlO" is 4 characters, though 5 bytes
  // in UTF-8 and 6 ids with the two boundary ids.
  const auto style = pack->slice(long(ttstext::characters(phonemes).size()));
  return KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_, stop);
}

std::string KokoroAneManager::phonemize(const std::string& text) {
  const std::string normalized = EnglishTextNormalizer::normalize(text);
  const auto phonemizer = ensureEnglishPhonemizer();
  G2PModel& model = g2p();
  // The callback lets the phonemiser ask the neural model for words its tables do not answer;
  // without a lexicon "hello" goes this way.
  return phonemizer->phonemize(normalized, [&model](const std::string& key) { return model.phonemize(key); });
}

// Returns the stored phonemiser or builds one outside the lock. Only a build with the lexicon
// loaded is stored; a degraded one serves its single call, so the next call tries the lexicon
// again.
std::shared_ptr<const KokoroAneEnglishPhonemizer> KokoroAneManager::ensureEnglishPhonemizer() {
  std::map<std::string, std::string> custom;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (englishPhonemizer_) return englishPhonemizer_;
    // Lexicon and generation are copied under the same lock, so the number truly belongs to this
    // copy.
    custom = englishCustomLexicon_;
    generation = phonemizerGeneration_;
  }
  // Builds a phonemiser with empty tables that still honours the custom words. An empty reason
  // means the lexicon is merely absent, and nothing is logged.
  auto degraded = [&](const std::string& reason, std::set<std::string> punctuation) {
    if (!reason.empty()) logger_.warning("English lexicon unavailable (" + reason + "); using BART G2P only");
    return std::make_shared<const KokoroAneEnglishPhonemizer>(LexiconAssetCache::Table{}, LexiconAssetCache::Table{},
                                                              custom, std::move(punctuation));
  };
  std::shared_ptr<const KokoroAneVocab> vocab;
  try {
    store_->loadIfNeeded();
    vocab = store_->vocabulary();
  } catch (const std::exception& error) {
    return degraded(describe(error), {});
  }
  std::set<std::string> punctuation, tokens;
  for (const auto& [symbol, id] : vocab->map()) {
    tokens.insert(symbol);
    // Symbols that are neither letter, number nor whitespace count as punctuation, for example ","
    // "." and "!".
    if (!ttstext::isLetter(symbol) && !ttstext::isNumber(symbol) && !ttstext::isWhitespace(symbol))
      punctuation.insert(symbol);
  }
  // This call is outside the try blocks, so what it throws reaches the caller, while a failure to
  // load the fetched folder only degrades the result.
  const auto folder = KokoroAneResourceDownloader::ensureEnglishLexicon(std::nullopt);
  if (!folder) return degraded("", punctuation);
  try {
    englishLexiconCache_.ensureLoaded(*folder, tokens);
  } catch (const std::exception& error) {
    return degraded(describe(error), punctuation);
  }
  auto lexicons = englishLexiconCache_.lexicons();
  auto built = std::make_shared<const KokoroAneEnglishPhonemizer>(std::move(lexicons.word),
                                                                  std::move(lexicons.caseSensitive), custom,
                                                                  std::move(punctuation));
  std::lock_guard lock(mutex_);
  // If the build began at generation 3 and a new lexicon made it 4, the result is not stored, but
  // this caller still gets it and finishes with the older words.
  if (generation == phonemizerGeneration_) englishPhonemizer_ = built;
  return built;
}

// Callers finish the synthesis before entering here, so only encoder failures become
// audioConversionFailed and chain errors keep their own type.
std::vector<uint8_t> KokoroAneManager::wavData(const KokoroAneSynthesisResult& result) const {
  try {
    return AudioWAV::data(result.samples, result.sampleRate, variant_ != KokoroAneVariant::japanese);
  } catch (const std::exception& error) {
    throw KokoroAneError::audioConversionFailed(describe(error));
  }
}

}  // namespace aurelo
