/*
 * Loads the StyleTTS2 parts and turns text, IPA or token ids plus a reference voice into audio
 * samples. Text is phonemized, split into chunks and encoded to ids; the reference becomes a mel;
 * the synthesizer takes both. lifecycleMutex_ makes initialize() and cleanup() take turns, while
 * mutex_ guards just the brief reads and writes of parts_. Each synthesis call works on its own
 * snapshot of the parts, so it holds neither lock while computing.
 */
#include "aurelo/tts/styletts2/style_tts2_manager.h"

#include "aurelo/audio/audio_converter.h"
#include "aurelo/download/download_error.h"
#include "aurelo/shared/finite_samples.h"
#include "aurelo/tts/g2p/g2p_model.h"
#include "aurelo/tts/shared/lexicon_asset_cache.h"
#include "aurelo/tts/shared/phoneme_chunker.h"
#include "aurelo/tts/styletts2/style_tts2_constants.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"
#include "aurelo/tts/styletts2/style_tts2_resource_downloader.h"
#include "aurelo/tts/styletts2/style_tts2_text_cleaner.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
namespace C = StyleTTS2Constants;
using coreml::MLComputeUnits;

// The reference's mel feeds the style encoder: one sample that is not a
// finite number, or is far out of range, would spoil every frame of it.
std::vector<float> loadReferenceAudio(const fs::path& url) {
  std::vector<float> samples;
  // Any standard exception from decoding or resampling is turned into the one error kind callers
  // expect for a bad reference, with the original text kept.
  try {
    samples = AudioConverter(double(C::sampleRate), false).resampleAudioFile(url);
  } catch (const std::exception& error) {
    throw StyleTTS2Error::unsupportedReferenceAudio(describe(error));
  }
  requireFiniteSamples(samples, &StyleTTS2Error::unsupportedReferenceAudio);
  return samples;
}

}  // namespace

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      MLComputeUnits computeUnits) {
  auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
  // If this throws, the manager is destroyed and the caller gets the exception, not a half-ready
  // object.
  manager->initialize();
  return manager;
}

// Returns a copy, whose shared pointers keep the objects alive even if cleanup() empties parts_ in
// the meantime.
StyleTTS2Manager::Parts StyleTTS2Manager::parts() const {
  std::lock_guard lock(mutex_);
  return parts_;
}

// The synthesizer is set in the last step of initialize(), so a manager that has just its store
// does not count as available.
bool StyleTTS2Manager::isAvailable() const { return parts().synthesizer != nullptr; }

std::shared_ptr<const StyleTTS2Phonemizer> StyleTTS2Manager::makePhonemizer(const fs::path& kokoroFolder) const {
  // The lexicon is loaded against the symbols the text cleaner knows, the same cleaner that later
  // encodes the phonemes to ids.
  std::set<std::string> allowed;
  for (const auto& symbol : StyleTTS2TextCleaner::symbols()) allowed.insert(symbol);
  auto g2p = [](const std::string& word) { return G2PModel::shared().phonemize(word); };
  LexiconAssetCache lexicon;
  // A missing or broken lexicon is not fatal: the phonemizer then gets two empty tables and relies
  // on the G2P function alone.
  try {
    lexicon.ensureLoaded(kokoroFolder, allowed);
  } catch (const std::exception& error) {
    logger_.warning("Lexicon cache load failed (" + describe(error) + "); falling back to G2P-only path");
    return std::make_shared<const StyleTTS2Phonemizer>(StyleTTS2Phonemizer::Table{}, StyleTTS2Phonemizer::Table{},
                                                       g2p);
  }
  auto tables = lexicon.lexicons();
  logger_.info("Loaded Misaki lexicon cache: " + std::to_string(tables.word.size()) + " lower entries, " +
               std::to_string(tables.caseSensitive.size()) + " case-sensitive entries");
  return std::make_shared<const StyleTTS2Phonemizer>(std::move(tables.word), std::move(tables.caseSensitive), g2p);
}

