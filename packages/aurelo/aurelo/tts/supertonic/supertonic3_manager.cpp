/*
 * Runs the synthesiser from model loading to joined audio. initialize() builds a model store and a
 * synthesizer that share the same store, then publishes both; synthesize() copies those pointers,
 * splits the text and sends the chunks through the synthesizer in order. cleanup() takes the
 * pointers back and unloads the store. The mutex covers only the pointer exchange, so shared
 * ownership is what keeps the objects alive during a long call.
 */
#include "aurelo/tts/supertonic/supertonic3_manager.h"

#include "aurelo/download/download_error.h"
#include "aurelo/tts/supertonic/supertonic3_error.h"
#include "aurelo/tts/supertonic/supertonic3_text_chunker.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

// Keeps the array order, so entry i of the file is entry i of the result. A single bad element
// rejects the whole file, and failures derived from std::exception, from reading to parsing, come
// out as the one unicodeIndexerLoadFailed.
std::vector<int64_t> readIndexer(const fs::path& file) {
  try {
    const foundation::JSONValue json = foundation::parseJSON(foundation::readRegularFile(file));
    const foundation::JSONArray* array = json.asArray();
    if (array == nullptr) throw foundation::JSONError("unicode_indexer.json is not an array");
    std::vector<int64_t> indexer;
    indexer.reserve(array->size());
    for (const foundation::JSONValue& element : *array) {
      const int64_t* id = element.asInt();
      if (id == nullptr) throw foundation::JSONError("unicode_indexer.json holds a value that is not an integer");
      indexer.push_back(*id);
    }
    return indexer;
  } catch (const std::exception& error) {
    throw Supertonic3Error::unicodeIndexerLoadFailed(describe(error));
  }
}

}  // namespace

// Only stores the options; nothing is read or loaded until initialize().
Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory, coreml::MLComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator,
                                       Supertonic3LatentSampler::RandomSource rng)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator),
      rng_(std::move(rng)) {}

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                          coreml::MLComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator) {
  auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
  // If this throws, the unique_ptr destroys the manager and the caller gets only the exception.
  manager->initialize();
  return manager;
}

bool Supertonic3Manager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

void Supertonic3Manager::initialize() {
  if (isAvailable()) return;
  auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
  // Must come before the indexer is read, since loading is what puts the model files in place. Up
  // to the lock below the work is held in locals, so a throw leaves the members as they were.
  store->loadIfNeeded();
  Supertonic3UnicodeProcessor processor{readIndexer(store->unicodeIndexerURL())};
  // The store and rng_ are copied here: the store is still to be published, and rng_ is needed
  // again if initialize() runs after a cleanup().
  auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(store, std::move(processor), rng_);
  {
    // Both pointers change under one lock, so synthesize() sees either both or neither.
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
    synthesizer_ = std::move(synthesizer);
  }
  std::string units = coreml::computeUnitsName(computeUnits_);
  // rfind with position 0 is a prefix test; whatever follows "unknown" in the name is left out of
  // the log.
  if (units.rfind("unknown", 0) == 0) units = "unknown";
  logger_.info("Supertonic-3 ready (compute units: " + units + ")");
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                          const Supertonic3VoiceStyle& style, int totalSteps,
                                                          float speed, float silenceDuration) {
  std::shared_ptr<Supertonic3ModelStore> store;
  std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
  {
    std::lock_guard lock(mutex_);
    store = store_;
    synthesizer = synthesizer_;
  }
  // This check covers store as well, because the two are set and cleared together.
  if (!synthesizer) throw Supertonic3Error::notInitialized();
  const std::vector<std::string> chunks =
      Supertonic3TextChunker::chunk(text, Supertonic3Constants::maxChunkLength(language), language);
  // Comes before the silence checks, so blank text with a bad silence reports emptyText.
  if (chunks.empty()) throw Supertonic3Error::emptyText();
  const int sampleRate = store->config().ae.sampleRate;
  // Exactly the maximum is accepted. NaN compares false and gets past this test; sampleCount below
  // refuses it.
  if (silenceDuration > Supertonic3Constants::maxSilenceDuration) {
    throw Supertonic3Error::inferenceFailed(
        "silence", "a silence of " + foundation::formatFloat(silenceDuration) + " s is longer than the longest pause, " +
                       foundation::formatFloat(Supertonic3Constants::maxSilenceDuration) + " s");
  }
  const int silenceSamples = Supertonic3LatentSampler::sampleCount(silenceDuration, sampleRate, "silence");
  // Built once and reused for each gap: 0.05 s at 44100 Hz is 2205 zeros. A negative count is
  // raised to 0, as converting it to size_t would ask for a huge buffer.
  const std::vector<float> silence(size_t(std::max(silenceSamples, 0)), 0.0f);

  Result result;
  for (size_t i = 0; i < chunks.size(); ++i) {
    Supertonic3Synthesizer::Result chunk = synthesizer->infer(chunks[i], language, style, totalSteps, speed);
    // Silence goes before each chunk but the first, so three chunks get two gaps and the audio
    // neither starts nor ends with a pause.
    if (i > 0) {
      result.samples.insert(result.samples.end(), silence.begin(), silence.end());
      result.duration += silenceDuration;
    }
    result.samples.insert(result.samples.end(), chunk.samples.begin(), chunk.samples.end());
    result.duration += chunk.duration;
  }
  return result;
}

void Supertonic3Manager::cleanup() {
  std::shared_ptr<Supertonic3ModelStore> store;
  {
    std::lock_guard lock(mutex_);
    // Moved into a local so that unload() runs after the lock is released. With nothing loaded the
    // local is null and the call does nothing.
    store = std::move(store_);
    store_.reset();
    synthesizer_.reset();
  }
  if (store) store->unload();
}

}  // namespace aurelo
