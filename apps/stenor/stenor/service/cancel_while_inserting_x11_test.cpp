// A cancel that arrives while the agent pastes a finished dictation: the
// real agent, started by its shortcut on the X display, recognises with a
// stand-in speech command and pastes into an application that takes its
// time to ask for the text. The cancel lands between the paste shortcut and
// the application's request; the paste goes on, and the answer, the
// agent's state, the store and the recording all tell the same story.

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include "fakes/paste_target/paste_target_process.h"
#include "foundation/json.h"
#include "stenor/service/agent_process_test_support.h"
#include "stenor/service/x11_dictation_test_support.h"
#include "stenor/store/sqlite.h"
#include "support/pulse_server.h"

namespace stenor::testing {
namespace {

class HotkeyDictationX11Cancel : public X11DictationTest<AgentHomeTest> {
 protected:
  foundation::JSONValue call(const std::string& method) {
    const std::string line = exchange(socket(), "{\"id\":\"t\",\"method\":\"" + method + "\",\"version\":1}\n");
    const auto answer = foundation::parseJSON(line);
    const auto* result = answer.member("result");
    EXPECT_TRUE(result) << line;
    return result ? *result : foundation::JSONValue(nullptr);
  }
  static std::string text(const foundation::JSONValue& value, const std::string& member) {
    const auto* found = value.member(member);
    return found && found->asString() ? *found->asString() : std::string("(none)");
  }

};

TEST_F(HotkeyDictationX11Cancel, ACancelWhileTheTextIsBeingInsertedComesTooLateAndThePasteLands) {
  const std::string microphone = support::pulseDeviceName("vantle_dictation", "quiet");
  support::PulseModule source(*server, "module-null-source", {"source_name=" + microphone});
  support::writeText(statusDir() / "audio-input.json", "{\"deviceId\":\"" + microphone + "\"}");
  writeToggleShortcut(dataHome());

  fakes::PasteTargetProcess target({"--hold", "--name", "Notes"});
  ASSERT_EQ(target.nextLine(), "ready");
  AgentProcess agent({"--standard-paths"}, {{"PULSE_SERVER", *server},
                                            {"VANTLE_STENOR_ASR_COMMAND", "echo spoken words > {output}"},
                                            {"VANTLE_STENOR_ASR_MODEL_ID", "echo"},
                                            {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"}});
  waitForStage(statusDir(), "hotkey-listening");
  const std::vector<KeySym> shortcut{XK_Control_L, XK_Alt_L, XK_Shift_L, XK_F11};
  keyboard.press(shortcut);
  keyboard.release(shortcut);
  waitForStage(statusDir(), "recording");
  const std::string session = text(call("getCaptureSnapshot"), "sessionId");
  keyboard.press(shortcut);
  keyboard.release(shortcut);

  // The agent has stored the dictation and sent the paste shortcut; the
  // application has not asked for the text yet.
  ASSERT_EQ(target.nextLine(std::chrono::seconds(30)), "paste-asked");
  const foundation::JSONValue answer = call("cancelCapture");
  EXPECT_EQ(text(answer, "status"), "blocked");
  EXPECT_EQ(text(answer, "message"), "Too late to cancel: the text is already being inserted.");
  EXPECT_EQ(text(answer, "recordId"), session);
  const foundation::JSONValue during = call("getCaptureSnapshot");
  EXPECT_EQ(text(during, "state"), "processing");
  EXPECT_EQ(text(during, "pipelineStage"), "inserting");
  ASSERT_EQ(::kill(target.pid(), SIGUSR1), 0);

  EXPECT_EQ(fakes::PasteTargetProcess::pastedText(target.nextLine(std::chrono::seconds(10))), "spoken words");
  support::waitUntil([&] { return text(call("getCaptureSnapshot"), "state") == "completed"; });
  const foundation::JSONValue after = call("getCaptureSnapshot");
  const auto* latest = after.member("latestResult");
  ASSERT_TRUE(latest);
  EXPECT_EQ(text(*latest, "message"), "Inserted into Notes. Saved in history.");
  EXPECT_EQ(text(*latest, "outcome"), "inserted");
  EXPECT_EQ(text(after, "latestText"), "spoken words");
  const auto* receipt = after.member("outcome");
  ASSERT_TRUE(receipt && receipt->member("sessionId"));
  EXPECT_EQ(text(*receipt, "sessionId"), session);
  EXPECT_EQ(text(*receipt, "kind"), "inserted");
  EXPECT_EQ(storeText("SELECT status FROM capture_sessions WHERE id = '" + session + "'"), "completed");
  EXPECT_EQ(storeText("SELECT raw_text FROM transcript_segments WHERE session_id = '" + session + "'"),
            "spoken words");
  EXPECT_EQ(storeText("SELECT json_extract(detail_json, '$.reason') FROM audit_events "
                      "WHERE event_type = 'dictation.delivered' AND entity_id = '" + session + "'"),
            "pasted");
  // A stored dictation's recording is not kept unless the user asked to.
  EXPECT_EQ(storeText("SELECT local_path FROM audio_assets WHERE session_id = '" + session + "'"), "");
  EXPECT_EQ(stageCount(statusDir(), "canceled"), 0);
  EXPECT_EQ(agent.stop(SIGTERM).signal, SIGTERM);
}

}  // namespace
}  // namespace stenor::testing
