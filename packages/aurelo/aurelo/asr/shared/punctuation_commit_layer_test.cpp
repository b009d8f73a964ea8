/*
 * Drives a PunctuationCommitLayer with partials, end-of-utterance signals, manual commits and
 * resets, and checks how it divides text between committed and ghost. The layer's debounce runs on
 * a worker that sleeps on a FakeClock, so a test decides when time passes. The timer tests share
 * one order: feed text, wait until the clock shows the worker asleep, and only then advance the
 * clock. A timeout commit reaches the test through the update callback, where a promise hands it
 * over to the waiting test thread.
 */
#include "aurelo/asr/shared/punctuation_commit_layer.h"

#include <gtest/gtest.h>

#include "support/wait_until.h"

#include <chrono>
#include <future>
#include <limits>
#include <vector>

namespace aurelo {
namespace {

using namespace std::chrono_literals;

// One call to make on the layer. The text is passed on only for a partial; the other operations
// leave it empty.
struct Step {
  enum class Op { partial, eou, manual, reset } op;
  std::string text;
};

Step partial(std::string text) { return {Step::Op::partial, std::move(text)}; }
const Step kEOU{Step::Op::eou, {}};
const Step kManual{Step::Op::manual, {}};
const Step kReset{Step::Op::reset, {}};

// Blocking fake sleeps: a debounce timer never runs out unless a test advances the clock.
class CommitLayerTest : public ::testing::Test {
 protected:
  CommitLayerTest() { clock.setBlockingSleeps(true); }

