// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include "stenor/service/hotkey_service_glue.h"

#include <poll.h>

#include <cstdlib>

#include "stenor/dictation/agent_test_support.h"
#include "stenor/dictation/hotkey_x11_source.h"
#include "stenor/service/agent_process_test_support.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;
using testing::stageCount;
using testing_support::AgentRuntimeTest;

// Both settings name the same shortcut and differ in the capture mode alone, so a different
// outcome between them comes from the mode.
const NativeTriggerSettings kHoldSettings{"hold", {"⌃⌥D", 2u, {"ctrl", "option"}}};
const NativeTriggerSettings kToggleSettings{"toggle", {"⌃⌥D", 2u, {"ctrl", "option"}}};

// Drives the glue without a controller: tests call its callbacks and contract methods directly,
// then check the recorded command words, the runtime state and the events written under the
// temporary home.
class HotkeyGlueTest : public AgentRuntimeTest {
 protected:
  // The state must exist before a test builds its glue, because context() hands over the shared
  // pointer as it is at that moment.
  void SetUp() override {
    AgentRuntimeTest::SetUp();
    makeState();
  }

  fs::path statusDir() const { return tempHome.root() / "data" / "Vantle" / "Stenor" / "status"; }
  fs::path triggerFile() const { return tempHome.root() / "data" / "Vantle" / "trigger-state.json"; }

  // The glue gets pointers to the fixture's clock and monitor and a callback that captures the
  // fixture, so it must not outlive the test. The boot time is given as unknown, which keeps the
  // real machine's value out of the results; selectMode stays unset, as for an agent without a
  // bar.
  HotkeyServiceGlue::Context context() {
    return {.statusDir = statusDir(),
            .runtime = state,
            .performCommand = [this](const std::string& word) { words.push_back(word); },
            .clock = &clock,
            .monitor = &monitor,
            .bootTime = [] { return std::optional<foundation::SystemTime>(); }};
  }

  using AgentRuntimeTest::request;
  // Fills in version 1, which a request needs to pass the protocol gate, and the id "h1" that the
  // expected answers repeat. The using line above keeps the base class's request() callable beside
  // this overload.
  ContractRequest request(const std::string& method, JSONObject params) {
    return {.version = 1, .id = "h1", .method = method, .params = std::move(params)};
  }
  // Needs a response that carries a result with a string message; a failure has to be compared
  // whole instead.
  static std::string messageOf(const ContractResponse& response) {
    return *response.result->member("message")->asString();
  }
  static std::string statusOf(const ContractResponse& response) {
    return *response.result->member("status")->asString();
  }
  // Finds the stage's last event by text, then cuts out the line around it for parsing. In a log
  // "A\nB\n" with the stage in B, the match lies after the newline at 1, so the line starts at 2
  // and ends before the newline at 3. The stage must already have been written, or there is no
  // event to cut out.
  std::string lastMessage(const std::string& stage) const {
    const std::string log = support::readText(statusDir() / "events.jsonl");
    const size_t at = log.rfind("\"stage\":\"" + stage + "\"");
    const size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    return *foundation::parseJSON(log.substr(line, log.find('\n', at) - line)).member("message")->asString();
  }

  // A monitor of the test's own, in place of the shared default, so health data does not carry
  // over between tests.
  HotkeyHealthMonitor monitor;
  // The command words in the order the glue issued them; recording them starts no dictation.
  std::vector<std::string> words;
};

TEST_F(HotkeyGlueTest, PressesAndReleasesAreDecidedAndOnlyPressesAreReported) {
  HotkeyServiceGlue glue(context());
  // Each press names the path it came by as it runs here.
  const std::pair<DictationHotkeySource, const char*> sources[] = {
      {DictationHotkeySource::carbon, "Dictation hotkey pressed (X11 grab)"},
      {DictationHotkeySource::eventTap, "Dictation hotkey pressed (key-event watch)"},
      {DictationHotkeySource::leak, "Dictation hotkey pressed (leaked key)"},
  };
  // The commands are recorded and not carried out, so the runtime stays idle and every round of
  // the loop meets the same state: a toggle press that asks for "talk".
  for (const auto& [source, message] : sources) {
    SCOPED_TRACE(message);
    words.clear();
    glue.onEvent(kToggleSettings, true, source);
    EXPECT_EQ(words, std::vector<std::string>{"talk"});
    EXPECT_EQ(lastMessage("hotkey-pressed"), message);
  }
  words.clear();

  // Hold to talk: the release of a recording dictation stops it, silently.
  state->startDictation(request());
  // The release below means something because a dictation is being recorded, so the test must not
  // go on without one.
  ASSERT_EQ(state->captureState(), "recording");
  words.clear();
  // Stopping uses the same word as starting: "talk" acts on whatever the runtime is doing.
  glue.onEvent(kHoldSettings, false, DictationHotkeySource::eventTap);
  EXPECT_EQ(words, std::vector<std::string>{"talk"});
  EXPECT_EQ(stageCount(statusDir(), "hotkey-pressed"), 3);  // the release wrote none
}

