// The worker pool and the parallel loop over it: every chunk once, teams
// no larger than asked, several callers at once, nested jobs, failures
// carried back, and the thread-count rule.
#include "coreml/mil/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "coreml/mil/parallel.h"
#include "coreml/ml_test_helpers.h"

namespace coreml::mil {
namespace {

using namespace std::chrono_literals;

// Counts the threads inside a chunk at once and every thread seen.
class Occupancy {
 public:
  // The count and its peak change under one lock, so most_ is a number of threads that really were
  // inside together. Each enter needs its leave, or later peaks come out too high.
  void enter() {
    std::lock_guard lock(mutex_);
    most_ = std::max(most_, ++now_);
    seen_.insert(std::this_thread::get_id());
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --now_;
  }
  int most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  std::set<std::thread::id> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  int now_ = 0, most_ = 0;
  std::set<std::thread::id> seen_;
};

// One pool serves the teams of 1, 2 and 4 in turn, so workers from a smaller team are still there
// for the next. A team of 1 starts none, and a team of 4 needs 3 beside the caller. A spin of 0
// sends idle workers straight to sleep, which exercises the wake-up path, while kSpin exercises
// the polling one.
TEST(WorkerPool, RunsEveryChunkOnceWithinTheTeam) {
  for (auto spin : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(WorkerPool::kSpin)}) {
    SCOPED_TRACE(spin.count());
    WorkerPool pool(spin);
    for (int team : {1, 2, 4}) {
      SCOPED_TRACE(team);
      // One counter per chunk shows both a chunk that was skipped and one that ran twice, which a
      // single total could hide.
      std::vector<std::atomic<int>> runs(64);
      Occupancy occupancy;
      auto chunk = [&](int64_t k) {
        occupancy.enter();
        std::this_thread::sleep_for(200us);  // long enough for the team to gather
        runs[size_t(k)].fetch_add(1);
        occupancy.leave();
      };
      pool.run(int64_t(runs.size()), team, ChunkFunction(chunk));
      for (auto& r : runs) EXPECT_EQ(r.load(), 1);
      EXPECT_LE(occupancy.most(), team);
      EXPECT_LE(pool.workers(), 3) << "no more workers started than the largest team needs";
    }
  }
}

// Workers the system will not start leave a job to the workers there are,
// or to its caller alone, and the next job asks for them again.
TEST(WorkerPool, AJobRunsOnTheWorkersTheSystemGives) {
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    WorkerPool pool(WorkerPool::kSpin);
    testing::ThreadStartsFail failing(allowed);
    for (int job = 0; job < 2; ++job) {
      std::vector<std::atomic<int>> runs(64);
      Occupancy occupancy;
      auto chunk = [&](int64_t k) {
        occupancy.enter();
        std::this_thread::sleep_for(100us);
        runs[size_t(k)].fetch_add(1);
        occupancy.leave();
      };
      pool.run(int64_t(runs.size()), 4, ChunkFunction(chunk));
      for (auto& r : runs) EXPECT_EQ(r.load(), 1);
      EXPECT_LE(occupancy.seen().size(), size_t(allowed) + 1);
      EXPECT_EQ(pool.workers(), allowed);
      // startWorkers gives up at the first failure. With allowed = 1 the first job asks twice, one
      // success and one failure, and the second job asks once more for the missing worker, so the
      // counts are 2 and 3. With allowed = 0 they are 1 and 2.
      EXPECT_EQ(failing.asked(), allowed + job + 1) << "one failed start a job";
    }
  }
}

TEST(WorkerPool, WorkersJoinALongJob) {
  WorkerPool pool(WorkerPool::kSpin);
  Occupancy occupancy;
  auto chunk = [&](int64_t) {
    occupancy.enter();
    std::this_thread::sleep_for(1ms);
    occupancy.leave();
  };
  pool.run(200, 3, ChunkFunction(chunk));
  EXPECT_GE(occupancy.seen().size(), 2u) << "a job of 200 ms was left to its caller";
  // A job counts as shared when its helpers recorded processor time, so this also checks that a
  // worker's time reached the job.
  EXPECT_EQ(pool.sharedJobs(), 1);
}

