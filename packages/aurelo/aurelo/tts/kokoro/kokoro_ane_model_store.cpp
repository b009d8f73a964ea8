/*
 * Loads the stage models and the vocabulary from the folder the downloader supplies and hands them
 * out as shared pointers. loadIfNeeded comes first: it publishes models, vocabulary and repository
 * folder in one locked step, and voicePack needs that folder for a voice it has not cached. Slow
 * work runs between two short lock scopes, the first to check and the second to store.
 */
#include "aurelo/tts/kokoro/kokoro_ane_model_store.h"

#include <chrono>
#include <system_error>

#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/kokoro/kokoro_ane_resource_downloader.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant)
    : directory_(std::move(directory)), computeUnits_(computeUnits), variant_(variant) {}

KokoroAneModelStore::Models KokoroAneModelStore::loadStages(const fs::path& folder) const {
  logger_.info("Loading 7 KokoroAne CoreML models from " + folder.string() + "...");
  const auto start = Clock::now();
  Models loaded;
  for (KokoroAneStage stage : allKokoroAneStages) {
    const fs::path bundle = folder / bundleName(stage);
    // With the error_code overload, a path that cannot be examined does not throw a filesystem
    // error; it counts as a missing bundle and is reported under its name.
    std::error_code ec;
    if (!fs::exists(bundle, ec)) throw KokoroAneError::modelNotLoaded(bundleName(stage));
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_.forStage(stage);
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    const auto stageStart = Clock::now();
    // Stages gather in a local map, so if the fourth fails the three before it are dropped and
    // models_ is untouched.
    loaded[stage] = coreml::MLModel::load(bundle, configuration);
    logger_.info("  loaded " + bundleName(stage) + " in " + foundation::formatFixed(millisecondsSince(stageStart), 1) +
                 " ms");
  }
  logger_.info("All 7 KokoroAne models loaded in " + foundation::formatFixed(millisecondsSince(start) / 1000, 2) +
               "s");
  return loaded;
}

void KokoroAneModelStore::loadIfNeeded() {
  {
    std::lock_guard lock(mutex_);
    // models_ is only filled with a complete set, so non-empty is enough to mean loaded.
    if (!models_.empty()) return;
  }
  const fs::path folder = KokoroAneResourceDownloader::ensureModels(variant_, directory_);
  Models loaded = loadStages(folder);
  auto vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(folder / "vocab.json"));
  logger_.info("Loaded vocab (" + std::to_string(vocab->map().size()) + " entries)");
  {
    std::lock_guard lock(mutex_);
    models_ = std::move(loaded);
    vocab_ = std::move(vocab);
    repoDirectory_ = folder;
  }
  // Must stay outside the block above: voicePack locks the same non-recursive mutex, and it reads
  // the repoDirectory_ that the block has just set.
  voicePack(defaultVoice(variant_));
}

KokoroAneModelStore::Model KokoroAneModelStore::model(KokoroAneStage stage) const {
  std::lock_guard lock(mutex_);
  auto it = models_.find(stage);
  if (it == models_.end()) throw KokoroAneError::modelNotLoaded(bundleName(stage));
  return it->second;
}

std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
  std::lock_guard lock(mutex_);
  if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
  return vocab_;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name) {
  fs::path folder;
  {
    std::lock_guard lock(mutex_);
    auto it = voicePacks_.find(name);
    if (it != voicePacks_.end()) return it->second;
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
    // A copy, so a cleanup() during the download cannot pull the path away.
    folder = *repoDirectory_;
  }
  // The downloader reduces the name to a file stem, while the cache keeps the raw name; two names
  // with the same stem share one file but get separate cache entries.
  const fs::path file = KokoroAneResourceDownloader::ensureVoicePack(name, folder, variant_);
  auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
  {
    std::lock_guard lock(mutex_);
    voicePacks_[name] = pack;
  }
  logger_.info("Loaded voice pack '" + name + "'");
  return pack;
}

bool KokoroAneModelStore::isLoaded() const {
  std::lock_guard lock(mutex_);
  return models_.size() == allKokoroAneStages.size() && vocab_ != nullptr;
}

void KokoroAneModelStore::cleanup() {
  std::lock_guard lock(mutex_);
  models_.clear();
  voicePacks_.clear();
  vocab_.reset();
  repoDirectory_.reset();
  mandarinG2P_.reset();
}

std::optional<fs::path> KokoroAneModelStore::repoDirectory() const {
  std::lock_guard lock(mutex_);
  return repoDirectory_;
}

}  // namespace aurelo
