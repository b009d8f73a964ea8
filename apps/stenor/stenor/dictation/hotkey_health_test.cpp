/*
 * Runs the hotkey health record, the last known good shortcut, the fallback rule and the agent
 * relaunch against real files in a temporary home. A monitor's start() reads what an earlier run
 * left in the status folder, so the tests play several runs by creating one monitor after another
 * on the same folder. Most checks parse the file again rather than ask the monitor, since the file
 * is what the next run gets to see. Two tests end a child process and let the parent read the
 * record it left, which works only while both use the same folder.
 */
#include "stenor/dictation/hotkey_health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "dispatch/clock.h"
#include "foundation/file_io.h"
#include "stenor/dictation/agent_relaunch.h"
#include "stenor/dictation/hotkey_last_good.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using foundation::SystemTime;
using namespace std::chrono_literals;

class HotkeyHealthTest : public support::TempHomeTest {
 protected:
  // Nothing here creates the folder: the first write has to do it, which
  // FirstRunWritesARecordWithoutGap relies on.
  fs::path statusDir() const { return tempHome.root() / "status"; }
  fs::path healthFile() const { return statusDir() / kHotkeyHealthFileName; }
  foundation::JSONValue healthDocument() const { return foundation::parseJSON(support::readText(healthFile())); }

  // Builds the record of an earlier run without touching the disk, for tests that hand it straight
  // to hotkeyGap(). The gap is measured from aliveAt, so that is the time callers choose;
  // startedAt just has to lie before it.
  HotkeyHealthRecord previous(SystemTime aliveAt, std::optional<std::string> exitReason = std::nullopt) const {
    HotkeyHealthRecord record;
    record.pid = 4242;
    record.startedAt = aliveAt - 1h;
    record.aliveAt = aliveAt;
    record.exitReason = std::move(exitReason);
    return record;
  }

  // Moves only through advance(), so a time read before a call and again after it is the same and
  // can be compared exactly.
  dispatch::FakeClock clock;
};

// With an empty folder there is nothing to measure from, so start() returns no gap, yet it must
// still write its own record at once. The absent optionals are left out of the file, not written
// as null, hence the counts of zero.
TEST_F(HotkeyHealthTest, FirstRunWritesARecordWithoutGap) {
  HotkeyHealthMonitor monitor;
  EXPECT_EQ(monitor.start(statusDir(), clock.wallNow(), std::nullopt), std::nullopt);
  const auto document = healthDocument();
  const auto& o = *document.asObject();
  EXPECT_EQ(o.count("lastGapSeconds"), 0u);
  EXPECT_EQ(o.count("lastGapReason"), 0u);
  EXPECT_EQ(o.count("exitReason"), 0u);
  EXPECT_EQ(*o.at("version").asInt(), 1);
  EXPECT_EQ(*o.at("pid").asInt(), ::getpid());
  EXPECT_EQ(*o.at("startedAt").asString(), foundation::iso8601(clock.wallNow()));
  EXPECT_EQ(*o.at("coveredPresses").asInt(), 0);
  // Pretty-printed and key-sorted.
  const std::string text = support::readText(healthFile());
  // The space before the colon is part of the expected pretty-printed form; compact output would
  // not contain this text.
  EXPECT_NE(text.find("\"aliveAt\" : "), std::string::npos);
  EXPECT_LT(text.find("\"aliveAt\""), text.find("\"version\""));
}

