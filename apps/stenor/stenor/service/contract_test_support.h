/*
 * Lets tests drive the contract dispatcher without real capture hardware. A test sets fields on
 * the scripted runtime and microphones, then sends a method name and JSON text through the
 * fixture's helpers. The dispatcher sees the runtime through the plain getters and its operations,
 * and the test afterwards reads the recorded calls, arguments and counters. The fixture owns
 * everything the dispatcher's context and services point at, so the declaration order of its
 * members matters.
 */
#pragma once
// Stand-ins for the contract's tests: a runtime state whose fields the test
// sets and whose operations record their calls and answer scripted results,
// scripted microphones, and a dispatcher over both with a temporary store
// and status directory.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/serial_queue.h"
#include "stenor/dictation/audio_input_devices.h"
#include "stenor/runtimes/aurelo_model_repository.h"
#include "stenor/runtimes/resident_llama_server.h"
#include "stenor/service/contract_dispatcher.h"
#include "stenor/service/contract_runtime.h"
#include "support/temp_home.h"

namespace stenor::contract_testing {

// Operations record and answer but do not simulate: startDictation leaves captureState_ at "idle",
// for example, so a test that needs a running capture must set the state fields itself. The two
// exceptions, setSelectedAsrModel and holdRecoveredText, write the fields that the getters read
// back.
class ScriptedRuntime : public ContractRuntime {
 public:
  // Fields, with the runtime state's initial values.
  std::optional<std::string> sessionId_;
  std::string sessionKind_ = "dictation";
  std::string captureState_ = "idle";
  std::string trayState_ = "ready";
  std::optional<std::string> latestText_;
  std::optional<JSONValue> latestReview_;
  std::optional<JSONValue> latestResult_;
  std::optional<std::string> lastError_;
  std::optional<std::string> selectedAsrModelId_, selectedAsrRuntimeId_, selectedAsrFamily_;
  std::string pipelineStage_ = "ready";
  std::optional<std::filesystem::path> statusDirectory_;
  // Starts out not set up, so a test that needs a working hotkey has to change this first.
  std::string hotkeyState_ = "needs-setup";
  std::optional<std::string> hotkeyError_;
  std::optional<JSONValue> hotkeyHealth_;
  std::optional<std::string> captureWarning_;
  std::optional<std::chrono::system_clock::time_point> startedAt_;
  std::optional<JSONValue> receipt_;
  std::optional<std::int64_t> receiptId_;
  std::optional<std::string> hudPlacement_;
  bool hudVertical_ = false;
  bool notchAvailable_ = false;
  std::int64_t audioLevel_ = 0;
  // The parentheses matter: they give nine bands of zero, whereas braces would give two elements,
  // 9 and 0.
  std::vector<float> volumeBands_ = std::vector<float>(9, 0.0f);
  std::optional<LiveCaptureView> liveCapture_;

  // What the operations were asked and answer.
  std::vector<std::string> calls;
  // Shared by startDictation and startMeeting, so it holds the arguments of whichever ran last;
  // read it together with calls.
  CaptureStartArguments lastStart;
  std::string lastMode;
  // lastText is written by both stopDictation and copyText. An empty optional can mean either that
  // neither has run or that the last one was passed no text.
  std::optional<std::string> lastTitle, lastText;
  bool lastPaste = false;
  // One answer serves every recording operation except recoverLatest. recordId is present with a
  // JSON null, which is not the same as leaving the key out.
  JSONValue answer = JSONObject{{"status", "prepared"}, {"message", "scripted"}, {"recordId", nullptr}};
  // Kept apart from answer so that recovery is refused by default while the other operations
  // report "prepared".
  JSONValue recoverAnswer = JSONObject{{"status", "blocked"}, {"message", "No dictation to recover."}, {"recordId", nullptr}};
  int partialRefreshes = 0;

