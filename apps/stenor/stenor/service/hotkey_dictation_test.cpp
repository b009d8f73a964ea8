// The product's main job end to end: the real agent holds the dictation
// shortcut on the X display, the test holds the shortcut down through XTest
// and plays a LibriVox recording into a sound-server sink whose monitor is
// the agent's microphone, then lets go. The agent records, recognises with
// pocketsphinx (its speech command), pastes into a small X client and keeps
// the dictation in its store. The text must be as good as pocketsphinx run
// on the file itself.

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "fakes/paste_target/paste_target_process.h"
#include "stenor/service/agent_process_test_support.h"
#include "stenor/store/sqlite.h"
#include "support/pulse_server.h"

namespace stenor::testing {
namespace {

const fs::path kPocketSphinx = "/usr/bin/pocketsphinx_continuous";
const fs::path kLibriVox = "/usr/share/pocketsphinx/test/data/librivox";
// Five passages of one LibriVox chapter, read one after the other.
const char* kRecordings[] = {
    "sense_and_sensibility_01_austen_64kb-0870", "sense_and_sensibility_01_austen_64kb-0880",
    "sense_and_sensibility_01_austen_64kb-0890", "sense_and_sensibility_01_austen_64kb-0920",
    "sense_and_sensibility_01_austen_64kb-0930",
};

// Lower-case words without punctuation.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// Word error rate: the word-level edit distance over the reference length.
double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  const auto ref = words(reference), hyp = words(hypothesis);
  std::vector<size_t> previous(hyp.size() + 1), current(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j)
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
    std::swap(previous, current);
  }
  return static_cast<double>(previous[hyp.size()]) / static_cast<double>(ref.size());
}

// The reference transcript of one recording from the data set's list.
std::string referenceTranscript(const std::string& recording) {
  std::istringstream list(support::readText(kLibriVox / "transcription"));
  for (std::string line; std::getline(list, line);) {
    if (line.find("(" + recording + ")") == std::string::npos) continue;
    const size_t begin = line.find("<s>") + 3, end = line.find("</s>");
    return line.substr(begin, end - begin);
  }
  return {};
}

// Holds and lets go of keys from a client of its own, through XTest.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void press(const std::vector<KeySym>& keys) {
    for (KeySym key : keys) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, CurrentTime);
    XSync(display_, False);
  }
  void release(const std::vector<KeySym>& keys) {
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *key), False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

class HotkeyDictationX11 : public support::TempHomeTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    server = support::testPulseServer();
    if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
    if (!fs::exists(kPocketSphinx) || !fs::exists(kLibriVox)) GTEST_SKIP() << "pocketsphinx is not installed";
    ASSERT_TRUE(keyboard.ok());
  }

  fs::path dataHome() const { return tempHome.root() / "data"; }
  fs::path statusDir() const { return dataHome() / "Vantle" / "Stenor" / "status"; }
  fs::path storeDB() const { return dataHome() / "Vantle" / "vantle.sqlite3"; }
  fs::path socket() const { return dataHome() / "Vantle" / "Stenor" / "run" / "agent.sock"; }

  std::optional<std::string> storeText(const std::string& sql) {
    sqlite::Connection connection(storeDB());
    auto statement = connection.prepare(sql);
    if (!statement.step()) return std::nullopt;
    return statement.optionalText(0);
  }

  std::optional<std::string> server;
  Keyboard keyboard;
};

TEST_F(HotkeyDictationX11, ARecordingSpokenWhileTheShortcutIsHeldLandsInTheFocusedClientAndTheStore) {
  const std::string sink = support::pulseDeviceName("vantle_dictation", "speaker");
  const std::string microphone = support::pulseDeviceName("vantle_dictation", "microphone");
  // At the recording's own rate and channel count, so that the sound
  // server converts nothing on the way.
  support::PulseModule speaker(*server, "module-null-sink", {"sink_name=" + sink, "rate=16000", "channels=1"});
  // What the sink plays, as a microphone (a sink's own monitor is not one).
  support::PulseModule mic(*server, "module-remap-source",
                           {"master=" + sink + ".monitor", "source_name=" + microphone, "rate=16000", "channels=1",
                            "source_properties=device.description=Dictation"});
  support::writeText(statusDir() / "audio-input.json", "{\"deviceId\":\"" + microphone + "\"}");
  // Hold to talk on Control+Option+Shift+F11 (virtual key 103).
  support::writeText(dataHome() / "Vantle" / "trigger-state.json",
                     R"({"version": 1, "settings": {"captureMode": "hold", "hotkey": {"label": "⌃⌥⇧F11",
                         "keyCode": 103, "modifiers": ["ctrl", "option", "shift"]}}})");
  const std::string speechCommand = kPocketSphinx.string() + " -infile {audio} -logfn /dev/null > {output}";

  fakes::PasteTargetProcess target({"--name", "Notes"});
  ASSERT_EQ(target.nextLine(), "ready");
  AgentProcess agent({"--standard-paths"}, {{"PULSE_SERVER", *server},
                                            {"VANTLE_STENOR_ASR_COMMAND", speechCommand},
                                            {"VANTLE_STENOR_ASR_MODEL_ID", "pocketsphinx-en-us"},
                                            {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"}});
  waitForStage(statusDir(), "hotkey-listening");

  const std::vector<KeySym> shortcut{XK_Control_L, XK_Alt_L, XK_Shift_L, XK_F11};
  keyboard.press(shortcut);
  waitForStage(statusDir(), "recording");
  std::string reference, direct;
  for (const char* name : kRecordings) {
    const fs::path recording = kLibriVox / (std::string(name) + ".wav");
    const auto played = support::runChild({"/usr/bin/paplay", "--server=" + *server, "--device=" + sink, recording.string()});
    ASSERT_EQ(played.exitStatus, 0) << played.standardError;
  }
  keyboard.release(shortcut);
  for (const char* name : kRecordings) {
    reference += referenceTranscript(name) + " ";
    direct += support::runChild({kPocketSphinx.string(), "-infile", (kLibriVox / (std::string(name) + ".wav")).string(),
                                 "-logfn", "/dev/null"})
                  .standardOutput +
              " ";
  }

  const auto pasted = fakes::PasteTargetProcess::pastedText(target.nextLine(std::chrono::seconds(60)));
  ASSERT_TRUE(pasted) << "nothing was pasted";
  ASSERT_EQ(words(reference).size(), 71u);
  const double agentRate = wordErrorRate(reference, *pasted);
  const double directRate = wordErrorRate(reference, direct);
  EXPECT_LE(agentRate, directRate + 0.05) << "agent: " << *pasted << "\ndirect: " << direct;
  std::cout << "word error rate: agent " << agentRate << ", pocketsphinx on the files " << directRate << "\n";

  support::waitUntil([&] {
    return storeText("SELECT status FROM capture_sessions WHERE kind = 'dictation'") == std::optional<std::string>("completed");
  });
  EXPECT_EQ(storeText("SELECT COALESCE(NULLIF(cleaned_text, ''), raw_text) FROM transcript_segments"), *pasted);
  EXPECT_EQ(storeText("SELECT product_mode FROM capture_sessions"), "talk");
  const auto ended = agent.stop(SIGTERM);
  EXPECT_EQ(ended.signal, SIGTERM) << ended.standardError;
}

}  // namespace
}  // namespace stenor::testing