// Each row fixes the last heartbeat relative to the arming time. The message shows one decimal for
// the short gaps and whole seconds for the longer ones: 3.04 gives "3.0 s", 42.4 gives "42 s". The
// 10.5 row expects 11, where rounding halves to even would give 10. After a reboot the gap counts
// from the boot, so a heartbeat two hours old and a boot 90 seconds ago give 90. A heartbeat in
// the future is clamped to 0.
TEST_F(HotkeyHealthTest, GapTellsHowLongAndWhy) {
  const SystemTime armed = clock.wallNow();
  struct Row {
    const char* name;
    HotkeyHealthRecord previous;
    std::optional<SystemTime> bootedAt;
    HotkeyGap expected;
    std::string message;
  };
  const Row rows[] = {
      {"crash", previous(armed - 42400ms), std::nullopt,
       {42.4, "the previous agent stopped unexpectedly (crash or force quit)", false},
       "Dictation hotkey was not held for 42 s: the previous agent stopped unexpectedly (crash or force quit). "
       "Its keys reached the focused app meanwhile."},
      {"short gap, one decimal", previous(armed - 3040ms, "restart: update"), std::nullopt,
       {3.04, "restart: update", false},
       "Dictation hotkey was not held for 3.0 s: restart: update. Its keys reached the focused app meanwhile."},
      {"halves round away from zero", previous(armed - 10500ms), armed - 1h,
       {10.5, "the previous agent stopped unexpectedly (crash or force quit)", false},
       "Dictation hotkey was not held for 11 s: the previous agent stopped unexpectedly (crash or force quit). "
       "Its keys reached the focused app meanwhile."},
      {"after a reboot", previous(armed - 2h), armed - 90s, {90, "the previous agent stopped with the system", true},
       "Dictation hotkey held again after the system restarted (the previous agent stopped with the system)."},
      {"after a reboot with a reason", previous(armed - 2h, "quit from the menu"), armed - 90s,
       {90, "quit from the menu", true}, "Dictation hotkey held again after the system restarted (quit from the menu)."},
      {"clock went back", previous(armed + 5s), std::nullopt,
       {0, "the previous agent stopped unexpectedly (crash or force quit)", false},
       "Dictation hotkey was not held for 0.0 s: the previous agent stopped unexpectedly (crash or force quit). "
       "Its keys reached the focused app meanwhile."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto gap = hotkeyGap(row.previous, armed, row.bootedAt);
    ASSERT_TRUE(gap);
    // Seconds such as 42.4 have no exact binary form, so the comparison allows a tiny difference.
    EXPECT_NEAR(gap->seconds, row.expected.seconds, 1e-9);
    EXPECT_EQ(gap->reason, row.expected.reason);
    EXPECT_EQ(gap->afterRestart, row.expected.afterRestart);
    EXPECT_EQ(gap->message(), row.message);
  }
  // A known boot time alone makes no gap; a previous record is required.
  EXPECT_EQ(hotkeyGap(std::nullopt, armed, armed), std::nullopt);
}

// The system's SIGTERM, Ctrl+C in the agent's terminal and that terminal
// closing are orderly stops, each with its reason; any other signal is not.
const struct {
  int signal;
  const char* reason;
} kTerminations[] = {
    {SIGTERM, "terminated by the system (logout, update, or systemctl)"},
    {SIGINT, "stopped from its terminal (Ctrl+C)"},
    {SIGHUP, "its terminal closed"},
};

// Plays two runs for each signal. The first arms at 0 s and is terminated at 30 s, which also
// moves its heartbeat there; the second arms at 42 s. The gap is therefore 12 s, not the 42 s
// since the first run's start.
TEST_F(HotkeyHealthTest, TerminationBySignalIsTheNextRunsGapReason) {
  for (const auto& row : kTerminations) {
    SCOPED_TRACE(row.reason);
    HotkeyHealthMonitor first;
    first.start(statusDir(), clock.wallNow(), std::nullopt);
    clock.advance(30s);
    // Works on the file alone, so the first monitor's record in memory knows nothing of it and
    // must not write again afterwards, or the reason would be lost.
    recordTerminationInHotkeyHealth(statusDir(), row.signal, clock.wallNow());
    EXPECT_EQ(*healthDocument().member("exitReason")->asString(), row.reason);

    clock.advance(12s);
    HotkeyHealthMonitor second;
    const auto gap = second.start(statusDir(), clock.wallNow(), std::nullopt);
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->reason, row.reason);
    EXPECT_DOUBLE_EQ(gap->seconds, 12);
    EXPECT_EQ(gap->message(), "Dictation hotkey was not held for 12 s: " + std::string(row.reason) +
                                  ". Its keys reached the focused app meanwhile.");
    const auto document = healthDocument();
    // The new run has replaced the record: the old exit reason now lives on as lastGapReason, and
    // exitReason stays absent until this run ends.
    EXPECT_EQ(document.member("exitReason"), nullptr);
    EXPECT_EQ(*document.member("lastGapSeconds")->asInt(), 12);
    EXPECT_EQ(second.json(), foundation::JSONValue(foundation::JSONObject{
                                 {"startedAt", foundation::iso8601(clock.wallNow())},
                                 {"lastGapSeconds", 12.0},
                                 {"lastGapReason", row.reason},
                                 {"coveredPresses", 0}}));
  }
  // A signal that is no orderly stop leaves the record as it is.
  HotkeyHealthMonitor third;
  // Starting afresh clears the exit reason, so the check below can only find one if SIGQUIT had
  // added it.
  third.start(statusDir(), clock.wallNow(), std::nullopt);
  recordTerminationInHotkeyHealth(statusDir(), SIGQUIT, clock.wallNow());
  EXPECT_EQ(healthDocument().member("exitReason"), nullptr);
}