TEST_F(HotkeyGlueTest, APressWhileTheLastDictationIsProcessedOnlyShowsTheBusyNotice) {
  HotkeyServiceGlue glue(context());
  // Holding back the recognizer keeps the state at "processing" after the stop, long enough for
  // the press to arrive there.
  recognizer.hold = true;
  state->startDictation(request());
  state->stopDictation();
  ASSERT_EQ(state->captureState(), "processing");
  glue.onEvent(kToggleSettings, true, DictationHotkeySource::eventTap);
  EXPECT_TRUE(words.empty());
  EXPECT_EQ(state->busyNotice(clock.wallNow()), "Still transcribing · Esc cancels");
  EXPECT_EQ(lastMessage("hotkey-busy"),
            "Dictation hotkey pressed while the last dictation is transcribing; the bar says so and Esc cancels it.");
  // Lets the held dictation finish before the fixture is torn down, so no transcription is still
  // pending then.
  recognizer.release();
  runUntil([&] { return state->captureState() != "processing"; });
}

TEST_F(HotkeyGlueTest, ASwitchedOffKeyWatchIsReportedWithWhatHeldTheShortcut) {
  HotkeyServiceGlue glue(context());
  // The reason in the message comes from the first argument and not from the larger counter:
  // timeouts lead by 2 to 1, yet the text says user input.
  glue.onTapDisabled(DictationHotkeyTapDisable::userInput, {.disabledByTimeout = 2, .disabledByUserInput = 1});
  EXPECT_EQ(lastMessage("hotkey-tap-disabled"),
            "The system switched the dictation hotkey's key-event watch off (user input) and Vantle switched it back "
            "on; the X11 grab held the shortcut meanwhile. Since launch: 2 by timeout, 1 by user input.");
}

// The rows cover rounding (2.26 becomes 2.3), the singular "1 press", a missing duration, and
// values that don't fit: -4 presses and the string "9" both count as zero.
TEST_F(HotkeyGlueTest, CoverageReportsTheHeldTimeAndOnlyCaughtPressesMakeAReceipt) {
  HotkeyServiceGlue glue(context());
  const struct {
    JSONObject params;
    const char* text;
    size_t receipts;
  } rows[] = {
      {{{"presses", 1}, {"seconds", 2.26}},
       "The desktop app held the dictation hotkey for 2.3 s while no agent answered and caught 1 press.", 1},
      {{{"presses", 0}}, "The desktop app held the dictation hotkey for 0.0 s while no agent answered and caught 0 presses.", 1},
      {{{"presses", -4}, {"seconds", "9"}},
       "The desktop app held the dictation hotkey for 0.0 s while no agent answered and caught 0 presses.", 1},
      {{{"presses", 3}, {"seconds", 12}},
       "The desktop app held the dictation hotkey for 12.0 s while no agent answered and caught 3 presses.", 2},
  };
  // One glue serves all rows, so the receipts add up: 1 after the first row, still 1 after the two
  // without presses, 2 after the last.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const ContractResponse response = *glue.respond(request("reportHotkeyCoverage", row.params));
    // The answer is the same for every row; unusable numbers are reported as zero and do not turn
    // the request into a failure.
    EXPECT_EQ(response, (ContractResponse{.id = "h1", .ok = true,
                                          .result = JSONObject{{"status", "saved"}, {"message", "Coverage recorded."},
                                                               {"recordId", nullptr}}}));
    EXPECT_EQ(lastMessage("hotkey-covered"), row.text);
    ASSERT_EQ(receipts.size(), row.receipts);
  }
  EXPECT_EQ(receipts[0].outcome.message(), "Vantle restarted · press your shortcut again");
}

