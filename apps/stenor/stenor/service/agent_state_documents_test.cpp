// The agent-state document and the capture snapshot from a scripted runtime
// and scripted microphones: the derived state, the error chains, the idle
// defaults and the live-recognition and elapsed-time rules.
#include "stenor/service/agent_state_documents.h"

#include <gtest/gtest.h>

#include "stenor/service/contract_test_support.h"
#include "support/json_printing.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using contract_testing::ScriptedMicrophones;
using contract_testing::ScriptedRuntime;

// Joins a scripted runtime and scripted microphones to a status with both permissions granted, so
// the starting point is a ready agent with no error. Tests change the runtime's fields and then
// call state() or snapshot(), which build a new document each time.
class AgentStateDocumentsTest : public support::TempHomeTest {
 protected:
  AgentStateDocumentsTest() {
    // Lies in the temporary home, and is where preferMissingMicrophone() saves and the documents
    // look, so a saved preference takes effect in the next document.
    runtime.statusDirectory_ = tempHome.root() / "status";
    microphones = contract_testing::fallbackMicrophone();
  }
  // The stored microphone is gone, so the built-in one stands in with a warning.
  void preferMissingMicrophone() { microphone::saveAudioInputPreference("usb-mic", runtime.statusDirectory_); }
  // Asks the resolver for the text, so the tests don't repeat its wording. It dereferences the
  // optional: call it only after preferMissingMicrophone() has put the fallback in effect.
  std::string warning() {
    return *microphone::resolveAudioInput(runtime.statusDirectory_, microphones).snapshot().warning;
  }
  JSONValue state() { return jsonValue(status, runtime, microphones); }
  JSONValue snapshot() { return captureSnapshotValue(status, &runtime, microphones, now); }

  AgentStatus status = buildAgentStatus({.microphone = [] { return MicrophoneAuthorization::authorized; },
                                         .accessibilityTrusted = [] { return true; }});
  ScriptedRuntime runtime;
  ScriptedMicrophones microphones;
  // A fixed moment, handed to each snapshot, so elapsed times don't depend on when the test runs.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
};

TEST_F(AgentStateDocumentsTest, StateDocumentOfAnIdleAgent) {
  JSONValue doc = state();
  EXPECT_EQ(doc.asObject()->size(), 20u);
  EXPECT_EQ(*doc.member("state"), JSONValue("ready"));
  EXPECT_EQ(*doc.member("agentState"), JSONValue("ready"));
  EXPECT_EQ(*doc.member("agent"), JSONValue("Vantle Stenor"));
  EXPECT_EQ(*doc.member("hotkey"), JSONValue("needs-setup"));
  EXPECT_EQ(*doc.member("hotkeyHealth"), JSONValue(nullptr));
  EXPECT_EQ(*doc.member("capture"), JSONValue("ready"));
  EXPECT_EQ(*doc.member("insertion"), JSONValue("ready"));
  EXPECT_EQ(*doc.member("source"), JSONValue("local-bridge"));
  EXPECT_EQ(*doc.member("microphonePermission"), JSONValue("authorized"));
  // The exact counts here and in the next line have to change together with the method and
  // capability lists.
  EXPECT_EQ(doc.member("requiredNativeMethods")->asArray()->size(), 37u);
  EXPECT_EQ(doc.member("capabilities")->asArray()->size(), 19u);
  EXPECT_EQ(*doc.member("outcome"), JSONValue(nullptr));
  EXPECT_EQ(*doc.member("lastError"), JSONValue(nullptr));
  // The document is built inside the test process, so the identity carries this process's pid.
  EXPECT_EQ(*doc.member("identity")->member("pid"), JSONValue(static_cast<std::int64_t>(getpid())));
  EXPECT_EQ(doc.member("stateNotices")->kind(), JSONValue::Kind::array);
}