// The re-executed child of the death test finds its parent's folder here.
constexpr const char* kSignalTestDirectory = "VANTLE_TEST_HOTKEY_HEALTH_DIR";

// One signal a test: a death test's child re-runs its test from the start.
class HotkeyHealthSignal : public ::testing::TestWithParam<size_t> {};

// The threadsafe style runs the test binary again for the child, which repeats this body from the
// top and would get a temporary home of its own. The parent therefore passes its folder in the
// environment, and the child's record lands where the parent reads it after the exit.
TEST_P(HotkeyHealthSignal, ATerminatingSignalRecordsTheExitAndEndsTheProcess) {
  const auto& row = kTerminations[GetParam()];
  // GoogleTest restores its flags after each test, so this style does not carry over to the other
  // death test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  support::TempHome home;
  const char* inherited = std::getenv(kSignalTestDirectory);
  const fs::path dir = inherited ? fs::path(inherited) : home.root() / "status";
  // Must come before EXPECT_EXIT, which starts the child with the environment as it is then. In
  // the child the variable is already set and stays as it is.
  if (!inherited) home.setEnv(kSignalTestDirectory, dir.string());
  HotkeyHealthMonitor monitor;
  monitor.start(dir, std::chrono::system_clock::now(), std::nullopt);
  // The record is written on the signal hub's thread, so raise() can return before the process
  // ends. The endless pause() keeps the child from running off the end of the statement, which
  // would fail the test. KilledBySignal also proves that the hub ends the process by the signal's
  // default action and not by a normal exit.
  EXPECT_EXIT(
      {
        recordTerminationForHotkeyHealth(dir);
        std::raise(row.signal);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(row.signal), "");
  const auto record = readHotkeyHealthRecord(dir);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->exitReason, row.reason);
}

// The end of Range is exclusive, so the parameters are the indexes 0 to 2 of kTerminations, and a
// new row there gets its test without a change here.
INSTANTIATE_TEST_SUITE_P(OrderlyStops, HotkeyHealthSignal, ::testing::Range<size_t>(0, std::size(kTerminations)));

