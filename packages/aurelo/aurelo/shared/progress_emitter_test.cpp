/*
 * Checks what a reader sees of a session: the order of values, the ending, and how one session is
 * kept apart from the next. Some tests read only after the session is over, which relies on
 * buffering; one reads while another thread produces. The rest poll with tryReceive, where an
 * empty optional means that nothing is waiting.
 */
#include "aurelo/shared/progress_emitter.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace aurelo {
namespace {

struct Reading {
  std::vector<double> values;
  std::string error;  // the failure's text, empty after a normal end
};

// Reads the stream to its end on a thread of its own.
Reading readOnThread(std::shared_ptr<ProgressEmitter::Stream> stream) {
  Reading reading;
  std::thread reader([&] {
    try {
      while (auto value = stream->receive()) reading.values.push_back(*value);
    } catch (const std::exception& e) {
      reading.error = e.what();
    }
  });
  // The thread writes into the local result by reference, so it must be joined before the result
  // is returned.
  reader.join();
  return reading;
}

// Clamping limits the range but not the direction: 1.7 arrives as 1.0 and -0.2 as 0.0 after it. A
// failed run delivers its earlier values and then the error, with no closing 1.0.
TEST(ProgressEmitter, SequencesSeenByAReaderThread) {
  const struct {
    const char* name;
    std::vector<double> reports;
    bool fail;
    std::vector<double> expected;
  } rows[] = {
      {"finished", {0.25, 0.5}, false, {0.0, 0.25, 0.5, 1.0}},
      {"clamped", {1.7, -0.2}, false, {0.0, 1.0, 0.0, 1.0}},
      {"failed", {0.4}, true, {0.0, 0.4}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProgressEmitter emitter;
    auto stream = emitter.ensureSession();
    for (double progress : row.reports) emitter.report(progress);
    if (row.fail) emitter.failSession(std::make_exception_ptr(std::runtime_error("decoder failed")));
    else emitter.finishSession();
    // Reading begins after the session has ended, so the values must outlive the emitter's own
    // hold on the stream.
    const Reading reading = readOnThread(stream);
    EXPECT_EQ(reading.values, row.expected);
    EXPECT_EQ(reading.error, row.fail ? "decoder failed" : "");
    EXPECT_FALSE(emitter.isActive());
  }
}

TEST(ProgressEmitter, ReaderFollowsAProducerOnAnotherThread) {
  ProgressEmitter emitter;
  auto stream = emitter.ensureSession();
  std::vector<double> seen;
  std::thread reader([&] {
    while (auto value = stream->receive()) seen.push_back(*value);
  });
  std::thread producer([&] {
    for (int i = 1; i < 100; ++i) emitter.report(i / 100.0);
    emitter.finishSession();
  });
  producer.join();
  reader.join();
  // 101 values: 0.0 from ensureSession, 99 reports and 1.0 from finishSession, which puts i / 100
  // at index i.
  ASSERT_EQ(seen.size(), 101u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_DOUBLE_EQ(seen[i], i / 100.0);
}

// An early report is dropped, not queued: the later stream holds its 0.0 and nothing else.
TEST(ProgressEmitter, ReportBeforeAnySessionSendsNothing) {
  ProgressEmitter emitter;
  emitter.report(0.5);
  auto stream = emitter.ensureSession();
  EXPECT_EQ(stream->tryReceive(), 0.0);
  EXPECT_EQ(stream->tryReceive(), std::nullopt);
}

TEST(ProgressEmitter, EnsureSessionKeepsTheStreamUntilItEnds) {
  ProgressEmitter emitter;
  auto first = emitter.ensureSession();
  EXPECT_EQ(emitter.startSession(), first);
  emitter.finishSession();
  auto second = emitter.ensureSession();
  // The first stream is still held here, so the second cannot reuse its address and the comparison
  // is meaningful.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->tryReceive(), 0.0);
}

// A repeated finish must not add a second 1.0.
TEST(ProgressEmitter, SecondFinishDoesNothing) {
  ProgressEmitter emitter;
  auto stream = emitter.ensureSession();
  emitter.finishSession();
  emitter.finishSession();
  EXPECT_EQ(readOnThread(stream).values, (std::vector<double>{0.0, 1.0}));
}

// A failure with no session running must not leak into the next one, which still ends normally.
TEST(ProgressEmitter, FailOnAnInactiveEmitterStillClearsItsStream) {
  ProgressEmitter emitter;
  emitter.failSession(std::make_exception_ptr(std::runtime_error("nothing running")));
  EXPECT_FALSE(emitter.isActive());
  auto stream = emitter.ensureSession();
  emitter.finishSession();
  EXPECT_EQ(readOnThread(stream).values, (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitter, AReaderThatStopsNeverBlocksTheProducer) {
  ProgressEmitter emitter;
  auto stream = emitter.ensureSession();
  // Nothing is received during these sends, so a bounded, blocking buffer would hang this single
  // thread.
  for (int i = 0; i < 100000; ++i) emitter.report(0.5);
  emitter.finishSession();
  EXPECT_EQ(stream->tryReceive(), 0.0);
  // The stream counts as closed although most values are still unread.
  EXPECT_TRUE(stream->closed());
}

}  // namespace
}  // namespace aurelo
