#include "stenor/runtimes/aurelo_model_repository.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "modelry/owned_parakeet_models.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoModelSelected = "Select an installed speech model in Vantle Models.";

bool succeeded(const std::shared_future<aurelo::AsrModels>& load) {
  try {
    load.get();
    return true;
  } catch (...) {
    return false;  // the failed models() call gave its use back itself
  }
}

}  // namespace

AureloModelRepository& AureloModelRepository::shared() {
  static auto* repository = new AureloModelRepository();
  // It is never destroyed, but its timers are not left behind at exit.
  static const struct JoinAtExit {
    ~JoinAtExit() { repository->joinStoppedHelpers(); }
  } joinAtExit;
  return *repository;
}

AureloModelRepository::AureloModelRepository(dispatch::Clock& clock) : clock_(clock) {}

AureloModelRepository::~AureloModelRepository() {
  // A give-back helper may schedule a new timer while it is joined, so this
  // repeats until no helper is left.
  for (;;) {
    std::vector<Helper> helpers;
    {
      std::lock_guard lock(mu_);
      cancelExpiry();
      helpers.swap(helpers_);
    }
    if (helpers.empty()) return;
    for (auto& helper : helpers) helper.thread.request_stop();
    helpers.clear();  // joins, outside the lock: a timer may be inside expire()
  }
}

std::string AureloModelRepository::cacheKey(const std::optional<std::string>& artifactPath) {
  if (!artifactPath) return kDefaultCacheKey;
  std::error_code error;
  fs::path path = fs::absolute(fs::path(*artifactPath), error);
  if (error) path = fs::path(*artifactPath);
  // "." and ".." first, as written; then the links of what exists.
  path = path.lexically_normal();
  fs::path resolved = fs::weakly_canonical(path, error);
  if (!error) path = std::move(resolved);
  std::string key = path.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

aurelo::AsrModels AureloModelRepository::models(const std::optional<std::string>& artifactPath) {
  reapFinishedHelpers();
  const std::string key = cacheKey(artifactPath);
  std::promise<aurelo::AsrModels> load;
  std::unique_lock lock(mu_);
  cancelExpiry();
  ++generation_;
  ++activeUsers_;
  if (auto it = loadedModels_.find(key); it != loadedModels_.end()) return it->second;
  if (!artifactPath || artifactPath->empty()) {
    activeUsers_ = std::max<std::int64_t>(0, activeUsers_ - 1);
    scheduleRelease();
    throw SpikeError::socketFailed(kNoModelSelected);
  }
  if (auto it = loading_.find(key); it != loading_.end()) {
    std::shared_future<aurelo::AsrModels> inFlight = it->second;
    lock.unlock();
    return awaitShared(std::move(inFlight));
  }
  const std::int64_t startedUnder = invalidation_;
  loading_.emplace(key, load.get_future().share());
  lock.unlock();
  return runLoad(key, *artifactPath, std::move(load), startedUnder);
}

// The first caller for a key loads on its own thread, without the lock; the
// others wait for its result.
aurelo::AsrModels AureloModelRepository::runLoad(const std::string& key, const std::string& artifactPath,
                                                 std::promise<aurelo::AsrModels> load, std::int64_t startedUnder) {
  try {
    // The path as the caller gave it, not the key: the key only names the entry.
    aurelo::AsrModels bundle = modelry::OwnedParakeetModels::load(fs::path(artifactPath));
    {
      std::lock_guard lock(mu_);
      if (invalidation_ == startedUnder) {
        loadedModels_.clear();
        loadedModels_.emplace(key, bundle);
      }
      loading_.erase(key);
    }
    load.set_value(bundle);
    return bundle;
  } catch (...) {
    load.set_exception(std::current_exception());
    {
      std::lock_guard lock(mu_);
      loading_.erase(key);
    }
    giveBackFailedUse();
    throw;
  }
}

aurelo::AsrModels AureloModelRepository::awaitShared(std::shared_future<aurelo::AsrModels> load) {
  try {
    return load.get();
  } catch (...) {
    giveBackFailedUse();
    throw;
  }
}

void AureloModelRepository::giveBackFailedUse() {
  std::lock_guard lock(mu_);
  activeUsers_ = std::max<std::int64_t>(0, activeUsers_ - 1);
  scheduleRelease();
}

void AureloModelRepository::apply(const DictationPreferences& preferences) {
  reapFinishedHelpers();
  std::lock_guard lock(mu_);
  policy_ = preferences;
  scheduleRelease();
}

void AureloModelRepository::endUse() {
  reapFinishedHelpers();
  std::lock_guard lock(mu_);
  activeUsers_ = std::max<std::int64_t>(0, activeUsers_ - 1);
  scheduleRelease();
}

void AureloModelRepository::invalidate(const std::optional<std::string>& except) {
  const std::optional<std::string> kept = except ? std::optional(cacheKey(except)) : std::nullopt;
  std::lock_guard lock(mu_);
  ++invalidation_;
  std::erase_if(loadedModels_, [&](const auto& entry) { return entry.first != kept; });
}

void AureloModelRepository::endUseWhenLoaded(std::shared_future<aurelo::AsrModels> models) {
  if (models.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    if (succeeded(models)) endUse();
    return;
  }
  std::lock_guard lock(mu_);
  startHelper([this, models = std::move(models)](std::stop_token) {
    if (succeeded(models)) endUse();
  });
}

std::int64_t AureloModelRepository::activeUsers() const {
  std::lock_guard lock(mu_);
  return activeUsers_;
}

std::vector<std::string> AureloModelRepository::loadedKeys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& entry : loadedModels_) keys.push_back(entry.first);
  return keys;
}

