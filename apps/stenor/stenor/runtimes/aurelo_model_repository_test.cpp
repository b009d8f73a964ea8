// The loaded-model cache on real Parakeet-shaped model folders: loads are
// counted (and held open when a test needs a load in flight) through the
// model loader's table of in-process models, which sees every preprocessor
// a load opens. Idle release runs on a FakeClock with blocking sleeps, so
// the timers wait until a test moves the time.
#include "stenor/runtimes/aurelo_model_repository.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coreml/ml_model.h"
#include "coreml/program_model.h"
#include "modelry/owned_parakeet_models.h"
#include "stenor/foundation/spike_error.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"

namespace stenor {

// Reaches the repository's private expiry, which a timer calls.
class AureloModelRepositoryTestPeer {
 public:
  // Read under mu_ because timers and other callers raise generation_ from their own threads. The
  // value is a snapshot: any later use or release request makes it stale, which the expiry test
  // relies on.
  static std::int64_t generation(AureloModelRepository& repository) {
    std::lock_guard lock(repository.mu_);
    return repository.generation_;
  }
  // Called without holding mu_, since expire() locks that non-recursive mutex itself.
  static void expire(AureloModelRepository& repository, std::int64_t generation) {
    repository.expire(generation);
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Peer = AureloModelRepositoryTestPeer;
using Memory = DictationPreferences::Memory;

// Waits (yielding) until `condition` holds; fails after a generous bound so
// a broken test ends instead of hanging.
bool eventually(const std::function<bool()>& condition) {
  // The bound runs on the real steady clock, so moving a FakeClock neither shortens nor extends
  // it.
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

// Counts the preprocessor loads of watched folders and can hold them until
// opened. Thread-safe.
class LoadCounter {
 public:
  // Loads still held are let go before the models are unregistered. The registered callbacks
  // capture this object, so they must be gone from the shared loader before it is.
  ~LoadCounter() {
    open();
    for (const auto& model : watched_) coreml::MLModelLoader::shared().unregisterModel(model);
  }

  // Every spelling a test passes must be watched: the loader's table is keyed
  // by the lexical path.
  void watch(const fs::path& folder) {
    // Only the preprocessor is registered, so one load of a folder counts once, however many other
    // models that load opens.
    const fs::path model = folder / "Preprocessor.mlmodelc";
    watched_.push_back(model);
    coreml::MLModelLoader::shared().registerModel(model, [this, model](const coreml::MLModelConfiguration& c) {
      {
        std::unique_lock lock(mu_);
        // Counted before the wait, so a test can see loads() reach 1 while the load is still held.
        // The wait releases mu_, which lets loads() and open() run meanwhile.
        ++loads_;
        changed_.wait(lock, [&] { return !held_; });
      }
      // The real model is opened after the lock is dropped, so callers get a genuine bundle and a
      // slow load does not block the counter.
      return coreml::loadProgramModel(model, c);
    });
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void open() {
    {
      // Changed under the mutex, so a load that has just checked held_ but is not yet waiting
      // cannot miss the wake-up.
      std::lock_guard lock(mu_);
      held_ = false;
    }
    changed_.notify_all();
  }
  int loads() const {
    std::lock_guard lock(mu_);
    return loads_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  int loads_ = 0;
  std::vector<fs::path> watched_;
};

class AureloModelRepositoryTest : public support::TempHomeTest {
 protected:
  // The repository already exists here, but its constructor starts no timer, so the clock is
  // switched before any sleep begins.
  AureloModelRepositoryTest() { clock.setBlockingSleeps(true); }

  // A Parakeet v3 folder, watched by the counter.
  fs::path modelFolder(const std::string& name, std::set<std::string> omit = {}) {
    auto options = support::ParakeetModelBuilder::v3();
    options.vocabularyJson = R"(["a", "b"])";
    options.omit = std::move(omit);
    const fs::path folder = tempHome.root() / "Models" / name;
    support::ParakeetModelBuilder::write(folder, options);
    counter.watch(folder);
    return folder;
  }

  static DictationPreferences policy(Memory memory, std::int64_t idleSeconds = 300) {
    DictationPreferences preferences;
    preferences.memory = memory;
    preferences.idleSeconds = idleSeconds;
    return preferences;
  }

  std::vector<std::string> keys(std::initializer_list<fs::path> folders) {
    std::vector<std::string> result;
    // Expected keys go through cacheKey() too, so a symbolic link in the temporary folder's own
    // path does not upset the comparison.
    for (const auto& folder : folders) result.push_back(AureloModelRepository::cacheKey(folder.string()));
    return result;
  }

  // Turns an expected error into its text. Work that does not throw yields "no error", so a
  // missing failure shows up as a mismatch; exceptions of other types pass through.
  static std::string failure(const std::function<void()>& work) {
    try {
      work();
    } catch (const foundation::Error& error) {
      return error.description();
    }
    return "no error";
  }

  // Declared before the repository, which must go first: its timers use the
  // clock, and the counter's models are unregistered only after its loads.
  LoadCounter counter;
  dispatch::FakeClock clock;
  AureloModelRepository repository{clock};
};

TEST_F(AureloModelRepositoryTest, ConcurrentRequestsForOneFolderShareOneLoad) {
  const fs::path folder = modelFolder("parakeet-v3");
  constexpr int kCallers = 8;
  counter.hold();
  std::vector<aurelo::AsrModels> results(kCallers);
  std::vector<std::thread> callers;
  // The vector has its final size before the threads start and each thread writes only its own
  // element, so the results need no lock.
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] { results[i] = repository.models(folder.string()); });
  // Every caller has counted itself, and so joined the one load, before it is let go.
  ASSERT_TRUE(eventually([&] { return repository.activeUsers() == kCallers && counter.loads() == 1; }));
  counter.open();
  for (auto& caller : callers) caller.join();

  EXPECT_EQ(counter.loads(), 1);
  EXPECT_EQ(repository.activeUsers(), kCallers);
  for (const auto& models : results) {
    ASSERT_NE(models.encoder, nullptr);
    // The same encoder pointer in all eight results shows that the callers received one bundle,
    // not equal copies from separate loads.
    EXPECT_EQ(models.encoder, results[0].encoder);
    EXPECT_EQ(models.version, aurelo::AsrModelVersion::v3);
  }
  EXPECT_EQ(repository.loadedKeys(), keys({folder}));
  for (int i = 0; i < kCallers; ++i) repository.endUse();
  EXPECT_EQ(repository.activeUsers(), 0);
}

TEST_F(AureloModelRepositoryTest, SpellingsOfOneFolderShareOneEntry) {
  // The spellings exercise the steps of cacheKey(): trimming the trailing slash, removing "." and
  // ".." lexically, then resolving links. "sub" does not exist, so "link/sub/.." depends on the
  // lexical step coming before the file system is asked.
  const fs::path folder = modelFolder("parakeet-v3");
  const fs::path link = tempHome.root() / "linked";
  fs::create_directory_symlink(folder, link);
  const fs::path linkedModels = tempHome.root() / "linked-models";
  fs::create_directory_symlink(folder.parent_path(), linkedModels);
  const std::string spellings[] = {
      folder.string() + "/",
      (folder / ".").string(),
      (folder / ".." / "parakeet-v3").string(),
      link.string(),
      (linkedModels / "parakeet-v3").string(),
      (link / "sub" / "..").string(),
  };
  repository.models(folder.string());
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    // Without this, a spelling that wrongly got its own key could load uncounted, and the check
    // for one load would still pass.
    counter.watch(spelling);
    EXPECT_EQ(AureloModelRepository::cacheKey(spelling), AureloModelRepository::cacheKey(folder.string()));
    repository.models(spelling);
    EXPECT_EQ(counter.loads(), 1);
  }
  EXPECT_EQ(repository.loadedKeys(), keys({folder}));
  EXPECT_EQ(AureloModelRepository::cacheKey(std::nullopt), "__default_v3_cache__");
}

TEST_F(AureloModelRepositoryTest, LoadingAnotherFolderLeavesOnlyThatOne) {
  const fs::path first = modelFolder("first");
  const fs::path second = modelFolder("second");
  const auto a = repository.models(first.string());
  const auto b = repository.models(second.string());
  EXPECT_NE(a.encoder, b.encoder);
  EXPECT_EQ(repository.loadedKeys(), keys({second}));
  repository.models(first.string());
  // First, second, then first again, because storing the second bundle cleared the first.
  // Replacing a bundle gives no use back, so three uses remain as well.
  EXPECT_EQ(counter.loads(), 3);
  EXPECT_EQ(repository.activeUsers(), 3);
}

TEST_F(AureloModelRepositoryTest, ReleasePolicyDropsTheBundleWithTheLastUse) {
  const fs::path folder = modelFolder("parakeet-v3");
  // Applied before any use ends, so the policy the repository starts with never gets to schedule
  // an idle timer.
  repository.apply(policy(Memory::release));
  repository.models(folder.string());
  repository.models(folder.string());
  // Goes from two uses to one, so scheduleRelease() returns before it looks at the policy. The
  // next endUse() reaches zero and clears the cache before returning, hence no waiting below.
  repository.endUse();
  EXPECT_EQ(repository.loadedKeys(), keys({folder}));
  repository.endUse();
  EXPECT_TRUE(repository.loadedKeys().empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(AureloModelRepositoryTest, WarmPolicyDropsTheBundleAfterTheIdleSeconds) {
  const fs::path folder = modelFolder("parakeet-v3");
  repository.models(folder.string());
  repository.endUse();
  // The sleep starts on a helper thread, so the test waits until the timer is asleep before it
  // moves the time. No policy was applied: the 300 seconds come from default-constructed
  // preferences.
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
  EXPECT_EQ(clock.sleeps(), std::vector<dispatch::Duration>{300s});
  clock.advance(299s);
  EXPECT_EQ(repository.loadedKeys(), keys({folder}));
  // 299 + 1 reaches the 300 seconds. The timer thread does the clearing, so the result has to be
  // awaited.
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return repository.loadedKeys().empty(); }));
}

TEST_F(AureloModelRepositoryTest, RequestWhileIdleReusesTheBundleAndStopsTheTimer) {
  const fs::path folder = modelFolder("parakeet-v3");
  repository.apply(policy(Memory::warm, 60));
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));  // nothing loaded yet: harmless
  repository.models(folder.string());
  repository.endUse();
  // sleeps() also keeps sleeps that have ended: one from apply(), one from endUse(). Checking the
  // waiters alone could mistake the first timer, not yet stopped, for the second.
  ASSERT_TRUE(eventually([&] { return clock.sleeps().size() == 2 && clock.waiters() == 1; }));