// Callers on several threads at once, each job running nested jobs of its
// own from inside its chunks (those run on the chunk's thread).
TEST(WorkerPool, ServesSeveralCallersAndNestedJobs) {
  WorkerPool pool(WorkerPool::kSpin);
  std::vector<std::thread> callers;
  // Each caller adds to its own element and the sums are read after the joins, so no lock is
  // needed.
  std::vector<int64_t> sums(4, 0);
  for (size_t c = 0; c < sums.size(); ++c)
    callers.emplace_back([&, c] {
      std::vector<int64_t> parts(32, 0);
      auto outer = [&](int64_t k) {
        std::thread::id self = std::this_thread::get_id();
        bool sameThread = true;
        auto inner = [&](int64_t j) {
          sameThread = sameThread && std::this_thread::get_id() == self;
          parts[size_t(k)] += j;
        };
        // The team of 4 is ignored here: run sees that the thread is already inside a chunk and
        // loops on the spot. That is why sameThread and parts[k] can be plain variables.
        pool.run(10, 4, ChunkFunction(inner));
        // A total of -1000 in place of 45 makes the sum at the end miss, so a failure seen on a
        // worker is reported from the main thread.
        if (!sameThread) parts[size_t(k)] = -1000;
      };
      pool.run(int64_t(parts.size()), 3, ChunkFunction(outer));
      for (int64_t p : parts) sums[c] += p;
    });
  for (auto& t : callers) t.join();
  // The inner chunks add 0 to 9, which is 45, for each of the 32 outer chunks.
  for (int64_t s : sums) EXPECT_EQ(s, 32 * 45);
}

// The pool's own chunk functions must not throw, so the loop has to catch the exception and hand
// it to its caller. The 15 other chunks must still finish, since they use variables on this stack
// frame.
TEST(Parallel, AChunkThatThrowsFailsTheLoopAfterTheOthersEnd) {
  Parallel parallel(4);
  std::atomic<int> finished{0};
  try {
    parallel.forRange(16, 1, [&](int64_t first, int64_t) {
      if (first == 0) throw std::runtime_error("chunk failed");
      std::this_thread::sleep_for(100us);
      finished.fetch_add(1);
    });
    ADD_FAILURE() << "no failure came back";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chunk failed");
  }
  EXPECT_EQ(finished.load(), 15);
}

// The same chunks either way; on the calling thread no worker takes part.
TEST(Parallel, TheCallingThreadAloneRunsTheSameChunks) {
  auto chunksOf = [](Placement placement, std::set<std::thread::id>& threads) {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> chunks;
    Parallel(3, placement).forRange(1000, 10, [&](int64_t first, int64_t last) {
      std::this_thread::sleep_for(100us);
      // Chunks may end on several threads at once, and both containers are shared between them.
      std::lock_guard lock(mutex);
      chunks.emplace_back(first, last);
      threads.insert(std::this_thread::get_id());
    });
    // Chunks finish in any order, so they are sorted before the two placements are compared.
    std::sort(chunks.begin(), chunks.end());
    return chunks;
  };
  std::set<std::thread::id> team, alone;
  auto shared = chunksOf(Placement::team, team);
  EXPECT_EQ(chunksOf(Placement::callingThread, alone), shared);
  EXPECT_EQ(shared.size(), size_t(3 * Parallel::kChunksPerThread));
  EXPECT_EQ(alone, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(WorkerPool, SpinsAsOmpWaitPolicyAsks) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(WorkerPool::spinForPolicy(nullptr), nanoseconds(WorkerPool::kSpin));
  // The policy is matched without regard to case, and an unknown word falls back to kSpin just as
  // an unset variable does.
  EXPECT_EQ(WorkerPool::spinForPolicy("PASSIVE"), nanoseconds(0));
  EXPECT_EQ(WorkerPool::spinForPolicy("active"), nanoseconds(std::chrono::milliseconds(10)));
  EXPECT_EQ(WorkerPool::spinForPolicy("sometimes"), nanoseconds(WorkerPool::kSpin));
}

// The executor's own setting wins over the OpenMP one, and of a list such as 5,2 the first number
// counts. Zero, text and empty strings are passed over like missing settings. The default cap
// limits the 12 cores when nothing is set, but not an explicit 6.
TEST(ExecutorThreads, FollowsTheSettingsThenThePhysicalCores) {
  struct Row {
    const char* executor;
    const char* omp;
    int cores;
    int expected;
  } rows[] = {
      {"3", "6", 12, 3},        {nullptr, "6", 12, 6},   {nullptr, "5,2", 12, 5}, {nullptr, nullptr, 12, kDefaultThreadCap},
      {nullptr, nullptr, 4, 4}, {"0", nullptr, 6, 6},    {"x", "junk", 6, 6},     {"", "", 2, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.executor ? row.executor : "-") + " " + (row.omp ? row.omp : "-"));
    EXPECT_EQ(chooseThreadCount(row.executor, row.omp, row.cores), row.expected);
  }
  EXPECT_GE(physicalCoresOfAffinity(), 1);
  EXPECT_LE(physicalCoresOfAffinity(), int(std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace coreml::mil
