/*
 * Drives the guard with made-up times against a test runtime, so hours of recording pass in a few
 * calls. The fixture gives the guard a temporary status directory, which holds both the preference
 * it loads and the event log it writes, and collects the command words it sends. The tests then
 * compare the runtime's captureWarning, those words and the logged stages.
 */
#include "stenor/dictation/capture_length_guard.h"

#include <gtest/gtest.h>

#include <sstream>

#include "stenor/dictation/agent_test_support.h"

namespace stenor {
namespace {

using testing_support::AgentRuntimeTest;
using std::chrono::seconds;

class CaptureLengthGuardTest : public AgentRuntimeTest {
 protected:
  fs::path statusDir() const { return tempHome.root() / "status"; }
  // Writes to the directory the guard loads from; the guard sees the value when it first checks a
  // new recording.
  void preferLimit(std::int64_t limit) {
    DictationPreferences preferences;
    preferences.maxRecordingSeconds = limit;
    preferences.persist(statusDir());
  }
  // The stages the guard wrote to the status log, in order.
  std::vector<std::string> limitStages() {
    std::vector<std::string> stages;
    // No log file yet means no stage was written.
    if (!fs::exists(statusDir() / "events.jsonl")) return stages;
    std::istringstream lines(support::readText(statusDir() / "events.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const std::string stage = *foundation::parseJSON(line).member("stage")->asString();
      // Keeps only the guard's own stages, whatever else the log holds.
      if (stage.starts_with("capture-limit")) stages.push_back(stage);
    }
    return stages;
  }
  // The closure names `words`, which is declared after the guard; that works because it runs only
  // from check(), once the fixture is complete.
  CaptureLengthGuard guard{statusDir(), [this](const std::string& word) { words.push_back(word); }};
  std::vector<std::string> words;
};

TEST_F(CaptureLengthGuardTest, AFiveMinuteDictationIsWarnedOnceThenStoppedOnce) {
  preferLimit(300);
  AgentRuntimeState& s = makeState();
  s.startDictation(request());
  const auto t0 = *s.startedAt;
  // One second short of the warning point, 300 - min(150, 30) = 270.
  guard.check(s, t0 + seconds(269));
  EXPECT_EQ(s.captureWarning, std::nullopt);
  guard.check(s, t0 + seconds(270));
  EXPECT_EQ(s.captureWarning, "Recording stops in 30 seconds at the 5-minute limit.");
  // 285.9 seconds count as 285, which would leave 15; the text still says 30 because warned_ keeps
  // it from being written again.
  guard.check(s, t0 + std::chrono::milliseconds(285'900));
  EXPECT_EQ(s.captureWarning, "Recording stops in 30 seconds at the 5-minute limit.") << "warned once";
  EXPECT_TRUE(words.empty());
  guard.check(s, t0 + seconds(300));
  EXPECT_EQ(s.captureWarning,
            "Recording reached the 5-minute limit and stopped. Everything you said is being transcribed.");
  // Past the limit a second time: stopped_ returns early, so `words` holds one stop.
  guard.check(s, t0 + seconds(301));
  EXPECT_EQ(words, std::vector<std::string>{"__stop"});
  EXPECT_EQ(limitStages(), (std::vector<std::string>{"capture-limit-warning", "capture-limit-reached"}));

  // The warning stays while the recording is processed, and goes with it.
  s.stopDictation();
  guard.check(s, t0 + seconds(302));
  EXPECT_TRUE(s.captureWarning.has_value());
  s.cancelCapture();
  // Reset after the cancel, so that the count below starts just before the guard clears the
  // warning.
  stateChanges = 0;
  guard.check(s, t0 + seconds(303));
  EXPECT_EQ(s.captureWarning, std::nullopt);
  drain();
  EXPECT_EQ(stateChanges, 1) << "the bar hears that the warning went";
}

TEST_F(CaptureLengthGuardTest, AMeetingStopsAtFourHoursWhateverThePreferenceSays) {
  preferLimit(300);
  AgentRuntimeState& s = makeState();
  // The meeting is set up by hand with the four fields check() reads; no capture is started.
  s.setCaptureState("recording");
  s.sessionId = "meeting-1";
  s.sessionKind = "meeting";
  s.startedAt = clock.wallNow();
  // The warning point is 14400 - 30 = 14370, so this is the last quiet second.
  guard.check(s, *s.startedAt + seconds(14369));
  EXPECT_EQ(s.captureWarning, std::nullopt);
  EXPECT_EQ(guard.limit(), 14400);
  guard.check(s, *s.startedAt + seconds(14370));
  EXPECT_EQ(s.captureWarning, "Recording stops in 30 seconds at the 4-hour limit.");
  guard.check(s, *s.startedAt + seconds(14400));
  EXPECT_EQ(s.captureWarning,
            "Recording reached the 4-hour limit and stopped. Everything you said is being transcribed.");
  EXPECT_EQ(words, std::vector<std::string>{"__stop"});
}

TEST_F(CaptureLengthGuardTest, AChangedPreferenceAppliesFromTheNextRecording) {
  preferLimit(600);
  AgentRuntimeState& s = makeState();
  s.startDictation(request());
  // This first check ties the guard to the session and loads 600. Without it the limit would be
  // loaded after the change below, as 300.
  guard.check(s, *s.startedAt);
  preferLimit(300);
  // At the new preference's limit, but well before 570, where a limit of 600 gives its warning.
  guard.check(s, *s.startedAt + seconds(300));
  EXPECT_TRUE(words.empty()) << "the running recording keeps its limit";
  EXPECT_EQ(guard.limit(), 600);
  s.cancelCapture();
  // The new recording has another session id, which makes the guard load the preference again.
  s.startDictation(request());
  guard.check(s, *s.startedAt + seconds(300));
  EXPECT_EQ(guard.limit(), 300);
  EXPECT_EQ(words, std::vector<std::string>{"__stop"});
}

TEST_F(CaptureLengthGuardTest, NothingIsCountedWithoutARecordingOrBeforeItsStart) {
  AgentRuntimeState& s = makeState();
  // With no recording check() returns before it looks at the time, so even a huge one adopts no
  // session.
  guard.check(s, clock.wallNow() + seconds(100000));
  EXPECT_EQ(guard.sessionId(), std::nullopt);
  s.startDictation(request());
  guard.check(s, *s.startedAt - seconds(5));  // a clock set back reads as no time passed
  EXPECT_EQ(s.captureWarning, std::nullopt);
  // The session is taken up all the same, with its elapsed time held at 0.
  EXPECT_EQ(guard.sessionId(), s.sessionId);
  EXPECT_TRUE(words.empty());
}

TEST(CaptureLengthGuard, LimitsAreNamedInWholeHoursElseWholeMinutes) {
  struct Row {
    std::int64_t seconds;
    const char* name;
  };
  // The last two rows are the uneven ones: 90 / 60 is cut to 1, and 5400 leaves 1800 over a whole
  // hour.
  for (const Row& row : std::vector<Row>{{300, "5-minute"}, {1800, "30-minute"}, {3600, "1-hour"},
                                         {14400, "4-hour"}, {90, "1-minute"}, {5400, "90-minute"}}) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(CaptureLengthGuard::describe(row.seconds), row.name);
  }
}

}  // namespace
}  // namespace stenor
