// The dictation shortcut's settings document as the real agent reads it on
// the X display: a document that cannot be used is told once per change of
// the file, in the agent's log and its status channel, with what is wrong
// and which shortcut stays in force; the document itself is never moved.

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "foundation/json.h"
#include "stenor/service/agent_process_test_support.h"
#include "stenor/service/xtest_keyboard.h"

namespace stenor::testing {
namespace {

const char* const kValid = R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "⌃⌥⇧F11",
    "keyCode": 103, "modifiers": ["ctrl", "option", "shift"]}}})";

class HotkeySettingsX11 : public support::TempHomeTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    ASSERT_TRUE(keyboard.ok());
  }

  fs::path dataHome() const { return tempHome.root() / "data"; }
  fs::path statusDir() const { return dataHome() / "Vantle" / "Stenor" / "status"; }
  fs::path socket() const { return dataHome() / "Vantle" / "Stenor" / "run" / "agent.sock"; }
  fs::path trigger() const { return dataHome() / "Vantle" / "trigger-state.json"; }

  // Replaces the trigger document by `text`, or by a FIFO or a link to
  // /dev/zero, with a modification time of its own.
  void replaceTrigger(const std::string& text) {
    std::error_code ec;
    fs::remove(trigger(), ec);
    fs::create_directories(trigger().parent_path());
    if (text == "fifo") {
      ASSERT_EQ(::mkfifo(trigger().c_str(), 0600), 0);
    } else if (text == "zero") {
      fs::create_symlink("/dev/zero", trigger());
    } else {
      support::writeText(trigger(), text);
    }
    // A link's own time is not what the agent watches: the device's is.
    if (text != "zero") fs::last_write_time(trigger(), fs::file_time_type::clock::now() + std::chrono::seconds(++step_));
  }

  std::vector<std::string> messages(const std::string& stage) const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(statusDir() / "events.jsonl", ec)) return out;
    std::istringstream log(support::readText(statusDir() / "events.jsonl"));
    for (std::string line; std::getline(log, line);) {
      const auto event = foundation::parseJSON(line);
      if (*event.member("stage")->asString() == stage) out.push_back(*event.member("message")->asString());
    }
    return out;
  }

  // Resuming a window's pause makes the agent read the document again at
  // once, before it answers.
  void rereadNow() {
    exchange(socket(), "{\"id\":\"r\",\"method\":\"suspendHotkey\",\"version\":1,"
                       "\"params\":{\"clientId\":\"test\",\"suspended\":false}}\n");
  }

  // Presses the shortcut and waits for the agent to see it.
  void pressAndSee(const std::vector<KeySym>& shortcut) {
    const int before = stageCount(statusDir(), "hotkey-pressed");
    keyboard.tap(shortcut);
    support::waitUntil([&] { return stageCount(statusDir(), "hotkey-pressed") > before; });
  }

  AgentProcess startAgent() {
    return AgentProcess({"--standard-paths"}, {{"VANTLE_STENOR_DISABLE_TRAY", "1"}});
  }

  Keyboard keyboard;
  int step_ = 0;
};

TEST_F(HotkeySettingsX11, AnUnusableDocumentIsToldOnceWithTheShortcutThatStays) {
  replaceTrigger(kValid);
  // The last run's health record, read once the shortcut is in force, is
  // not a file: it is moved aside and a fresh one written.
  fs::create_directories(statusDir());
  ASSERT_EQ(::mkfifo((statusDir() / "hotkey-health.json").c_str(), 0600), 0);
  AgentProcess agent = startAgent();
  waitForStage(statusDir(), "hotkey-listening");
  support::waitUntil([&] { return fs::is_regular_file(statusDir() / "hotkey-health.json"); });
  EXPECT_EQ(stageCount(statusDir(), "state-file-quarantined"), 1);
  const std::vector<KeySym> shortcut{XK_Control_L, XK_Alt_L, XK_Shift_L, XK_F11};
  const std::string file = trigger().string();
  const std::string stays = ". Ctrl+Alt+Shift+F11 stays in force.";
  const struct {
    const char* name;
    std::string document;
    std::string message;
  } rows[] = {
      {"broken JSON", R"({"version": 1, "settings": )",
       "The dictation shortcut settings in " + file + " can't be used: it is not valid JSON ("},
      {"unknown capture mode", R"({"version": 1, "settings": {"captureMode": "push", "hotkey": {"label": "⌃F11",
          "keyCode": 103, "modifiers": ["ctrl"]}}})",
       "The dictation shortcut settings in " + file +
           " can't be used: its capture mode \"push\" is neither \"toggle\" nor \"hold\"" + stays},
      {"a FIFO", "fifo",
       "The dictation shortcut settings in " + file + " can't be used: it could not be read (The file " + file +
           " is not a regular file.)" + stays},
      {"a link to /dev/zero", "zero",
       "The dictation shortcut settings in " + file + " can't be used: it could not be read (The file " + file +
           " is not a regular file.)" + stays},
  };
  size_t told = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    replaceTrigger(row.document);
    support::waitUntil([&] { return messages("hotkey-settings-unusable").size() > told; });
    ++told;
    rereadNow();
    const auto seen = messages("hotkey-settings-unusable");
    ASSERT_EQ(seen.size(), told) << "told again although the file did not change";
    EXPECT_EQ(seen.back().rfind(row.message, 0), 0u) << seen.back();
    EXPECT_TRUE(seen.back().ends_with(stays)) << seen.back();
    pressAndSee(shortcut);  // the old shortcut still works
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(trigger(), ec)));  // never moved
  }

  // A shortcut without a modifier is never registered: the key goes, and
  // the agent says so.
  replaceTrigger(R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "F11",
      "keyCode": 103, "modifiers": []}}})");
  support::waitUntil([&] { return messages("hotkey-settings-unusable").size() > told; });
  ASSERT_EQ(messages("hotkey-settings-unusable").size(), told + 1);
  EXPECT_EQ(messages("hotkey-settings-unusable").back(),
            "The dictation shortcut settings in " + file +
                " can't be used: its shortcut F11 has no modifier key (\"ctrl\", \"option\", \"shift\" or \"cmd\")."
                " No dictation shortcut is in force.");
  const auto ended = agent.stop(SIGTERM);
  // The log says it too, once per document.
  size_t logged = 0;
  for (size_t at = ended.standardError.find("can't be used: "); at != std::string::npos;
       at = ended.standardError.find("can't be used: ", at + 1))
    ++logged;
  EXPECT_EQ(logged, told + 1) << ended.standardError;
  EXPECT_EQ(ended.standardError.find("-WARNING **"), std::string::npos) << ended.standardError;
  EXPECT_EQ(ended.standardError.find("-CRITICAL **"), std::string::npos) << ended.standardError;
}

