/*
 * Checks the insertion sequence against a scripted desktop whose clock moves only inside wait(),
 * so the timing tests need no real time. Each test sets up a FakeEnvironment through Fixture, runs
 * one insert() and then looks at the result, the recorded calls and the clipboard. Reads, user
 * copies and late activations are events queued at a moment of fake time, and they fire while the
 * inserter polls. The remaining tests use PastePromise and PasteboardSnapshot directly on a memory
 * pasteboard, and one reads a promised item through a second X11 pasteboard.
 */
#include "stenor/dictation/text_inserter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "input/x11_pasteboard.h"

namespace stenor {
namespace {

using Items = std::vector<std::vector<PasteboardSnapshot::Representation>>;

// A scripted desktop: time moves only inside wait(); the target reads the
// clipboard (or the user copies) at set times after the keystroke.
class FakeEnvironment final : public InsertionEnvironment {
 public:
  input::MemoryPasteboard board;
  bool clipboardReachable = true;  // false: every copy is refused, as with no display
  std::map<std::int32_t, InsertionTarget> targets;
  bool trusted = true;
  bool secureInput = false;
  bool keystrokeWorks = true;
  std::optional<std::int32_t> frontmost;
  // None means that activate() is recorded but never brings the target forward.
  std::optional<double> frontAfterActivation;  // seconds until activate() takes effect
  // Offsets in seconds from the keystroke; an empty list is a target that never asks for the text.
  std::vector<double> readsAfterKeystroke;
  std::optional<double> userCopyAfterKeystroke;
  std::vector<std::string> calls;
  // Only differences from this starting value matter to the tests.
  double now = 500.0;
  // Stays empty when no keystroke was posted, which the activation test relies on.
  std::optional<double> keystrokeAt;