  // models() requests a stop, so the timer's sleepFor() returns false and expire() is not called.
  // Moving the time far past 60 seconds then has nothing to fire.
  repository.models(folder.string());
  EXPECT_TRUE(eventually([&] { return clock.waiters() == 0; }));
  clock.advance(3600s);
  EXPECT_EQ(repository.loadedKeys(), keys({folder}));
  EXPECT_EQ(counter.loads(), 1);

  repository.endUse();
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
  EXPECT_EQ(clock.sleeps().back(), 60s);
}

TEST_F(AureloModelRepositoryTest, ExpiryOfAnOlderGenerationOrWhileInUseDoesNothing) {
  const fs::path folder = modelFolder("parakeet-v3");
  repository.models(folder.string());
  repository.endUse();
  // From a fresh repository, models() makes the generation 1 and endUse() makes it 2, the timer's
  // number. apply() raises it to 3, so expire(2) returns at once.
  const std::int64_t timerGeneration = Peer::generation(repository);
  repository.apply(policy(Memory::warm));  // a newer release request
  Peer::expire(repository, timerGeneration);
  EXPECT_EQ(repository.loadedKeys(), keys({folder}));

  repository.models(folder.string());
  // The generation matches here, so only the active use keeps the bundle. The clock never moves in
  // this test, so the real timers stay asleep and cannot interfere.
  Peer::expire(repository, Peer::generation(repository));
  EXPECT_EQ(repository.loadedKeys(), keys({folder}));

  repository.endUse();
  Peer::expire(repository, Peer::generation(repository));
  EXPECT_TRUE(repository.loadedKeys().empty());
}