// The JSON is valid but lacks required keys such as the dates, so decoding fails and start() acts
// as on a first run. The termination record needs an existing record to update, so it must not
// create a folder or file of its own.
TEST_F(HotkeyHealthTest, UnreadableRecordCountsAsNoPreviousRun) {
  support::writeText(healthFile(), R"({"version": 1, "pid": 1})");
  HotkeyHealthMonitor monitor;
  EXPECT_EQ(monitor.start(statusDir(), clock.wallNow(), std::nullopt), std::nullopt);
  recordTerminationInHotkeyHealth(tempHome.root() / "nowhere", SIGTERM, clock.wallNow());
  EXPECT_FALSE(fs::exists(tempHome.root() / "nowhere"));
}

// Follows the write interval from the start at 0 s. The beat at 5 s changes the record in memory
// but not the file; the one at 10 s writes, as the full interval is enough. The exit at 11 s
// writes although only a second has passed.
TEST_F(HotkeyHealthTest, BeatWritesAtMostEveryTenSeconds) {
  HotkeyHealthMonitor monitor;
  monitor.beat(std::nullopt, clock.wallNow());  // no record yet: nothing
  EXPECT_FALSE(fs::exists(healthFile()));
  EXPECT_TRUE(monitor.json().isNull());

  monitor.start(statusDir(), clock.wallNow(), std::nullopt);
  const SystemTime started = clock.wallNow();
  DictationHotkeyHealth health;
  // The first number is the count of taps disabled by timeout, the second by user input; they
  // differ so that swapped fields would show.
  health.tap = {2, 3};
  health.leaks = 4;
  health.lastLeakAt = started + 1s;
  clock.advance(5s);
  monitor.beat(health, clock.wallNow());
  EXPECT_EQ(*healthDocument().member("aliveAt")->asString(), foundation::iso8601(started));
  EXPECT_EQ(*healthDocument().member("leaks")->asInt(), 0);
  EXPECT_EQ(monitor.record()->leaks, 4);

  clock.advance(5s);
  // A beat without health still stamps the heartbeat and keeps the counters copied at 5 s, which
  // now reach the file.
  monitor.beat(std::nullopt, clock.wallNow());
  const auto document = healthDocument();
  EXPECT_EQ(*document.member("aliveAt")->asString(), foundation::iso8601(started + 10s));
  EXPECT_EQ(*document.member("leaks")->asInt(), 4);
  EXPECT_EQ(*document.member("tapDisabledByTimeout")->asInt(), 2);
  EXPECT_EQ(*document.member("tapDisabledByUserInput")->asInt(), 3);
  EXPECT_EQ(*document.member("lastLeakAt")->asString(), foundation::iso8601(started + 1s));

  clock.advance(1s);
  monitor.addCoveredPresses(2);
  monitor.recordExit("quit from the menu", clock.wallNow());
  EXPECT_EQ(*healthDocument().member("exitReason")->asString(), "quit from the menu");
  EXPECT_EQ(*healthDocument().member("coveredPresses")->asInt(), 2);
}

// A regular file stands where the parent folder should be, so the status folder cannot be created
// and each write fails. The record in memory must still exist and take the exit reason.
TEST_F(HotkeyHealthTest, WriteFailuresLeaveTheMonitorWorking) {
  support::writeText(tempHome.root() / "plain", "x");
  HotkeyHealthMonitor monitor;
  EXPECT_EQ(monitor.start(tempHome.root() / "plain" / "status", clock.wallNow(), std::nullopt), std::nullopt);
  EXPECT_TRUE(monitor.record());
  monitor.recordExit("quit", clock.wallNow());
  EXPECT_EQ(monitor.record()->exitReason, "quit");
}

// The value is in seconds since the Unix epoch and stands between other lines, so the reader has
// to find it by its key. Text that is not a number and a missing file both give none.
TEST_F(HotkeyHealthTest, BootTimeComesFromProcStat) {
  support::writeText(tempHome.root() / "stat", "cpu  1 2 3\nbtime 1767168000\nprocesses 7\n");
  EXPECT_EQ(systemBootTime(tempHome.root() / "stat"), SystemTime(std::chrono::seconds(1767168000)));
  support::writeText(tempHome.root() / "bad", "cpu 1\nbtime x\n");
  EXPECT_EQ(systemBootTime(tempHome.root() / "bad"), std::nullopt);
  EXPECT_EQ(systemBootTime(tempHome.root() / "missing"), std::nullopt);
  // Reads the running system's own /proc/stat, so this part needs Linux with that file readable.
  const auto real = systemBootTime();
  ASSERT_TRUE(real);
  EXPECT_LT(*real, std::chrono::system_clock::now());
}