  input::Pasteboard& pasteboard() override {
    if (clipboardReachable) return board;
    return unreachable;
  }
  std::optional<InsertionTarget> target(std::int32_t pid) override {
    auto it = targets.find(pid);
    return it == targets.end() ? std::nullopt : std::optional(it->second);
  }
  bool isAccessibilityTrusted() override { return trusted; }
  std::optional<std::int32_t> frontmostProcessID() override { return frontmost; }
  void activate(std::int32_t pid) override {
    calls.push_back("activate");
    // Activation takes effect only during a later wait(), so the inserter has to poll to notice
    // it.
    if (frontAfterActivation) schedule(now + *frontAfterActivation, [this, pid] { frontmost = pid; });
  }
  double uptime() override { return now; }
  bool isSecureInputEnabled() override { return secureInput; }
  bool postPasteShortcut() override {
    // Recorded before the failure check, so a refused keystroke still counts as attempted.
    calls.push_back("keystroke");
    if (!keystrokeWorks) return false;
    keystrokeAt = now;
    // Each read goes through the board as a paste would, so a promised item's provider is asked
    // and counts the request.
    for (double after : readsAfterKeystroke)
      schedule(now + after, [this] { reads.push_back(board.request(input::kPlainTextType).value_or("<none>")); });
    if (userCopyAfterKeystroke)
      schedule(now + *userCopyAfterKeystroke, [this] { board.replaceFromOutside("the user's copy"); });
    return true;
  }
  void wait(double seconds) override {
    calls.push_back("wait");
    // Events due exactly at the end of the wait still run, since only later ones stop the loop.
    const double until = now + seconds;
    // Events run in time order, each seeing the clock at its own moment.
    for (;;) {
      auto next = std::min_element(events.begin(), events.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
      if (next == events.end() || next->first > until) break;
      // The maximum keeps the clock from running backwards if an event was due before the present
      // moment.
      now = std::max(now, next->first);
      // Copied out and erased before it runs: erasing invalidates the iterator, and an action that
      // scheduled another event could reallocate the vector.
      auto action = next->second;
      events.erase(next);
      action();
    }
    // The full wait always elapses, whether or not events ran, so polling loops reach their time
    // limits.
    now = until;
  }

  std::vector<std::string> reads;

 private:
  input::UnreachablePasteboard unreachable;
  void schedule(double at, std::function<void()> action) { events.emplace_back(at, std::move(action)); }
  std::vector<std::pair<double, std::function<void()>>> events;
};

constexpr std::int32_t kPid = 4242;
// Two items, the first with two types, so a restore that merged items or lost a type would show up
// in a comparison.
const Items kPrevious{{{"UTF8_STRING", "before"}, {"text/html", "<b>before</b>"}}, {{"image/png", "\x89PNG"}}};

struct Fixture {
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  Fixture() {
    // By default the target runs and is already in front, the desktop is trusted and the old
    // clipboard is filled. A test then changes only the condition it is about.
    env->targets[kPid] = {kPid, "Editor", std::nullopt};
    env->frontmost = kPid;
    std::vector<input::PasteboardItem> items;
    for (const auto& item : kPrevious) {
      input::PasteboardItem copy;
      for (const auto& r : item) copy.setData(r.type, r.data);
      items.push_back(std::move(copy));
    }
    env->board.clearContents();
    env->board.writeObjects(std::move(items));
  }
  // Uses the default Timing, on which the numbers in the tests below depend.
  InsertionResult insert(std::optional<std::int32_t> pid = kPid) { return TextInserter(env).insert("hello", pid); }
  // Reading also asks a promised item for its data, so this belongs after the insertion, when the
  // request count no longer matters.
  Items clipboard() { return env->board.readItems(); }
  bool called(const std::string& what) const {
    return std::find(env->calls.begin(), env->calls.end(), what) != env->calls.end();
  }
};

const Items kPlainHello{{{"UTF8_STRING", "hello"}}};

TEST(TextInserter, EveryObstacleLeavesTheTextOnTheClipboardWithItsReason) {
  struct Row {
    const char* name;
    std::function<void(FakeEnvironment&)> setup;
    std::optional<std::int32_t> pid;
    InsertionResult expected;
    bool keystroke;
  };
  // The last column tells whether the sequence got as far as typing. It is true for the final two
  // rows only, where the promise was already on the clipboard and had to be replaced by real text.
  const std::vector<Row> rows{
      {"no process id", [](FakeEnvironment&) {}, std::nullopt, InsertionResult::copiedNoTarget(), false},
      {"application has quit", [](FakeEnvironment& e) { e.targets.clear(); }, kPid, InsertionResult::copiedNoTarget(),
       false},
      {"not trusted", [](FakeEnvironment& e) { e.trusted = false; }, kPid,
       InsertionResult::copiedNeedsAccessibility(), false},
      {"never comes to the front",
       [](FakeEnvironment& e) {
         e.frontmost = 1;
         // Later than the 1.0 s activation limit, so the inserter gives up while process 1 is
         // still in front.
         e.frontAfterActivation = 1.5;
       },
       kPid, InsertionResult::copiedNoTarget(), false},
      {"secure input", [](FakeEnvironment& e) { e.secureInput = true; }, kPid,
       InsertionResult::copiedSecureInput("Editor"), false},
      {"keystroke cannot be posted", [](FakeEnvironment& e) { e.keystrokeWorks = false; }, kPid,
       InsertionResult::copiedNeedsAccessibility(), true},
      {"nobody reads the item", [](FakeEnvironment&) {}, kPid, InsertionResult::copiedNoTarget(), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.setup(*f.env);
    EXPECT_EQ(f.insert(row.pid), row.expected);
    // Real text, not the lazy item: no markers and nothing promised.
    EXPECT_EQ(f.clipboard(), kPlainHello);
    EXPECT_EQ(f.called("keystroke"), row.keystroke);
  }
}

// With no clipboard to take the text, no obstacle can say "copied".
TEST(TextInserter, WithoutAClipboardEveryEndingSaysNotCopied) {
  const struct {
    const char* name;
    std::function<void(FakeEnvironment&)> setup;
    std::optional<std::int32_t> pid;
  } rows[] = {
      {"no process id", [](FakeEnvironment&) {}, std::nullopt},
      {"not trusted", [](FakeEnvironment& e) { e.trusted = false; }, kPid},
      {"secure input", [](FakeEnvironment& e) { e.secureInput = true; }, kPid},
      {"a target in front", [](FakeEnvironment& e) { e.readsAfterKeystroke = {0.05}; }, kPid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.setup(*f.env);
    // Set after the row's own setup. The last row passes every check on the target, but the
    // promise cannot be written, so insert() ends before the keystroke and the planned read is
    // never queued.
    f.env->clipboardReachable = false;
    EXPECT_EQ(f.insert(row.pid), InsertionResult::notCopied());
    EXPECT_FALSE(f.called("keystroke")) << "nothing of ours is there to paste";
  }
}

TEST(TextInserter, AFrontmostTargetIsNeitherActivatedNorWaitedFor) {
  Fixture f;
  // Secure input ends the insertion right after the activation step, before a keystroke or its
  // polling could add calls. An empty list therefore speaks for activation alone.
  f.env->secureInput = true;
  EXPECT_EQ(f.insert(), InsertionResult::copiedSecureInput("Editor"));
  EXPECT_EQ(f.env->calls, std::vector<std::string>{});
}

TEST(TextInserter, WaitsForActivationAtMostTheActivationTime) {
  struct Row {
    double frontAfter;
    InsertionResult expected;
    double minimumWait;
    double maximumWait;
  };
  // Polling sees a change up to one step of 0.015 s late, hence the upper bounds; 1e-9 absorbs
  // rounding. In the second row 66 polls make 0.99 s, still under the limit, and the 67th ends the
  // wait at about 1.005 s.
  for (const Row& row : {Row{0.3, InsertionResult::pasted("Editor"), 0.3, 0.3 + 0.015 + 1e-9},
                         Row{5.0, InsertionResult::copiedNoTarget(), 1.0, 1.0 + 0.015 + 1e-9}}) {
    SCOPED_TRACE(row.frontAfter);
    Fixture f;
    f.env->frontmost = 1;
    f.env->frontAfterActivation = row.frontAfter;
    // Due at the moment of the keystroke, so it fires in the first wait after it. Without a
    // keystroke, as in the second row, it is never queued.
    f.env->readsAfterKeystroke = {0.0};
    const double start = f.env->now;
    EXPECT_EQ(f.insert(), row.expected);
    EXPECT_TRUE(f.called("activate"));
    // Without a keystroke the end of insert() stands in for it; the fallback copy takes no fake
    // time, so this is when the waiting stopped.
    const double front = f.env->keystrokeAt.value_or(f.env->now) - start;
    EXPECT_GE(front, row.minimumWait);
    EXPECT_LE(front, row.maximumWait);
  }
}

TEST(TextInserter, RestoresEveryItemASettleTimeAfterTheLastRead) {
  struct Row {
    std::vector<double> reads;
    double restoreAfterKeystroke;
  };
  // The restore is due 0.25 s after the last read: 0.1 + 0.25 = 0.35 and 0.3 + 0.25 = 0.55. In the
  // second row the read at 0.3 arrives before 0.35 and so postpones the restore.
  for (const Row& row : {Row{{0.1}, 0.35}, Row{{0.1, 0.3}, 0.55}}) {
    SCOPED_TRACE(row.restoreAfterKeystroke);
    Fixture f;
    f.env->readsAfterKeystroke = row.reads;
    EXPECT_EQ(f.insert(), InsertionResult::pasted("Editor"));
    EXPECT_EQ(f.env->reads, std::vector<std::string>(row.reads.size(), "hello"));
    EXPECT_EQ(f.clipboard(), kPrevious);
    // Nothing after the restore moves the clock, so its present value is the time of the restore.
    // Polls fall on multiples of 0.015 s, which puts it near 0.36 and 0.555.
    const double restoredAfter = f.env->now - *f.env->keystrokeAt;
    EXPECT_GE(restoredAfter, row.restoreAfterKeystroke - 1e-9);
    EXPECT_LE(restoredAfter, row.restoreAfterKeystroke + 0.015 + 1e-9);
  }
}

TEST(TextInserter, NeverOverwritesAClipboardSomeoneElseChanged) {
  struct Row {
    const char* name;
    std::vector<double> reads;
    InsertionResult expected;
  };
  for (const Row& row : {Row{"copied after the read", {0.1}, InsertionResult::pasted("Editor")},
                         Row{"copied while nobody read", {}, InsertionResult::copiedNoTarget()}}) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.env->readsAfterKeystroke = row.reads;
    // In the first row this lies between the read at 0.1 and the restore due at 0.35. In the
    // second it falls within the 1.2 s wait for a first request. Both ways the change count no
    // longer matches when the inserter compares it.
    f.env->userCopyAfterKeystroke = 0.2;
    EXPECT_EQ(f.insert(), row.expected);
    EXPECT_EQ(f.clipboard(), (Items{{{"UTF8_STRING", "the user's copy"}}}));
  }
}

TEST(TextInserter, AnEmptyClipboardIsEmptyAgainAfterThePaste) {
  Fixture f;
  // The snapshot then has no items, and restoring it only clears the board, removing the promised
  // text.
  f.env->board.clearContents();
  f.env->readsAfterKeystroke = {0.05};
  EXPECT_EQ(f.insert(), InsertionResult::pasted("Editor"));
  EXPECT_EQ(f.clipboard(), Items{});
}

TEST(TextInserter, TheLazyItemIsMarkedAndCountsEveryRequest) {
  input::MemoryPasteboard board;
  double clock = 7.0;
  auto promise = std::make_shared<PastePromise>("text", [&] { return clock; });
  const std::optional<long> written = promise->write(board);
  // Nothing touched the board in between, so the returned count must still be the current one.
  EXPECT_EQ(written, board.changeCount());
  // Reading the items makes the provider supply the text, which is the first request, stamped 7.0.
  EXPECT_EQ(board.readItems(), (Items{{{"UTF8_STRING", "text"},
                                       {PasteboardMarker::transient, ""},
                                       {PasteboardMarker::concealed, ""},
                                       {"x-kde-passwordManagerHint", "secret"}}}));
  clock = 9.5;
  // A different name for plain text still reaches the provider, and this second request moves the
  // stamp to 9.5.
  EXPECT_EQ(board.request("text/plain;charset=utf-8"), "text");
  EXPECT_EQ(promise->requests(), 2);  // the readItems above asked too
  EXPECT_EQ(promise->lastRequest(), 9.5);
}

// What a clipboard manager on the display sees of a dictated item: the text
// and each of the types that keep it out of its history.
TEST(TextInserterX11, AClipboardManagerSeesTheHistoryHintsOfADictatedItem) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
  // A selection named after this process leaves the user's real clipboard alone and keeps parallel
  // test runs apart.
  const std::string selection = "VANTLE_TEST_HINTS_" + std::to_string(::getpid());
  input::X11Pasteboard ours(std::nullopt, selection);
  auto promise = std::make_shared<PastePromise>("dictated words", [] { return 0.0; });
  promise->write(ours);
  // A separate pasteboard object has to fetch the item through the display; `ours` must stay alive
  // to answer it.
  input::X11Pasteboard manager(std::nullopt, selection);
  const auto items = manager.readItems();
  ASSERT_EQ(items.size(), 1u);
  std::map<std::string, std::string> seen;
  for (const auto& representation : items[0]) seen[representation.type] = representation.data;
  EXPECT_EQ(seen["UTF8_STRING"], "dictated words");
  EXPECT_EQ(seen["x-kde-passwordManagerHint"], "secret");
  // The markers carry empty data, so their presence is tested with count(); looking them up with
  // [] would give an empty string for a missing type too.
  EXPECT_TRUE(seen.count("org.nspasteboard.ConcealedType"));
  EXPECT_TRUE(seen.count("org.nspasteboard.TransientType"));
}

TEST(PasteboardSnapshot, CaptureSkipsTypesWithoutDataAndRestoreWritesAllItems) {
  input::MemoryPasteboard board;
  input::PasteboardItem empty, full;
  // With no provider the type is announced but has no data. It is this item's only type, so the
  // whole item must vanish from the snapshot, while the second item loses just its image type.
  empty.setDataProvider(nullptr, {"text/uri-list"});  // promised, but nobody provides
  full.setData("UTF8_STRING", "a");
  full.setDataProvider(nullptr, {"image/png"});
  full.setData("text/html", "<a>");
  std::vector<input::PasteboardItem> items;
  items.push_back(empty);
  items.push_back(full);
  board.clearContents();
  board.writeObjects(std::move(items));
  const auto snapshot = PasteboardSnapshot::capture(board);
  EXPECT_EQ(snapshot.items, (Items{{{"UTF8_STRING", "a"}, {"text/html", "<a>"}}}));
  // Replaces the content, so the comparison after the restore cannot succeed on leftovers.
  board.setString("other");
  const long before = board.changeCount();
  EXPECT_GT(snapshot.restore(board), before);
  EXPECT_EQ(PasteboardSnapshot::capture(board), snapshot);
  // The earlier restore raised the count to at least before + 1, so exceeding that shows that
  // restoring an empty snapshot counts as a change as well.
  EXPECT_GT(PasteboardSnapshot{}.restore(board), before + 1);
  EXPECT_EQ(board.readItems(), Items{});
}

}  // namespace
}  // namespace stenor