void AureloModelRepository::scheduleRelease() {
  cancelExpiry();
  const std::int64_t generation = ++generation_;
  if (activeUsers_ > 0) return;  // nothing goes while a dictation holds the models
  if (policy_.memory == DictationPreferences::Memory::release) {
    loadedModels_.clear();
    return;
  }
  const std::chrono::seconds idle(policy_.idleSeconds);
  startHelper([this, generation, idle](std::stop_token stop) {
    if (clock_.sleepFor(idle, stop)) expire(generation);
  });
  expiry_ = helpers_.back().thread.get_stop_source();
}

void AureloModelRepository::cancelExpiry() {
  if (!expiry_) return;
  expiry_->request_stop();
  expiry_.reset();
}

// A timer whose sleep ended just as a newer use or release request came in
// still lands here; the generation tells it apart.
void AureloModelRepository::expire(std::int64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_ || activeUsers_ != 0) return;
  loadedModels_.clear();
  expiry_.reset();
}

template <class Work>
void AureloModelRepository::startHelper(Work work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([work = std::move(work), finished](std::stop_token stop) mutable {
    work(stop);
    // Release: whoever sees the flag joins a thread whose work is done.
    finished->store(true, std::memory_order_release);
  });
  helpers_.push_back(Helper{std::move(thread), std::move(finished)});
}

void AureloModelRepository::reapFinishedHelpers() {
  std::vector<Helper> finished;
  {
    std::lock_guard lock(mu_);
    auto done = std::stable_partition(helpers_.begin(), helpers_.end(), [](const Helper& helper) {
      return !helper.finished->load(std::memory_order_acquire);
    });
    std::move(done, helpers_.end(), std::back_inserter(finished));
    helpers_.erase(done, helpers_.end());
  }
  finished.clear();  // joins outside the lock
}

void AureloModelRepository::joinStoppedHelpers() {
  std::vector<Helper> stopped;
  {
    std::lock_guard lock(mu_);
    cancelExpiry();
    auto kept = std::stable_partition(helpers_.begin(), helpers_.end(), [](const Helper& helper) {
      return !helper.finished->load(std::memory_order_acquire) && !helper.thread.get_stop_token().stop_requested();
    });
    std::move(kept, helpers_.end(), std::back_inserter(stopped));
    helpers_.erase(kept, helpers_.end());
  }
  stopped.clear();  // joins outside the lock: a timer may be inside expire()
}

PreparedSpeechModel::PreparedSpeechModel(std::optional<std::string> artifactPath, DictationPreferences preferences,
                                         AureloModelRepository& repository)
    : repository_(repository) {
  models = std::async(std::launch::async, [&repository, artifactPath = std::move(artifactPath), preferences] {
             repository.apply(preferences);
             return repository.models(artifactPath);
           }).share();
}

PreparedSpeechModel::~PreparedSpeechModel() { repository_.endUseWhenLoaded(std::move(models)); }

}  // namespace stenor