TEST_F(HotkeyGlueTest, WithoutAControllerTheHotkeyMethodsSayTheAgentDoesNotListen) {
  HotkeyServiceGlue glue(context());
  glue.refreshNativeHotkeyIfNeeded(true);
  EXPECT_EQ(state->hotkeyState, "needs-setup");
  // Even a forced refresh writes no event without a controller, so the "needs-setup" above is not
  // the result of reading a trigger file.
  EXPECT_EQ(stageCount(statusDir(), "hotkey-needs-setup"), 0);
  const auto response = *glue.respond(request("suspendHotkey", {{"clientId", "w1"}, {"suspended", true}}));
  EXPECT_EQ(statusOf(response), "prepared");
  EXPECT_EQ(messageOf(response), "This agent doesn't listen for the dictation shortcut.");
  // The client id comes first, and a request the gate refuses is not ours.
  EXPECT_EQ(*glue.respond(request("suspendHotkey", {{"clientId", 7}})),
            ContractResponse::failure("suspendHotkey requires clientId", "h1"));
  // This request leaves out the version, so the gate refuses it and the glue gives no answer,
  // although the method is its own.
  EXPECT_FALSE(glue.respond({.id = "h2", .method = "suspendHotkey", .params = JSONObject{{"clientId", "w1"}}}));
  EXPECT_FALSE(glue.respond(request("getCaptureSnapshot", {})));
}

// The glue over the real hot key of the X display: the trigger file, the
// registration and the pauses of desktop windows.
class HotkeyGlueX11Test : public HotkeyGlueTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    HotkeyGlueTest::SetUp();
    // Jobs from the key source go through the main queue, because the glue and the controller may
    // be used on the main thread only.
    keys = X11HotkeyKeySource::open([this](std::function<void()> job) { mainQueue.async(std::move(job)); });
    ASSERT_TRUE(keys);
    // The glue comes first since the controller is built from its callbacks; the controller is
    // registered once both exist.
    glue = std::make_unique<HotkeyServiceGlue>(context());
    controller = std::make_unique<NativeHotkeyController>(*keys, clock, glue->eventHandler(), glue->leakHandler(),
                                                          glue->tapHandler());
    glue->setController(controller.get());
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, where no glue was made. Otherwise the controller
    // is unregistered first and destroyed next, while the glue its callbacks lead to still exists.
    if (glue) glue->setController(nullptr);
    controller.reset();
    HotkeyGlueTest::TearDown();
  }

  // The glue notices a change by the modification time, so two quick writes must not share one:
  // the first is stamped one second ahead of now, the second two.
  void writeTrigger(const std::string& text) {
    support::writeText(triggerFile(), text);
    // A later modification time than any before, whatever the file system's resolution.
    fs::last_write_time(triggerFile(), fs::file_time_type::clock::now() + std::chrono::seconds(++touches));
  }
  static std::string triggerText(const char* mode) {
    return std::string(R"({"version": 1, "settings": {"captureMode": ")") + mode +
           R"(", "hotkey": {"label": "⌃⌥⇧F11", "keyCode": 103, "modifiers": ["ctrl", "option", "shift"]}}})";
  }

  // Members are destroyed in reverse order, so the controller goes before the glue it calls and
  // the key source it uses.
  std::unique_ptr<X11HotkeyKeySource> keys;
  std::unique_ptr<HotkeyServiceGlue> glue;
  std::unique_ptr<NativeHotkeyController> controller;
  int touches = 0;
};

