#pragma once
// AureloModelRepository: the process's cache of loaded Parakeet models for
// in-process recognition (runtime "aurelo"). It loads an owned model folder
// (modelry::OwnedParakeetModels), lets concurrent callers asking for the same
// folder share one load, keeps at most one bundle, and drops it when the
// memory policy says so: at once ("release") or after the policy's idle
// seconds ("warm").
//
//   auto& repository = AureloModelRepository::shared();
//   aurelo::AsrModels models = repository.models(selection.artifactPath);
//   ... recognise ...
//   repository.endUse();   // exactly once per successful models()
//
// An actor: every public operation is serialised by one mutex, held only for
// the repository's state, never across a model load or a wait for another
// caller's load. The idle timers and the give-back of a PreparedSpeechModel
// run on threads the repository owns; its destructor stops and joins them, so
// none outlives it (the timers never keep it alive). Nothing is written to
// disk.
//
// Lifecycle of the cache:
//   empty --models()--> loading (one load per key) --success--> loaded, in use
//   loaded, in use --last endUse()/apply()--> empty (release) | idle timer (warm)
//   idle timer --models()--> loaded, in use (timer cancelled, bundle reused)
//   idle timer --idle seconds, no newer use or release request--> empty
//   any --invalidate(except:)--> only the excepted key kept; loads in flight
//                                finish for their callers but are not kept
//
// Errors of models(): SpikeError.socketFailed without a model folder; a load's
// own error (OwnedSpeechModelError, file, JSON or model errors) unchanged, to
// every caller waiting for that load.

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "aurelo/asr/parakeet/asr_models.h"
#include "dispatch/clock.h"
#include "dispatch/thread_annotations.h"
#include "stenor/foundation/dictation_preferences.h"

namespace stenor {

class AureloModelRepositoryTestPeer;

class AureloModelRepository {
 public:
  // The key of a request without a model folder.
  static constexpr const char* kDefaultCacheKey = "__default_v3_cache__";

  // The process's one repository, on the real clock. Never destroyed, so a
  // load still running at exit does not hold the exit up.
  static AureloModelRepository& shared();

  // `clock` times the idle release and must outlive the repository.
  explicit AureloModelRepository(dispatch::Clock& clock = dispatch::systemClock());
  ~AureloModelRepository();
  AureloModelRepository(const AureloModelRepository&) = delete;
  AureloModelRepository& operator=(const AureloModelRepository&) = delete;

  // The bundle of the model folder `artifactPath`, loaded or shared. Each
  // successful return counts one active user, to be given back with endUse().
  aurelo::AsrModels models(const std::optional<std::string>& artifactPath);
  // Takes `preferences` as the release policy (only memory and idle seconds
  // count) and schedules the release.
  void apply(const DictationPreferences& preferences);
  // Gives back one use (never below 0) and schedules the release.
  void endUse();
  // Drops every loaded bundle but the one of `except` (all without it) and
  // keeps loads now in flight out of the cache.
  void invalidate(const std::optional<std::string>& except);

  // Hands back the use of `models` once it has succeeded, on a thread of the
  // repository when it has not finished yet; a failed load gave its use
  // back already. For PreparedSpeechModel.
  void endUseWhenLoaded(std::shared_future<aurelo::AsrModels> models);

  // A snapshot of the state, for diagnostics.
  std::int64_t activeUsers() const;
  std::vector<std::string> loadedKeys() const;

  // The cache key of a model folder: the path made absolute, "." and ".."
  // resolved, then symbolic links resolved, without a trailing separator;
  // kDefaultCacheKey for none. Never throws.
  static std::string cacheKey(const std::optional<std::string>& artifactPath);

 private:
  friend class AureloModelRepositoryTestPeer;

  // A thread of the repository; `finished` is set as its last act, so a
  // finished helper joins at once.
  struct Helper {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  aurelo::AsrModels runLoad(const std::string& key, const std::string& artifactPath,
                            std::promise<aurelo::AsrModels> load, std::int64_t startedUnder) EXCLUDES(mu_);
  aurelo::AsrModels awaitShared(std::shared_future<aurelo::AsrModels> load) EXCLUDES(mu_);
  void giveBackFailedUse() EXCLUDES(mu_);
  void scheduleRelease() REQUIRES(mu_);
  void cancelExpiry() REQUIRES(mu_);
  void expire(std::int64_t generation) EXCLUDES(mu_);
  template <class Work>
  void startHelper(Work work) REQUIRES(mu_);
  void reapFinishedHelpers() EXCLUDES(mu_);
  // Stops the idle timer and joins it and every finished helper; a load
  // still running is left alone.
  void joinStoppedHelpers() EXCLUDES(mu_);

  dispatch::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, aurelo::AsrModels> loadedModels_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_future<aurelo::AsrModels>> loading_ GUARDED_BY(mu_);
  std::int64_t invalidation_ GUARDED_BY(mu_) = 0;  // a load started under an older value is not kept
  std::optional<std::stop_source> expiry_ GUARDED_BY(mu_);  // the pending idle timer
  DictationPreferences policy_ GUARDED_BY(mu_);
  std::int64_t generation_ GUARDED_BY(mu_) = 0;  // raised by every use and release request
  std::int64_t activeUsers_ GUARDED_BY(mu_) = 0;
  std::vector<Helper> helpers_ GUARDED_BY(mu_);
};

// A dictation's handle on a model load, taken when recording starts so the
// load runs while the user speaks. The load starts at once on a thread of its
// own (apply() with the preferences, then models()); wait for `models` when
// the recording is in. Freeing the handle gives the use back once the load
// has succeeded, without waiting for it. Must not outlive its repository;
// may be freed on any thread.
class PreparedSpeechModel {
 public:
  PreparedSpeechModel(std::optional<std::string> artifactPath, DictationPreferences preferences,
                      AureloModelRepository& repository = AureloModelRepository::shared());
  ~PreparedSpeechModel();
  PreparedSpeechModel(const PreparedSpeechModel&) = delete;
  PreparedSpeechModel& operator=(const PreparedSpeechModel&) = delete;

  // The loaded bundle, or the load's error (get() rethrows it).
  std::shared_future<aurelo::AsrModels> models;

 private:
  AureloModelRepository& repository_;
};

}  // namespace stenor