class HotkeyLastGoodTest : public support::TempHomeTest {
 protected:
  fs::path statusDir() const { return tempHome.root() / "status"; }
  fs::path file() const { return statusDir() / kHotkeyLastGoodFileName; }
  // A complete, valid shortcut: load() accepts it only with a known capture mode, a key code and
  // at least one recognised modifier.
  const NativeTriggerSettings settings{"hold", {"⌃⌥/", 44u, {"ctrl", "option"}}};
};

TEST_F(HotkeyLastGoodTest, SavesLoadsAndRemoves) {
  EXPECT_EQ(HotkeyLastKnownGood::load(statusDir()), std::nullopt);
  HotkeyLastKnownGood::save(settings, statusDir());
  EXPECT_EQ(HotkeyLastKnownGood::load(statusDir()), settings);
  EXPECT_NE(support::readText(file()).find("\"captureMode\" : \"hold\""), std::string::npos);
  HotkeyLastKnownGood::remove(statusDir());
  EXPECT_FALSE(fs::exists(file()));
  HotkeyLastKnownGood::remove(statusDir());  // a missing file is fine
  // Without a folder, save() does nothing and load() finds nothing; neither may throw.
  HotkeyLastKnownGood::save(settings, std::nullopt);
  EXPECT_EQ(HotkeyLastKnownGood::load(std::nullopt), std::nullopt);
}

// The stored text differs from what save() would write in layout and key order, though it decodes
// to equal settings. Finding it byte for byte the same shows that nothing was written. A changed
// capture mode must then go through.
TEST_F(HotkeyLastGoodTest, EqualSettingsLeaveTheFileUntouched) {
  const std::string stored =
      R"({"hotkey": {"keyCode": 44, "label": "⌃⌥/", "modifiers": ["ctrl", "option"]}, "captureMode": "hold", "version": 1})";
  support::writeText(file(), stored);
  HotkeyLastKnownGood::save(settings, statusDir());
  EXPECT_EQ(support::readText(file()), stored);
  HotkeyLastKnownGood::save({"toggle", settings.hotkey}, statusDir());
  EXPECT_EQ(HotkeyLastKnownGood::load(statusDir())->captureMode, "toggle");
}

// The first five documents are valid JSON that each break one requirement of load(), so a check
// that goes missing shows up under its row's name. The last does not parse at all.
TEST_F(HotkeyLastGoodTest, UnusableFilesAreNoFallback) {
  const std::pair<const char*, const char*> rows[] = {
      {"unknown modifiers", R"({"version": 1, "captureMode": "hold", "hotkey": {"label": "x", "keyCode": 1, "modifiers": ["fn"]}})"},
      {"no key code", R"({"version": 1, "captureMode": "hold", "hotkey": {"label": "x", "modifiers": ["cmd"]}})"},
      {"version 2", R"({"version": 2, "captureMode": "hold", "hotkey": {"label": "x", "keyCode": 1, "modifiers": ["cmd"]}})"},
      {"capture mode", R"({"version": 1, "captureMode": "push", "hotkey": {"label": "x", "keyCode": 1, "modifiers": ["cmd"]}})"},
      {"no hotkey", R"({"version": 1, "captureMode": "hold"})"},
      {"not JSON", "{"},
  };
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    support::writeText(file(), text);
    EXPECT_EQ(HotkeyLastKnownGood::load(statusDir()), std::nullopt);
  }
}