// Each row sets the capture state, the microphone and two error sources, then checks the state and
// the error together, because they follow different priorities. In "runtime error first" the
// warning still blocks the state, since "failed" is not a running capture, while lastError shows
// the runtime's error.
TEST_F(AgentStateDocumentsTest, DerivedStateAndErrorChain) {
  struct Row {
    std::string name;
    std::string captureState;
    bool fallback;
    std::optional<std::string> runtimeError, hotkeyError;
    std::string state;
    std::string lastError;  // "" for null, "warning" for the fallback notice
  } rows[] = {
      {"idle", "idle", false, {}, {}, "ready", ""},
      {"fallback microphone blocks", "idle", true, {}, {}, "blocked", "warning"},
      {"recording wins over the fallback", "recording", true, {}, {}, "recording", "warning"},
      {"processing", "processing", false, {}, {}, "processing", ""},
      {"runtime error first", "failed", true, "capture failed", "hot key lost", "blocked", "capture failed"},
      {"hot-key error after the warning", "idle", true, {}, "hot key lost", "blocked", "warning"},
      {"hot-key error alone", "completed", false, {}, "hot key lost", "ready", "hot key lost"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the preference an earlier row saved; otherwise "processing", which follows a fallback
    // row, would still report the warning. It must run before the preference is saved for this
    // row.
    std::filesystem::remove_all(*runtime.statusDirectory_);
    if (row.fallback) preferMissingMicrophone();
    runtime.captureState_ = row.captureState;
    runtime.lastError_ = row.runtimeError;
    runtime.hotkeyError_ = row.hotkeyError;
    JSONValue doc = state();
    EXPECT_EQ(*doc.member("state"), JSONValue(row.state));
    EXPECT_EQ(*doc.member("agentState"), JSONValue(row.state));
    // The word "warning" is replaced by the real text only in rows that set up the fallback, since
    // warning() needs one to be present.
    const JSONValue expected = row.lastError.empty() ? JSONValue(nullptr)
                               : row.lastError == "warning" ? JSONValue(warning())
                                                            : JSONValue(row.lastError);
    EXPECT_EQ(*doc.member("lastError"), expected);
  }
}

TEST_F(AgentStateDocumentsTest, NoMicrophoneAtAllLeavesTheAgentReady) {
  // With an empty device list there is no built-in microphone to stand in, so no warning arises
  // and the status's own "ready" is kept.
  microphones = ScriptedMicrophones{};
  EXPECT_EQ(*state().member("state"), JSONValue("ready"));
}

TEST_F(AgentStateDocumentsTest, SnapshotWithoutARuntimeIsIdle) {
  preferMissingMicrophone();  // not read: without a runtime there is no status directory
  JSONValue doc = captureSnapshotValue(status, nullptr, microphones, now);
  // Compares the whole object, so a key added, dropped or given another default fails here.
  EXPECT_EQ(doc, JSONValue(JSONObject{
                     {"state", "idle"}, {"trayState", "ready"}, {"kind", "dictation"}, {"sessionId", nullptr},
                     {"elapsedSeconds", 0}, {"level", 0}, {"volumeBands", JSONArray(9, 0.0)},
                     {"pipelineStage", "ready"}, {"visualizerState", "idle"}, {"selectedModelId", nullptr},
                     {"selectedRuntimeId", nullptr}, {"selectedModelFamily", nullptr}, {"liveAsrState", "idle"},
                     {"latestResult", nullptr}, {"latestText", nullptr}, {"latestReview", nullptr},
                     {"lastError", nullptr}, {"outcome", nullptr}, {"hudPlacement", nullptr},
                     {"captureWarning", nullptr}}));
}

TEST_F(AgentStateDocumentsTest, SnapshotOfARecordingDictation) {
  preferMissingMicrophone();
  runtime.captureState_ = "recording";
  runtime.sessionId_ = "s-1";
  // 12.9 seconds ago must read as 12: the elapsed time is cut to whole seconds, not rounded to 13.
  runtime.startedAt_ = now - std::chrono::milliseconds(12'900);
  runtime.audioLevel_ = 7;
  // Two bands rather than nine show that the runtime's list is passed on as it is. Both values are
  // exact in binary, so they stay equal when floats are compared with doubles.
  runtime.volumeBands_ = {0.5f, 0.25f};
  runtime.liveCapture_ = LiveCaptureView{.liveRunning = true};
  runtime.hudPlacement_ = "notch";
  runtime.hotkeyError_ = "hot key lost";
  JSONValue doc = snapshot();
  // One refresh for one snapshot. The check has to stay ahead of the second snapshot() below,
  // which refreshes again.
  EXPECT_EQ(runtime.partialRefreshes, 1);
  EXPECT_EQ(*doc.member("elapsedSeconds"), JSONValue(12));
  EXPECT_EQ(*doc.member("level"), JSONValue(7));
  EXPECT_EQ(*doc.member("volumeBands"), JSONValue(JSONArray{0.5, 0.25}));
  EXPECT_EQ(*doc.member("visualizerState"), JSONValue("listening"));
  EXPECT_EQ(*doc.member("liveAsrState"), JSONValue("idle"));
  EXPECT_EQ(*doc.member("hudPlacement"),
            JSONValue(JSONObject{{"mode", "notch"}, {"vertical", false}, {"notchAvailable", false}}));
  // The snapshot never falls back to the hot-key error.
  EXPECT_EQ(*doc.member("lastError"), JSONValue(warning()));
  EXPECT_EQ(*doc.member("state"), JSONValue("recording"));

  // The capture is still there and only its live recognition has ended, which is the one case that
  // gives "stopped".
  runtime.liveCapture_->liveRunning = false;
  EXPECT_EQ(*snapshot().member("liveAsrState"), JSONValue("stopped"));
}

// Covers the cut to whole seconds (3.999 gives 3), a start time that no longer counts once the
// state is "processing", and a start 5 seconds in the future, where -5 becomes 0.
TEST_F(AgentStateDocumentsTest, ElapsedSecondsOnlyWhileRecording) {
  struct Row {
    std::string captureState;
    std::chrono::milliseconds sinceStart;
    std::int64_t expected;
  } rows[] = {{"recording", std::chrono::milliseconds(3'999), 3},
              {"processing", std::chrono::milliseconds(10'000), 0},
              {"recording", std::chrono::milliseconds(-5'000), 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.captureState);
    runtime.captureState_ = row.captureState;
    // Subtracting the negative value in the last row puts the start after now.
    runtime.startedAt_ = now - row.sinceStart;
    EXPECT_EQ(*snapshot().member("elapsedSeconds"), JSONValue(row.expected));
  }
}

}  // namespace
}  // namespace stenor