  // Owned by the fixture, so it outlives the layer that a test body creates and whose worker
  // sleeps on it.
  dispatch::FakeClock clock;
};

// Each row runs its steps on a fresh layer and states the outcome after the last step. The clock
// stands still throughout, so no timeout can add an update of its own.
TEST_F(CommitLayerTest, ScriptedStreams) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::set<std::string> marks;
    std::string committed, ghost, total;
    // The reason carried by the last update, not by the last commit: "Yes. and" followed by "so
    // on" ends with no reason, although the first partial committed "Yes. ".
    std::optional<CommitReason> reason;
  };
  const std::set<std::string> marks{".", "?", "!", "。"};
  // Two spacing rules explain most of the expected strings. A commit at a mark keeps the white
  // space that follows the mark, and gets one space if there is none, so "3.5 litres" becomes "3.
  // " and "5 litres". Text that follows a committed part without trailing white space is joined by
  // one space, so "hello world" and "how are" give "hello world how are", while "Hi. " and "there"
  // give "Hi. there" with nothing added.
  const Row rows[] = {
      {"full stop at the end", {partial("Hello world.")}, marks, "Hello world. ", "", "Hello world. ",
       CommitReason::punctuation(".")},
      {"white space after the mark is kept", {partial("Hi.  there")}, marks, "Hi.  ", "there", "Hi.  there",
       CommitReason::punctuation(".")},
      {"line break after the mark is kept", {partial("Hi.\nthere")}, marks, "Hi.\n", "there", "Hi.\nthere",
       CommitReason::punctuation(".")},
      {"only the last mark counts", {partial("one. two? three")}, marks, "one. two? ", "three",
       "one. two? three", CommitReason::punctuation("?")},
      {"a mark inside a number still cuts", {partial("3.5 litres")}, marks, "3. ", "5 litres", "3. 5 litres",
       CommitReason::punctuation(".")},
      {"a mark of several bytes", {partial("你好。世界")}, marks, "你好。 ", "世界", "你好。 世界",
       CommitReason::punctuation("。")},
      {"a mark with a combining accent is another character", {partial("a.\u0301b")}, marks, "", "a.\u0301b",
       "a.\u0301b", std::nullopt},
      {"a shorter partial replaces the pending text", {partial("hello world"), partial("hello")}, marks, "",
       "hello", "hello", std::nullopt},
      {"a partial without marks keeps the committed text", {partial("Yes. and"), partial("so on")}, marks,
       "Yes. ", "so on", "Yes. so on", std::nullopt},
      {"empty text", {partial("")}, marks, "", "", "", std::nullopt},
      {"no marks configured", {partial("Hello world.")}, {}, "", "Hello world.", "Hello world.", std::nullopt},
      {"end of utterance commits", {partial("hello world"), kEOU}, marks, "hello world", "", "hello world",
       CommitReason::endOfUtterance()},
      {"a space joins after a committed utterance", {partial("hello world"), kEOU, partial("how are")}, marks,
       "hello world", "how are", "hello world how are", std::nullopt},
      {"the next utterance joins with one space",
       {partial("hello world"), kEOU, partial("how are"), kEOU}, marks, "hello world how are", "",
       "hello world how are", CommitReason::endOfUtterance()},
      {"a phrase ended by a mark joins a committed utterance with one space",
       {partial("hello world"), kEOU, partial("how are you.")}, marks, "hello world how are you. ", "",
       "hello world how are you. ", CommitReason::punctuation(".")},
      {"no extra space after committed white space", {partial("Hi. "), partial("there"), kManual}, marks,
       "Hi. there", "", "Hi. there", CommitReason::manualCommit()},
      {"end of utterance with nothing pending", {partial("Done."), kEOU}, marks, "Done. ", "", "Done. ",
       CommitReason::endOfUtterance()},
      {"commit on request with nothing at all", {kManual}, marks, "", "", "", CommitReason::manualCommit()},
      {"reset empties everything", {partial("One. two"), kReset}, marks, "", "", "", std::nullopt},
      {"text after a reset starts afresh", {partial("One. two"), kReset, partial("three")}, marks, "", "three",
       "three", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PunctuationCommitLayer layer(0.5, row.marks, true, clock);
    std::vector<CommitLayerUpdate> reported;
    // Collects what the callback receives, to be compared below with what the same calls returned.
    layer.setUpdateCallback([&](const CommitLayerUpdate& update) { reported.push_back(update); });
    std::vector<std::optional<CommitLayerUpdate>> returned;  // absent for a reset, which returns nothing
    for (const Step& step : row.steps) {
      switch (step.op) {
        case Step::Op::partial: returned.push_back(layer.processPartialText(step.text)); break;
        case Step::Op::eou: returned.push_back(layer.processEOU()); break;
        case Step::Op::manual: returned.push_back(layer.manualCommit()); break;
        case Step::Op::reset:
          layer.reset();
          // Keeps both lists in step: the callback reports a reset too, so index i must mean the
          // same step in each.
          returned.push_back(std::nullopt);
          break;
      }
    }
    // One update per step, no more and no fewer. This has to be an ASSERT, since the loop below
    // indexes reported by step and back() needs at least one element.
    ASSERT_EQ(reported.size(), row.steps.size());
    for (std::size_t i = 0; i < returned.size(); ++i) {
      if (!returned[i]) continue;
      EXPECT_EQ(reported[i].committedText, returned[i]->committedText);
      EXPECT_EQ(reported[i].totalText, returned[i]->totalText);
      EXPECT_EQ(reported[i].lastCommitReason, returned[i]->lastCommitReason);
    }
    const CommitLayerUpdate& last = reported.back();
    EXPECT_EQ(last.committedText, row.committed);
    EXPECT_EQ(last.ghostText, row.ghost);
    EXPECT_EQ(last.totalText, row.total);
    EXPECT_EQ(last.lastCommitReason, row.reason);
    // Exact equality holds because the fake clock has not moved since the update was made.
    EXPECT_EQ(last.timestamp, clock.wallNow());
    EXPECT_EQ(layer.committedText(), row.committed);
    EXPECT_EQ(layer.ghostText(), row.ghost);
  }
}

// The mark is part of a punctuation reason's identity, so "." and "?" differ. The table above
// relies on this when it tells which of several marks caused the commit.
TEST(CommitReasonTest, EqualityComparesTheMarkOnlyForPunctuation) {
  EXPECT_EQ(CommitReason::punctuation("."), CommitReason::punctuation("."));
  EXPECT_FALSE(CommitReason::punctuation(".") == CommitReason::punctuation("?"));
  EXPECT_FALSE(CommitReason::manualCommit() == CommitReason::endOfUtterance());
  EXPECT_EQ(CommitReason::debounceTimeout(), CommitReason::debounceTimeout());
}

// The first partial commits "Hello. " at the mark and leaves "good" pending; the second replaces
// that with "good morning", which the timeout then commits behind the existing space.
TEST_F(CommitLayerTest, TimeoutCommitsPendingText) {
  PunctuationCommitLayer layer(0.5, {"."}, true, clock);
  std::promise<CommitLayerUpdate> timedOut;
  layer.setUpdateCallback([&](const CommitLayerUpdate& update) {
    // Filters out the updates of the two partials. A promise accepts one value only, so a second
    // timeout commit would make set_value throw.
    if (update.lastCommitReason == CommitReason::debounceTimeout()) timedOut.set_value(update);
  });
  layer.processPartialText("Hello. good");
  layer.processPartialText("good morning");
  // The worker must be asleep before the clock moves. Otherwise its sleep could start from the
  // advanced time, and the get() below would wait without end.
  support::waitUntil([&] { return clock.waiters() == 1; });
  // Exactly one sleep, of 0.5 s: the partial that committed at a mark started no timer, although
  // it left "good" pending.
  EXPECT_EQ(clock.sleeps(), std::vector<dispatch::Duration>{500ms});
  clock.advance(500ms);
  const CommitLayerUpdate update = timedOut.get_future().get();
  EXPECT_EQ(update.committedText, "Hello. good morning");
  EXPECT_EQ(update.ghostText, "");
  EXPECT_EQ(update.totalText, "Hello. good morning");
  EXPECT_EQ(layer.ghostText(), "");
}

// In clock time, the first partial at 0 ms would expire at 500 ms. The second, at 400 ms, moves
// the deadline to 900 ms. At 800 ms nothing may be committed yet; at 900 ms the newer text is
// committed, once.
TEST_F(CommitLayerTest, NewPartialRestartsTheWaitAndTheOlderTimerCommitsNothing) {
  PunctuationCommitLayer layer(0.5, {"."}, true, clock);
  std::vector<std::string> timeoutCommits;
  std::promise<void> committed;
  layer.setUpdateCallback([&](const CommitLayerUpdate& update) {
    if (update.lastCommitReason == CommitReason::debounceTimeout()) {
      // Recorded before the promise is fulfilled, so the test thread sees the entry once get() has
      // returned and can read the vector without a lock.
      timeoutCommits.push_back(update.committedText);
      committed.set_value();
    }
  });
  layer.processPartialText("good");
  support::waitUntil([&] { return clock.waiters() == 1; });
  clock.advance(400ms);
  layer.processPartialText("good morning");
  // Both conditions are needed: two recorded sleeps show that the second timer has begun, and one
  // waiter shows that the first has been left.
  support::waitUntil([&] { return clock.sleeps().size() == 2 && clock.waiters() == 1; });
  clock.advance(400ms);  // past the first deadline, short of the second
  support::waitUntil([&] { return clock.waiters() == 1; });
  EXPECT_EQ(layer.ghostText(), "good morning");
  clock.advance(100ms);
  committed.get_future().get();
  EXPECT_EQ(timeoutCommits, std::vector<std::string>{"good morning"});
}

// In both rows a timer does start, and the wait for one waiter depends on that. The decision to
// commit nothing falls when the timer runs out, either because timeouts are switched off or
// because the pending text is empty.
TEST_F(CommitLayerTest, TimerDoesNothingWhenDisabledOrNothingIsPending) {
  struct Row {
    const char* name;
    bool commitOnTimeout;
    std::string firstPartial;
  };
  const Row rows[] = {{"commit on timeout off", false, "hello"}, {"nothing pending", true, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dispatch::FakeClock fake;
    fake.setBlockingSleeps(true);
    PunctuationCommitLayer layer(0.25, {"."}, row.commitOnTimeout, fake);
    int updates = 0;
    layer.setUpdateCallback([&](const CommitLayerUpdate&) { ++updates; });
    layer.processPartialText(row.firstPartial);
    support::waitUntil([&] { return fake.waiters() == 1; });
    // The full 0.25 s debounce, so the first timer really expires.
    fake.advance(250ms);
    // The worker sleeping again proves it has finished with the first timer.
    layer.processPartialText(row.firstPartial + "x");
    support::waitUntil([&] { return fake.sleeps().size() == 2 && fake.waiters() == 1; });
    // One update for each of the two partials; a timeout that reported anything would make it
    // three.
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(layer.committedText(), "");
    EXPECT_EQ(layer.ghostText(), row.firstPartial + "x");
  }
}

// "Hi. there" commits "Hi. " and must cancel the timer begun for "Hi" without starting one for
// "there". Had either timer survived, the ten seconds would have let it commit "there", and the
// committed text would read "Hi. there".
TEST_F(CommitLayerTest, PunctuationStopsTheTimerAndStartsNone) {
  PunctuationCommitLayer layer(0.5, {"."}, true, clock);
  layer.processPartialText("Hi");
  support::waitUntil([&] { return clock.waiters() == 1; });
  layer.processPartialText("Hi. there");
  support::waitUntil([&] { return clock.waiters() == 0; });
  clock.advance(10s);
  layer.processPartialText("next");  // the worker takes this timer only after leaving the last
  // Two sleeps in all, for "Hi" and for "next", which shows that the partial with the mark added
  // none.
  support::waitUntil([&] { return clock.sleeps().size() == 2 && clock.waiters() == 1; });
  EXPECT_EQ(layer.committedText(), "Hi. ");
  EXPECT_EQ(layer.ghostText(), "next");
}

// Timeouts too large for the clock's duration type, infinity included, are cut to about a hundred
// years instead of being converted as they stand.
TEST_F(CommitLayerTest, HugeTimeoutsWaitACenturyInsteadOfOverflowing) {
  const auto century = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(100 * 365.25 * 86400));
  for (double timeout : {1e300, std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(timeout);
    dispatch::FakeClock fake;
    fake.setBlockingSleeps(true);
    PunctuationCommitLayer layer(timeout, {"."}, true, fake);
    layer.processPartialText("pending");
    support::waitUntil([&] { return fake.waiters() == 1; });
    ASSERT_EQ(fake.sleeps().size(), 1u);
    // The tolerance is in clock ticks and leaves room for rounding between floating-point seconds
    // and whole ticks.
    EXPECT_NEAR(double(fake.sleeps()[0].count()), double(century.count()), 1e9);
    // About half the capped wait, so the worker must still be asleep. A wait that had overflowed
    // to a short or negative duration would have ended by now.
    fake.advance(std::chrono::hours(24 * 365 * 50));
    EXPECT_EQ(fake.waiters(), 1);
    // The worker sleeping again proves it has finished with the first timer.
    layer.processPartialText("pending still");
    support::waitUntil([&] { return fake.sleeps().size() == 2 && fake.waiters() == 1; });
    EXPECT_EQ(layer.committedText(), "");
  }
}

// Here each input is the whole transcript so far, not just the pending phrase. The layer takes off
// what it has already committed: after "hello world" is committed, "hello world how are" leaves
// only "how are" pending. Feeding an unchanged transcript after a manual commit therefore leaves
// nothing pending. The rows share one layer, so their order matters.
TEST_F(CommitLayerTest, WholeTranscriptsCommitOnlyTheirNewPart) {
  PunctuationCommitLayer layer(0.5, {"."}, true, clock);
  struct Row {
    Step step;
    std::string committed, ghost;
  };
  const Row rows[] = {
      {partial("hello world"), "", "hello world"},
      {kEOU, "hello world", ""},
      {partial("hello world how are"), "hello world", "how are"},
      {partial("hello world how are you. fine"), "hello world how are you. ", "fine"},
      {partial("hello world how are you. fine thanks"), "hello world how are you. ", "fine thanks"},
      {kManual, "hello world how are you. fine thanks", ""},
      {partial("hello world how are you. fine thanks"), "hello world how are you. fine thanks", ""},
      // A transcript that does not go on from the committed part is a new stream.
      {partial("next one"), "hello world how are you. fine thanks", "next one"},
      {partial("next one two."), "hello world how are you. fine thanks next one two. ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step.text);
    if (row.step.op == Step::Op::partial) layer.processTranscript(row.step.text);
    if (row.step.op == Step::Op::eou) layer.processEOU();
    if (row.step.op == Step::Op::manual) layer.manualCommit();
    EXPECT_EQ(layer.committedText(), row.committed);
    EXPECT_EQ(layer.ghostText(), row.ghost);
  }
}

// Text committed by the worker counts as committed for the next transcript as well. Once "good"
// has timed out, "good morning" leaves "morning" pending, and the total has "good" once.
TEST_F(CommitLayerTest, ATimeoutCommitOfATranscriptIsNotCommittedAgain) {
  PunctuationCommitLayer layer(0.5, {"."}, true, clock);
  std::promise<void> committed;
  layer.setUpdateCallback([&](const CommitLayerUpdate& update) {
    if (update.lastCommitReason == CommitReason::debounceTimeout()) committed.set_value();
  });
  layer.processTranscript("good");
  support::waitUntil([&] { return clock.waiters() == 1; });
  clock.advance(500ms);
  committed.get_future().get();
  const CommitLayerUpdate update = layer.processTranscript("good morning");
  EXPECT_EQ(update.committedText, "good");
  EXPECT_EQ(update.ghostText, "morning");
  EXPECT_EQ(update.totalText, "good morning");
}

TEST_F(CommitLayerTest, DestroyingTheLayerStopsASleepingTimer) {
  auto layer = std::make_unique<PunctuationCommitLayer>(30.0, std::set<std::string>{"."}, true, clock);
  layer->processPartialText("pending");
  support::waitUntil([&] { return clock.waiters() == 1; });
  // The clock is never advanced, so a destructor that waited for the 30 s to pass would hang here.
  layer.reset();
  // Checked without waiting: the sleep must already be over when the destructor returns.
  EXPECT_EQ(clock.waiters(), 0);
}

}  // namespace
}  // namespace aurelo