  std::optional<std::string> sessionId() const override { return sessionId_; }
  std::string sessionKind() const override { return sessionKind_; }
  std::string captureState() const override { return captureState_; }
  std::string trayState() const override { return trayState_; }
  std::optional<std::string> latestText() const override { return latestText_; }
  std::optional<JSONValue> latestReview() const override { return latestReview_; }
  std::optional<JSONValue> latestResult() const override { return latestResult_; }
  std::optional<std::string> lastError() const override { return lastError_; }
  std::optional<std::string> selectedAsrModelId() const override { return selectedAsrModelId_; }
  std::optional<std::string> selectedAsrRuntimeId() const override { return selectedAsrRuntimeId_; }
  std::optional<std::string> selectedAsrFamily() const override { return selectedAsrFamily_; }
  std::string pipelineStage() const override { return pipelineStage_; }
  std::optional<std::filesystem::path> statusDirectory() const override { return statusDirectory_; }
  std::string hotkeyState() const override { return hotkeyState_; }
  std::optional<std::string> hotkeyError() const override { return hotkeyError_; }
  std::optional<JSONValue> hotkeyHealth() const override { return hotkeyHealth_; }
  std::optional<std::string> captureWarning() const override { return captureWarning_; }
  std::optional<std::chrono::system_clock::time_point> startedAt() const override { return startedAt_; }
  std::optional<JSONValue> receipt() const override { return receipt_; }
  std::optional<std::int64_t> receiptId() const override { return receiptId_; }
  std::optional<std::string> hudPlacement() const override { return hudPlacement_; }
  bool hudVertical() const override { return hudVertical_; }
  bool notchAvailable() const override { return notchAvailable_; }
  std::int64_t audioLevel() const override { return audioLevel_; }
  std::vector<float> volumeBands() const override { return volumeBands_; }
  std::optional<LiveCaptureView> liveCapture() const override { return liveCapture_; }

  // Counted instead of being added to calls, so refreshes do not disturb a test that compares
  // calls with an exact list.
  void refreshLivePartial() override { ++partialRefreshes; }
  JSONValue startDictation(const CaptureStartArguments& arguments, const std::string& mode) override {
    calls.push_back("startDictation");
    lastStart = arguments;
    lastMode = mode;
    return answer;
  }
  JSONValue stopDictation(const std::optional<std::string>& latestText) override {
    calls.push_back("stopDictation");
    lastText = latestText;
    return answer;
  }
  JSONValue startMeeting(const CaptureStartArguments& arguments, const std::optional<std::string>& title) override {
    calls.push_back("startMeeting");
    lastStart = arguments;
    lastTitle = title;
    return answer;
  }
  JSONValue stopMeeting() override {
    calls.push_back("stopMeeting");
    return answer;
  }
  JSONValue cancelCapture() override {
    calls.push_back("cancelCapture");
    return answer;
  }
  JSONValue copyText(const std::optional<std::string>& text, bool paste) override {
    calls.push_back("copyText");
    lastText = text;
    lastPaste = paste;
    return answer;
  }
  JSONValue recoverLatest() override {
    calls.push_back("recoverLatest");
    return recoverAnswer;
  }
  // Leaves no entry in calls; a test checks the effect through the three selection fields. All
  // three are overwritten together, so an empty argument clears the earlier value.
  void setSelectedAsrModel(const std::optional<std::string>& modelId, const std::optional<std::string>& runtimeId,
                           const std::optional<std::string>& family) override {
    selectedAsrModelId_ = modelId;
    selectedAsrRuntimeId_ = runtimeId;
    selectedAsrFamily_ = family;
  }
  // Also absent from calls. Only the text, result and tray state change; captureState_ and
  // pipelineStage_ keep what the test gave them.
  void holdRecoveredText(const std::string& text, const JSONValue& result) override {
    latestText_ = text;
    latestResult_ = result;
    trayState_ = "recoverable";
  }
};

class ScriptedMicrophones : public AudioInputSource {
 public:
  // Returns the current value of hardware, so a change made between two requests shows up at the
  // next read.
  AudioInputHardware read() const override { return hardware; }
  AudioInputHardware hardware;
};

// One built-in microphone, chosen because the preferred one is missing:
// the resolution carries a fallback warning.
inline ScriptedMicrophones fallbackMicrophone() {
  ScriptedMicrophones m;
  // defaultDeviceId refers to audioObjectId, not to the string id: the value 1 below selects this
  // record.
  m.hardware.records = {{.audioObjectId = 1, .id = "builtin", .name = "Built-in Microphone", .builtIn = true}};
  m.hardware.defaultDeviceId = 1;
  return m;
}

class DispatcherTest : public support::TempHomeTest {
 protected:
  DispatcherTest() {
    // Filled in the constructor body, when every member already exists, including jobs, which is
    // declared after context. The dispatcher has been constructed by then, so its constructor runs
    // before these services are set. The lambdas and raw pointers refer to this fixture and are
    // valid only during its lifetime.
    context.services = ContractServices{
        .postToMain = [this](std::function<void()> work) { mainQueue.async(std::move(work)); },
        .jobs = &jobs,
        .hub = &hub,
        .repository = &repository,
        .cleanupServer = cleanupServer.get(),
        .speechServer = speechServer.get(),
        .appIconPNG = [this](const std::string& id, std::int64_t pixels) -> std::optional<std::string> {
          // Recorded before the id is checked, so a request for an unknown application is visible
          // too.
          iconAsked = {id, pixels};
          // The literal is four bytes, the start of the PNG signature: the hex escape ends at P,
          // which is not a hex digit. Any other id gets no icon.
          return id == "org.gnome.gedit" ? std::optional<std::string>("\x89PNG") : std::nullopt;
        },
        .openDesktop = [this] { ++desktopOpened; },
        .promptForPermissions = [] { return std::pair<std::string, bool>("authorized", true); },
        .agentStatus = [] { return buildAgentStatus({.microphone = [] { return MicrophoneAuthorization::authorized; },
                                                     .accessibilityTrusted = [] { return true; }}); },
        .microphones = &microphones,
        .environment = Environment{},
        .clock = &clock,
    };
    // Gives the runtime the same directory as the context; a test can reset the field to act out a
    // runtime without one.
    runtime.statusDirectory_ = statusDir;
  }