// A fresh agent without the document says once, in its log, that no
// shortcut is set and where to write one; reading again tells it no more.
TEST_F(HotkeySettingsX11, AFreshAgentWithoutTheDocumentSaysOnceWhereToWriteIt) {
  AgentProcess agent = startAgent();
  waitForStage(statusDir(), "hotkey-needs-setup");
  rereadNow();
  rereadNow();
  const auto ended = agent.stop(SIGTERM);
  const std::string line = " No dictation shortcut is set: write " + trigger().string() + " (see the README)\n";
  const size_t at = ended.standardError.find(line);
  EXPECT_NE(at, std::string::npos) << ended.standardError;
  EXPECT_EQ(ended.standardError.find(line, at + 1), std::string::npos) << ended.standardError;
}

// "super", the Linux name of the key the format calls "cmd", is read as
// "cmd"; what the agent writes of the shortcut keeps the format's word.
TEST_F(HotkeySettingsX11, SuperIsReadAsTheCmdModifier) {
  replaceTrigger(R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "Super+F11",
      "keyCode": 103, "modifiers": ["Super"]}}})");
  AgentProcess agent = startAgent();
  waitForStage(statusDir(), "hotkey-listening");
  EXPECT_EQ(messages("hotkey-settings-unusable").size(), 0u);
  pressAndSee({XK_Super_L, XK_F11});
  const auto kept = foundation::parseJSON(support::readText(statusDir() / "hotkey-last-good.json"));
  const auto* modifiers = kept.member("hotkey")->member("modifiers");
  ASSERT_TRUE(modifiers && modifiers->asArray());
  ASSERT_EQ(modifiers->asArray()->size(), 1u);
  EXPECT_EQ(*modifiers->asArray()->at(0).asString(), "cmd");
  EXPECT_EQ(agent.stop(SIGTERM).signal, SIGTERM);
}

// At start-up, with the trigger document a FIFO, the agent restores no
// shortcut from a kept copy that is not a file either: it moves that copy
// aside, keeps the trigger document where it is, and answers.
TEST_F(HotkeySettingsX11, UnreadableShortcutDocumentsAtStartUpHoldNothing) {
  replaceTrigger("fifo");
  fs::create_directories(statusDir());
  fs::create_symlink("/dev/zero", statusDir() / "hotkey-last-good.json");
  AgentProcess agent = startAgent();
  waitForStage(statusDir(), "hotkey-settings-unusable");
  ASSERT_EQ(messages("hotkey-settings-unusable").size(), 1u);
  EXPECT_EQ(messages("hotkey-settings-unusable").back(),
            "The dictation shortcut settings in " + trigger().string() + " can't be used: it could not be read (The file " +
                trigger().string() + " is not a regular file.). No dictation shortcut is in force.");
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(statusDir() / "hotkey-last-good.json", ec)));
  EXPECT_EQ(stageCount(statusDir(), "state-file-quarantined"), 1);
  struct stat info {};
  ASSERT_EQ(::lstat(trigger().c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  const std::string answer = exchange(socket(), "{\"id\":\"s\",\"method\":\"getNativeAgentStatus\",\"version\":1}\n");
  EXPECT_EQ(*foundation::parseJSON(answer).member("ok")->asBool(), true) << answer;
  EXPECT_EQ(agent.stop(SIGTERM).signal, SIGTERM);
}

}  // namespace
}  // namespace stenor::testing