TEST_F(AureloModelRepositoryTest, InvalidationKeepsOnlyTheNamedFolder) {
  const fs::path folder = modelFolder("parakeet-v3");
  const fs::path other = modelFolder("other");
  struct Row {
    std::optional<std::string> except;
    bool kept;
  } rows[] = {
      {(folder / ".").string(), true},
      {other.string(), false},
      {std::nullopt, false},
  };
  // Round one loads and keeps the bundle, round two reuses it and then drops it, round three loads
  // again: two loads. The uses are never given back, as invalidate() drops bundles even while they
  // are in use.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.except.value_or("none"));
    repository.models(folder.string());
    repository.invalidate(row.except);
    EXPECT_EQ(repository.loadedKeys().size(), row.kept ? 1u : 0u);
  }
  EXPECT_EQ(counter.loads(), 2);
}

TEST_F(AureloModelRepositoryTest, LoadInFlightDuringInvalidationServesItsCallersButIsNotKept) {
  const fs::path folder = modelFolder("parakeet-v3");
  counter.hold();
  aurelo::AsrModels first, second;
  std::thread a([&] { first = repository.models(folder.string()); });
  std::thread b([&] { second = repository.models(folder.string()); });
  ASSERT_TRUE(eventually([&] { return repository.activeUsers() == 2 && counter.loads() == 1; }));
  // Even the excepted folder's load is not kept: it started under invalidation 0 and finishes
  // under 1. Both callers are already counted, and so joined to it, or the later one could start a
  // load that is kept.
  repository.invalidate(folder.string());
  counter.open();
  a.join();
  b.join();
  EXPECT_NE(first.encoder, nullptr);
  EXPECT_EQ(first.encoder, second.encoder);
  EXPECT_TRUE(repository.loadedKeys().empty());
  repository.models(folder.string());
  EXPECT_EQ(counter.loads(), 2);
}