void StyleTTS2Manager::initialize() {
  // Held for the whole load, so a second caller waits here and then returns at the next line
  // instead of loading again.
  std::lock_guard lifecycle(lifecycleMutex_);
  if (isAvailable()) return;
  logger_.info(
      "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. Pass IPA "
      "directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
  auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
  store->loadIfNeeded();
  {
    // The store is published before the remaining steps. If one of them throws, cleanup() can
    // still find the store and unload it.
    std::lock_guard lock(mutex_);
    parts_.store = store;
  }
  StyleTTS2ResourceDownloader::ensureG2PAssets();
  const fs::path kokoroFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
  G2PModel::shared().loadIfNeeded();
  auto phonemizer = makePhonemizer(kokoroFolder);
  // The arguments are positional, with neighbours of the same type, so a swapped pair would
  // compile unnoticed. Note that the log epsilon comes last, after mean and deviation.
  auto melExtractor = std::make_shared<StyleTTS2MelExtractor>(C::melNFFT, C::melWinLength, C::melHopLength,
                                                              C::melNMels, C::melFilterSampleRate, C::melLogMean,
                                                              C::melLogStd, C::melLogEpsilon);
  auto synthesizer = std::make_shared<StyleTTS2Synthesizer>(*store);
  {
    // The parts are replaced in one assignment under the lock, so a reader does not see a
    // phonemizer without its synthesizer. The slow loading above runs without mutex_ and does not
    // block readers.
    std::lock_guard lock(mutex_);
    parts_ = Parts{store, std::move(phonemizer), std::move(melExtractor), std::move(synthesizer)};
  }
  logger_.info("StyleTTS2 ready (compute units: " + coreml::computeUnitsName(computeUnits_) + ")");
}

std::shared_ptr<StyleTTS2Synthesizer> StyleTTS2Manager::requireSynthesizer(const Parts& parts) const {
  if (!parts.synthesizer) throw StyleTTS2Error::notInitialized();
  return parts.synthesizer;
}

StyleTTS2MelExtractor::Mel StyleTTS2Manager::framedMel(const Parts& parts, const fs::path& url) const {
  if (!parts.melExtractor) throw StyleTTS2Error::notInitialized();
  auto mel = parts.melExtractor->compute(loadReferenceAudio(url));
  // A mel without frames gives the style encoder nothing to work on, so it is refused here, with
  // just the file name in the message.
  if (mel.frames == 0)
    throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + url.filename().string() +
                                                    " yielded 0 mel frames");
  return mel;
}

std::vector<float> StyleTTS2Manager::synthesize(const std::string& text, const fs::path& referenceAudioURL,
                                                float alpha, float beta, uint64_t noiseSeed) {
  const Parts current = parts();
  if (!current.phonemizer) throw StyleTTS2Error::notInitialized();
  const std::string ipa = current.phonemizer->phonemize(text);
  const auto chunks = PhonemeChunker::chunk(ipa, C::maxPhonemeChunkChars, PhonemeChunker::defaultBoundaryPunctuation);
  // With no chunk or a single one, the whole phoneme string is encoded, not the chunk. The limit
  // of 255 leaves one place in the 256-token bucket.
  if (chunks.size() < 2) {
    const auto ids = StyleTTS2TextCleaner::encode(ipa, true);
    const auto synthesizer = requireSynthesizer(current);
    const auto mel = framedMel(current, referenceAudioURL);
    return synthesizer->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
  }
  // One mel for every chunk: the reference is read once per call.
  const auto mel = framedMel(current, referenceAudioURL);
  std::vector<float> audio;
  for (const auto& chunk : chunks) {
    const auto ids = StyleTTS2TextCleaner::encode(chunk, true);
    // Each chunk gets the same mel, weights and seed, so the voice settings do not change between
    // chunks. The results are joined in order, with no pause or fade added.
    const auto part = requireSynthesizer(current)->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
    audio.insert(audio.end(), part.begin(), part.end());
  }
  return audio;
}

std::vector<float> StyleTTS2Manager::synthesizeIPA(const std::string& ipa, const fs::path& referenceAudioURL,
                                                   float alpha, float beta, uint64_t noiseSeed) {
  // The IPA is encoded as one piece; the chunking of the text path does not apply here.
  return synthesize(StyleTTS2TextCleaner::encode(ipa, true), referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<int32_t>& tokenIds,
                                                const fs::path& referenceAudioURL, float alpha, float beta,
                                                uint64_t noiseSeed) {
  const Parts current = parts();
  // The parts are checked before the reference file is opened, so an uninitialized manager fails
  // quickly and with the right error.
  if (!current.melExtractor) throw StyleTTS2Error::notInitialized();
  const auto synthesizer = requireSynthesizer(current);
  const auto mel = framedMel(current, referenceAudioURL);
  return synthesizer->synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<int32_t>& tokenIds,
                                                const std::vector<float>& referenceMel, int referenceMelFrames,
                                                float alpha, float beta, uint64_t noiseSeed) {
  // The mel comes from the caller, so no file is read and the zero-frame check of framedMel does
  // not run.
  return requireSynthesizer(parts())->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

StyleTTS2MelExtractor::Mel StyleTTS2Manager::referenceMel(const fs::path& url) const {
  const Parts current = parts();
  if (!current.melExtractor) throw StyleTTS2Error::notInitialized();
  // Unlike framedMel, this returns a mel with 0 frames as it is. The result can be passed to the
  // overload above, which saves reading the same reference again.
  return current.melExtractor->compute(loadReferenceAudio(url));
}

void StyleTTS2Manager::cleanup() {
  // Waits for a running initialize() to finish, so parts are not cleared halfway through a load.
  std::lock_guard lifecycle(lifecycleMutex_);
  Parts old;
  {
    std::lock_guard lock(mutex_);
    // The parts move to a local under the lock and parts_ is reset to empty. New calls then fail
    // with notInitialized, and a later initialize() loads afresh.
    old = std::move(parts_);
    parts_ = {};
  }
  // Unloading happens after mutex_ is released, so readers do not wait for it. The store is null
  // if nothing was loaded or cleanup() already ran.
  if (old.store) old.store->unload();
}

}  // namespace aurelo