  // One request of `method` with JSON parameters (none when empty).
  ContractResponse call(const std::string& method, const std::string& params = "") {
    // params must be the text of a JSON object, because the parsed value is dereferenced without a
    // check. An empty string leaves request.params untouched, while "{}" sets an empty object.
    ContractRequest request{.version = 1, .id = "r", .method = method};
    if (!params.empty()) request.params = *foundation::parseJSON(params).asObject();
    return dispatcher.response(request);
  }
  // For requests that should succeed. The expectation is non-fatal: on failure the test goes on
  // with a JSON null, and the log names the method and its error.
  JSONValue result(const std::string& method, const std::string& params = "") {
    ContractResponse r = call(method, params);
    EXPECT_TRUE(r.ok) << method << ": " << r.error.value_or("");
    return r.result.value_or(JSONValue(nullptr));
  }
  // For requests that should fail: a response carrying a result fails the test as well. Returns ""
  // when the response has no error text.
  std::string error(const std::string& method, const std::string& params = "") {
    ContractResponse r = call(method, params);
    EXPECT_FALSE(r.ok) << method;
    EXPECT_EQ(r.result, std::nullopt);
    return r.error.value_or("");
  }
  // Gives "" when the key is missing; when present, the message must be a string, since the
  // pointer is dereferenced.
  static std::string message(const JSONValue& v) { return v.member("message") ? *v.member("message")->asString() : ""; }

  // Only builds the path and does not create the directory. These two paths must stay above
  // context, whose initialiser reads them.
  std::filesystem::path statusDir = tempHome.root() / "status";
  std::filesystem::path storeDB = tempHome.root() / "data" / "vantle.sqlite3";
  ScriptedRuntime runtime;
  // The default is object 2, the second record, so picking the default differs from picking the
  // first. Assigning another ScriptedMicrophones here keeps the address that the services hold.
  ScriptedMicrophones microphones = [] {
    ScriptedMicrophones m;
    m.hardware.records = {{.audioObjectId = 1, .id = "usb-mic", .name = "USB Mic"},
                          {.audioObjectId = 2, .id = "builtin", .name = "Built-in", .builtIn = true}};
    m.hardware.defaultDeviceId = 2;
    return m;
  }();
  DesktopClientPresenceService presence;
  dispatch::FakeClock clock;
  dispatch::MainQueue mainQueue;
  AgentConnectionHub hub;
  // Needs clock to be declared above it; the services are given the same clock.
  AureloModelRepository repository{clock};
  // The services receive only raw pointers to the two servers, so these owners are declared before
  // context and destroyed after it.
  std::shared_ptr<ResidentLlamaServer> cleanupServer = ResidentLlamaServer::create("cleanup");
  std::shared_ptr<ResidentLlamaServer> speechServer = ResidentLlamaServer::create("speech");
  // Holds the id and pixel size of the latest icon request, and stays empty until one is made.
  std::optional<std::pair<std::string, std::int64_t>> iconAsked;
  int desktopOpened = 0;
  ContractContext context{.storeDB = storeDB,
                          .statusDir = statusDir,
                          .runtime = runtime,
                          .desktopPresence = presence,
                          .runtimeBinaries = RuntimeBinaries{.agent = "/usr/bin/stenor"}};
  ContractDispatcher dispatcher{context};
  BackgroundJobs jobs;  // last: joined before what its jobs use goes
};

}  // namespace stenor::contract_testing
