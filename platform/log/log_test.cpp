/*
 * Checks how the system sink is chosen, how types map to journal priorities, and how Logger
 * reaches the process-wide sink. The Logger tests install their sinks through ScopedSink, so each
 * puts back what it found and no entry is sent to the journal.
 */
#include <thread>

#include <gtest/gtest.h>

#include "log/log_sink.h"
#include "log/logger.h"
#include "support/temp_home.h"

namespace oslog {
namespace {

TEST(LogSink, JournalOnlyWhenItsSocketExists) {
  support::TempHome home;
  const auto socketPath = home.root() / "journal.socket";
  EXPECT_NE(dynamic_cast<NullSink*>(makeSystemSink(socketPath).get()), nullptr);

  // An empty plain file is enough, because makeSystemSink asks only whether the path exists.
  support::writeText(socketPath, "");
  EXPECT_NE(dynamic_cast<JournalSink*>(makeSystemSink(socketPath).get()), nullptr);

  // A path through a plain file fails with ENOTDIR: still no journal.
  EXPECT_NE(dynamic_cast<NullSink*>(makeSystemSink(socketPath / "socket").get()), nullptr);
}

TEST(LogSink, JournalPriorities) {
  const struct {
    LogType type;
    int priority;
  } rows[] = {{LogType::debug, 7}, {LogType::info, 6}, {LogType::defaultType, 5},
              {LogType::error, 3}, {LogType::fault, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.type));
    EXPECT_EQ(journalPriority(row.type), row.priority);
  }
}

TEST(Logger, WritesThroughTheSinkCurrentAtEachCall) {
  // Built before either sink is installed, so the entries can arrive only if log() looks the sink
  // up at each call.
  const Logger logger("com.example", "Widget");
  auto first = std::make_shared<CaptureSink>();
  {
    ScopedSink scoped(first);
    // The line break and the "%s" must come back unchanged, as text and not as a format.
    logger.log(LogType::error, "one\ntwo %s");
  }
  auto second = std::make_shared<CaptureSink>();
  ScopedSink scoped(second);
  logger.log(LogType::info, "three");

  // Still one entry: "three" went to the second sink alone. The assertion also guards the index
  // below.
  ASSERT_EQ(first->entries().size(), 1u);
  const LogEntry entry = first->entries()[0];
  EXPECT_EQ(entry.subsystem, "com.example");
  EXPECT_EQ(entry.category, "Widget");
  EXPECT_EQ(entry.type, LogType::error);
  EXPECT_EQ(entry.message, "one\ntwo %s");
  ASSERT_EQ(second->entries().size(), 1u);
  EXPECT_EQ(second->entries()[0].message, "three");
}

TEST(Logger, AsksTheSinkWhichTypesAreEnabled) {
  ScopedSink scoped(std::make_shared<CaptureSink>(std::set<LogType>{LogType::error}));
  const Logger logger("s", "c");
  EXPECT_TRUE(logger.isEnabled(LogType::error));
  EXPECT_FALSE(logger.isEnabled(LogType::debug));
}

TEST(Logger, ScopedSinkRestoresThePreviousSink) {
  auto outer = std::make_shared<CaptureSink>();
  ScopedSink outerScope(outer);
  { ScopedSink inner(std::make_shared<NullSink>()); }
  // The inner scope has already ended, so the same pointer must be current again.
  EXPECT_EQ(currentSink(), outer);
}

TEST(Logger, ConcurrentWritersLoseNoEntry) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scoped(sink);
  const Logger logger("s", "c");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) logger.log(LogType::info, "x");
    });
  // Joined before counting, so all 4 × 250 = 1000 writes have returned.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sink->entries().size(), 1000u);
}

}  // namespace
}  // namespace oslog