TEST_F(AureloModelRepositoryTest, PolicyChangeWhileInUseReleasesNothingUntilTheUseEnds) {
  const fs::path folder = modelFolder("parakeet-v3");
  repository.models(folder.string());
  // The new policy is stored but scheduleRelease() stops at the active use; endUse() then applies
  // it.
  repository.apply(policy(Memory::release));
  EXPECT_EQ(repository.loadedKeys(), keys({folder}));
  repository.endUse();
  EXPECT_TRUE(repository.loadedKeys().empty());
}

TEST_F(AureloModelRepositoryTest, RequestsWithoutAFolderFailAndGiveTheirUseBack) {
  const std::optional<std::string> rows[] = {std::nullopt, std::string()};
  for (const auto& row : rows) {
    SCOPED_TRACE(row ? "empty" : "absent");
    EXPECT_EQ(failure([&] { repository.models(row); }),
              "socket failed: Select an installed speech model in Vantle Models.");
    EXPECT_EQ(repository.activeUsers(), 0);
  }
  // The count is clamped, so max(0, 0 - 1) leaves it at 0 and a later use still counts as 1.
  repository.endUse();  // no matching request
  EXPECT_EQ(repository.activeUsers(), 0);
}

TEST_F(AureloModelRepositoryTest, LoadFailureReachesEveryWaiterAndIsRetriedNextTime) {
  const fs::path folder = modelFolder("broken", {"Decoder.mlmodelc"});
  const std::string missing = "Local speech model is incomplete. Reinstall it in Models (missing Decoder).";
  counter.hold();
  std::string firstError, secondError;
  std::thread a([&] { firstError = failure([&] { repository.models(folder.string()); }); });
  std::thread b([&] { secondError = failure([&] { repository.models(folder.string()); }); });
  // The preprocessor is opened before the missing decoder is noticed, which is what lets a failing
  // load be counted and held.
  ASSERT_TRUE(eventually([&] { return repository.activeUsers() == 2 && counter.loads() == 1; }));
  counter.open();
  a.join();
  b.join();
  EXPECT_EQ(firstError, missing);
  EXPECT_EQ(secondError, missing);
  // The loading caller and the waiting one each give back their own use, 2 to 0. The failed entry
  // has also left loading_, so the next request starts a second load instead of getting the old
  // error.
  EXPECT_EQ(repository.activeUsers(), 0);
  EXPECT_TRUE(repository.loadedKeys().empty());

  EXPECT_EQ(failure([&] { repository.models(folder.string()); }), missing);
  EXPECT_EQ(counter.loads(), 2);
}

TEST_F(AureloModelRepositoryTest, PreparedModelGivesItsUseBackWhenFreedDuringTheLoad) {
  const fs::path folder = modelFolder("parakeet-v3");
  counter.hold();
  {
    PreparedSpeechModel prepared(folder.string(), policy(Memory::release), repository);
    ASSERT_TRUE(eventually([&] { return counter.loads() == 1; }));
  }  // freed while the load is held: must not wait for it
  // The destructor moved the unfinished future to a helper thread, which waits in its place. The
  // use stays counted until the load succeeds and that helper calls endUse().
  EXPECT_EQ(repository.activeUsers(), 1);
  counter.open();
  EXPECT_TRUE(eventually([&] { return repository.activeUsers() == 0 && repository.loadedKeys().empty(); }));
}

TEST_F(AureloModelRepositoryTest, PreparedModelHandsOverTheBundleAndItsUse) {
  const fs::path folder = modelFolder("parakeet-v3");
  {
    PreparedSpeechModel prepared(folder.string(), policy(Memory::release), repository);
    EXPECT_NE(prepared.models.get().encoder, nullptr);
    EXPECT_EQ(repository.activeUsers(), 1);
  }
  // The future was ready when the handle was freed, so endUse() ran on this thread and the result
  // can be checked without waiting.
  EXPECT_EQ(repository.activeUsers(), 0);
  EXPECT_TRUE(repository.loadedKeys().empty());
}

TEST_F(AureloModelRepositoryTest, FailedPreparedModelGivesNothingBackWhenFreed) {
  const fs::path good = modelFolder("parakeet-v3");
  const fs::path broken = tempHome.root() / "Models" / "empty";
  fs::create_directories(broken);
  // This use makes a surplus give-back visible: the count would drop from 1 to 0, whereas with no
  // other holder the clamp at 0 would hide it.
  repository.models(good.string());  // another holder
  {
    PreparedSpeechModel prepared(broken.string(), policy(Memory::warm), repository);
    EXPECT_EQ(failure([&] { prepared.models.get(); }),
              "Local speech model is incomplete or unsupported. Reinstall it in Models.");
  }
  // The failed load raised the count to 2 and returned it to 1 by itself; freeing the handle sees
  // the error and skips endUse().
  EXPECT_EQ(repository.activeUsers(), 1);
}

}  // namespace
}  // namespace stenor