// The three shortcuts differ, so the result shows which source was chosen. An unset document
// yields no shortcut even with a good one stored, while an unreadable one falls back first to the
// current shortcut, then to the stored one. The last field of the result is true only in the row
// that restores the stored shortcut.
TEST(TriggerSettingsResolution, FollowsTheFallbackRule) {
  using K = TriggerSettingsResolution::Kind;
  const NativeTriggerSettings fromFile{"toggle", {"⌘K", 40u, {"cmd"}}};
  const NativeTriggerSettings current{"hold", {"⌘J", 38u, {"cmd"}}};
  const NativeTriggerSettings good{"hold", {"⌘L", 37u, {"cmd"}}};
  struct Row {
    const char* name;
    NativeTriggerSettingsLoad load;
    std::optional<NativeTriggerSettings> current, lastKnownGood;
    TriggerSettingsResolution expected;
  };
  const Row rows[] = {
      {"configured", NativeTriggerSettingsLoad::configured(fromFile), current, good, {K::apply, fromFile, false}},
      {"unset", NativeTriggerSettingsLoad::unset(), current, good, {K::apply, std::nullopt, false}},
      {"unreadable keeps", NativeTriggerSettingsLoad::unreadable(), current, good, {K::keep, std::nullopt, false}},
      {"unreadable restores", NativeTriggerSettingsLoad::unreadable(), std::nullopt, good, {K::apply, good, true}},
      {"unreadable, nothing", NativeTriggerSettingsLoad::unreadable(), std::nullopt, std::nullopt,
       {K::apply, std::nullopt, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resolveTriggerSettings(row.load, row.current, row.lastKnownGood), row.expected);
  }
}

TEST(AgentRelaunch, PlansTheSuccessor) {
  const std::map<std::string, std::string> env{{"HOME", "/home/u"}};
  // The first argument is the program's own name and is dropped, since the path is given
  // separately. The successor inherits the environment plus a variable with its wait time.
  const auto launch = successorLaunch(env, "/opt/vantle/bin/stenor", {"stenor", "serve", "--once"});
  ASSERT_TRUE(launch);
  EXPECT_EQ(*launch, (SuccessorLaunch{"/opt/vantle/bin/stenor",
                                      {"serve", "--once"},
                                      {{"HOME", "/home/u"}, {"VANTLE_STENOR_SUCCESSOR_WAIT_SECONDS", "15"}}}));
  // Under the agent's own service name no successor is planned. A different service name does not
  // count, and an empty argument list is accepted.
  EXPECT_EQ(successorLaunch({{"XPC_SERVICE_NAME", "io.quorb.vantle.stenor"}}, "/x", {"x"}), std::nullopt);
  EXPECT_TRUE(successorLaunch({{"XPC_SERVICE_NAME", "other"}}, "/x", {}));
  EXPECT_FALSE(currentCommandLine().empty());
}

TEST_F(HotkeyHealthTest, SelfRestartUnderTheServiceManagerExitsWith75) {
  HotkeyHealthMonitor monitor;
  monitor.start(statusDir(), clock.wallNow(), std::nullopt);
  // The exit happens in a child, so the parent's monitor never learns of it and the checks have to
  // read the files. They find them because a death test in the default fast style forks with this
  // test's folder already set.
  EXPECT_EXIT(relaunchVantleAgent("model update", {{"XPC_SERVICE_NAME", "io.quorb.vantle.stenor"}}, monitor),
              ::testing::ExitedWithCode(75), "");
  EXPECT_EQ(*healthDocument().member("exitReason")->asString(), "restart: model update");
  const auto event = foundation::parseJSON(support::readText(statusDir() / "current.json"));
  EXPECT_EQ(*event.member("stage")->asString(), "agent-restart");
  EXPECT_EQ(*event.member("message")->asString(), "Vantle restarted itself: model update.");
}

}  // namespace
}  // namespace stenor