TEST_F(HotkeyGlueX11Test, TheTriggerFileIsReadWhenItChangesAndAnUnreadableOneKeepsTheShortcut) {
  glue->refreshNativeHotkeyIfNeeded(true);
  EXPECT_EQ(state->hotkeyState, "needs-setup");
  EXPECT_EQ(lastMessage("hotkey-needs-setup"), "Dictation hotkey is not configured");

  writeTrigger(triggerText("toggle"));
  // No force is needed: the new file's time differs from what was last applied, and that alone
  // makes the glue read it.
  glue->refreshNativeHotkeyIfNeeded(false);
  EXPECT_EQ(state->hotkeyState, "ready");
  EXPECT_TRUE(controller->registered());
  EXPECT_EQ(lastMessage("hotkey-listening"), "Dictation hotkey Ctrl+Alt+Shift+F11 registered (key-event watch + X11 grab)");
  EXPECT_TRUE(fs::exists(statusDir() / "hotkey-last-good.json"));
  EXPECT_TRUE(monitor.record());  // armed once: the health record starts

  glue->refreshNativeHotkeyIfNeeded(false);  // nothing changed: one attribute read, no report
  EXPECT_EQ(stageCount(statusDir(), "hotkey-listening"), 1);
  writeTrigger(triggerText("toggle"));  // touched, same settings: applied and reported again
  glue->refreshNativeHotkeyIfNeeded(false);
  EXPECT_EQ(stageCount(statusDir(), "hotkey-listening"), 2);

  writeTrigger("{not json");
  // The unusable file is read on every pass, yet the working registration is neither replaced nor
  // reported again.
  for (int pass = 0; pass < 3; ++pass) glue->refreshNativeHotkeyIfNeeded(false);
  EXPECT_EQ(stageCount(statusDir(), "hotkey-listening"), 2);
  EXPECT_EQ(state->hotkeyState, "ready");
  EXPECT_EQ(controller->settings()->hotkey.label, "⌃⌥⇧F11");
  // Told as the other events name the shortcut, not in the document's glyphs.
  const std::string unusable = lastMessage("hotkey-settings-unusable");
  EXPECT_TRUE(unusable.ends_with(". Ctrl+Alt+Shift+F11 stays in force.")) << unusable;

  writeTrigger(R"({"version": 1, "settings": {"captureMode": "toggle"}})");  // unset: the shortcut is released
  // A readable document without a hotkey is a decision, unlike a broken one: the shortcut is
  // released and the last good copy removed with it.
  glue->refreshNativeHotkeyIfNeeded(false);
  EXPECT_EQ(state->hotkeyState, "needs-setup");
  EXPECT_FALSE(controller->registered());
  EXPECT_FALSE(fs::exists(statusDir() / "hotkey-last-good.json"));
}

TEST_F(HotkeyGlueX11Test, DesktopWindowsPauseTheShortcutUntilTheLastOneResumesIt) {
  writeTrigger(triggerText("hold"));
  glue->refreshNativeHotkeyIfNeeded(true);
  ASSERT_EQ(state->hotkeyState, "ready");
  const auto suspend = [&](const char* client, bool suspended) {
    return *glue->respond(request("suspendHotkey", {{"clientId", client}, {"suspended", suspended}}));
  };
  // Pauses are kept per client and not counted: "w1" pauses twice here, yet one resume below ends
  // its pause. Three requests write a single suspended event.
  for (const char* client : {"w1", "w1", "w2"}) {
    const auto response = suspend(client, true);
    EXPECT_EQ(statusOf(response), "saved");
    EXPECT_EQ(messageOf(response), "The dictation shortcut is paused while you record a new one.");
  }
  EXPECT_EQ(stageCount(statusDir(), "hotkey-suspended"), 1);
  EXPECT_TRUE(controller->health().suspended);
  EXPECT_FALSE(controller->carbonRegistered());

  auto response = suspend("w1", false);
  EXPECT_EQ(statusOf(response), "prepared");
  EXPECT_EQ(messageOf(response), "Another Vantle window is still recording a shortcut.");
  // The record id carries the label as the document writes it, while the messages spell out the
  // key names.
  EXPECT_EQ(*response.result->member("recordId")->asString(), "⌃⌥⇧F11");

  // The last window goes away with its connection: the shortcut is armed again.
  glue->releaseClients({"w2"});
  EXPECT_FALSE(controller->health().suspended);
  EXPECT_TRUE(controller->carbonRegistered());
  // Resuming a client that holds no pause any more is no error; the answer says that the shortcut
  // is ready.
  response = suspend("w2", false);
  EXPECT_EQ(statusOf(response), "saved");
  EXPECT_EQ(messageOf(response), "Ctrl+Alt+Shift+F11 is ready.");
  EXPECT_EQ(*response.result->member("recordId")->asString(), "⌃⌥⇧F11");
}

}  // namespace
}  // namespace stenor
