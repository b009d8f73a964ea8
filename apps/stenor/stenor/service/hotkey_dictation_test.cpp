// The product's main job end to end: the real agent holds the dictation
// shortcut on the X display, the test holds the shortcut down through XTest
// and plays a LibriVox recording into a sound-server sink whose monitor is
// the agent's microphone, then lets go. The agent records, recognises with
// pocketsphinx (its speech command), pastes into a small X client and keeps
// the dictation in its store. The text must be as good as pocketsphinx run
// on the played file itself, given the same silence before and after it
// that the microphone heard: pocketsphinx's word error rate on a LibriVox
// reading moves by up to 0.1 with the length of the leading silence, down
// to a few milliseconds (where its 10 ms frames fall).

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "fakes/paste_target/paste_target_process.h"
#include "foundation/json.h"
#include "stenor/service/agent_process_test_support.h"
#include "stenor/service/x11_dictation_test_support.h"
#include "stenor/store/sqlite.h"
#include "support/pulse_server.h"

namespace stenor::testing {
namespace {

const fs::path kPocketSphinx = "/usr/bin/pocketsphinx_continuous";
const fs::path kLibriVox = "/usr/share/pocketsphinx/test/data/librivox";
const char* kRecording = "sense_and_sensibility_01_austen_64kb-0870";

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

// The samples of a 16-bit PCM WAV file.
std::vector<std::int16_t> samplesOf(const fs::path& file) {
  const std::string bytes = support::readText(file);
  size_t at = 12;  // after "RIFF", the size and "WAVE"
  while (at + 8 <= bytes.size()) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      const size_t available = std::min<size_t>(size, bytes.size() - at - 8);
      std::vector<std::int16_t> out(available / 2);
      std::memcpy(out.data(), bytes.data() + at + 8, out.size() * 2);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

// Where the sound starts: the first sample that is not digital silence.
size_t firstSound(const std::vector<std::int16_t>& samples) {
  const auto found = std::find_if(samples.begin(), samples.end(), [](std::int16_t v) { return v != 0; });
  return static_cast<size_t>(found - samples.begin());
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

class HotkeyDictationX11 : public X11DictationTest<AgentHomeTest> {
 protected:
  void SetUp() override {
    if (!fs::exists(kPocketSphinx) || !fs::exists(kLibriVox)) GTEST_SKIP() << "pocketsphinx is not installed";
    X11DictationTest::SetUp();
  }

  foundation::JSONValue captureMeter() {
    const std::string line = exchange(socket(), "{\"id\":\"m\",\"method\":\"getCaptureMeter\",\"version\":1}\n");
    return *foundation::parseJSON(line).member("result");
  }
  // The frames of 16 kHz audio the agent's capture has written so far.
  std::int64_t capturedFrames() {
    const auto* frames = captureMeter().member("capturedFrameCount");
    return frames && frames->asInt() ? *frames->asInt() : 0;
  }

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
  // Keep the recording, which the agent otherwise deletes once it is transcribed.
  support::writeText(dataHome() / "Vantle" / "local-product-state.json",
                     R"({"state": {"localData": {"rawAudioRetentionEnabled": true}}})");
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
  const fs::path reading = kLibriVox / (std::string(kRecording) + ".wav");
  const std::string reference = referenceTranscript(kRecording);
  ASSERT_EQ(words(reference).size(), 22u);
  const auto sound = samplesOf(reading);
  ASSERT_FALSE(sound.empty());
  const auto readingFrames = static_cast<std::int64_t>(sound.size());

  // A microphone delivers quiet all the time; a sink with nothing to play
  // would give the agent no audio at all until the reading starts.
  support::Child quiet({"/bin/sh", "-c",
                        "exec /usr/bin/pacat --server=" + *server + " --device=" + sink +
                            " --rate=16000 --channels=1 --format=s16le < /dev/zero"});
  support::waitUntil([&] { return capturedFrames() > 0; });
  const std::int64_t before = capturedFrames();
  const auto played = support::runChild({"/usr/bin/paplay", "--server=" + *server, "--device=" + sink, reading.string()});
  ASSERT_EQ(played.exitStatus, 0) << played.standardError;
  // The end of the reading is still on its way through the sound server:
  // let go half a second of audio after it.
  support::waitUntil([&] { return capturedFrames() >= before + readingFrames + 8000; });
  keyboard.release(shortcut);

  // Once the capture has stopped, its recording shows what the microphone
  // heard around the reading; pocketsphinx hears the file with that silence
  // while the agent recognises.
  support::waitUntil([&] { return *captureMeter().member("state")->asString() != "recording"; });
  const auto kept = storeText("SELECT local_path FROM audio_assets");
  ASSERT_TRUE(kept && fs::exists(*kept));
  const auto heard = samplesOf(*kept);
  const size_t lead = firstSound(heard) - firstSound(sound);
  ASSERT_LE(lead + sound.size(), heard.size()) << "the recording lacks part of the reading";
  const fs::path shaped = tempHome.root() / "reading-as-heard.wav";
  ASSERT_EQ(support::runChild({"/usr/bin/sox", reading.string(), shaped.string(), "pad", std::to_string(lead) + "s",
                               std::to_string(heard.size() - lead - sound.size()) + "s"})
                .exitStatus,
            0);
  support::Child direct({kPocketSphinx.string(), "-infile", shaped.string(), "-logfn", "/dev/null"});

  const auto pasted = fakes::PasteTargetProcess::pastedText(target.nextLine(std::chrono::seconds(60)));
  ASSERT_TRUE(pasted) << "nothing was pasted";
  const std::string directText = direct.wait().standardOutput;
  const double agentRate = wordErrorRate(reference, *pasted);
  const double directRate = wordErrorRate(reference, directText);
  EXPECT_LE(std::abs(agentRate - directRate), 0.05) << "agent: " << *pasted << "\ndirect: " << directText;
  std::cout << "word error rate: agent " << agentRate << ", pocketsphinx on the file " << directRate << "\n";
  support::waitUntil([&] {
    return storeText("SELECT status FROM capture_sessions WHERE kind = 'dictation'") == std::optional<std::string>("completed");
  });
  EXPECT_EQ(storeText("SELECT COALESCE(NULLIF(cleaned_text, ''), raw_text) FROM transcript_segments"), *pasted);
  EXPECT_EQ(storeText("SELECT product_mode FROM capture_sessions"), "talk");
  // The status channel tells the dictation to its end, not only its start.
  const auto session = storeText("SELECT id FROM capture_sessions");
  ASSERT_TRUE(session);
  const std::vector<std::string> told{"recording", "transcribed", "pasted", "completed"};
  support::waitUntil([&] { return sessionStages(statusDir(), *session).size() >= told.size(); });
  EXPECT_EQ(sessionStages(statusDir(), *session), told);
  EXPECT_EQ(currentStage(statusDir()), "completed");
  const auto ended = agent.stop(SIGTERM);
  EXPECT_EQ(ended.signal, SIGTERM) << ended.standardError;
}

TEST_F(HotkeyDictationX11, EscapeCancelsARecordingTheShortcutStarted) {
  const std::string microphone = support::pulseDeviceName("vantle_dictation", "quiet");
  support::PulseModule source(*server, "module-null-source", {"source_name=" + microphone});
  support::writeText(statusDir() / "audio-input.json", "{\"deviceId\":\"" + microphone + "\"}");
  writeToggleShortcut(dataHome());
  AgentProcess agent({"--standard-paths"}, {{"PULSE_SERVER", *server},
                                            {"VANTLE_STENOR_ASR_COMMAND", "echo words > {output}"},
                                            {"VANTLE_STENOR_ASR_MODEL_ID", "echo"},
                                            {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"}});
  waitForStage(statusDir(), "hotkey-listening");
  const std::vector<KeySym> shortcut{XK_Control_L, XK_Alt_L, XK_Shift_L, XK_F11};
  keyboard.press(shortcut);
  waitForStage(statusDir(), "recording");
  keyboard.release(shortcut);
  // The agent holds Escape once its pass sees the recording.
  support::waitUntil([&] {
    keyboard.press({XK_Escape});
    keyboard.release({XK_Escape});
    return *captureMeter().member("state")->asString() == "idle";
  });
  EXPECT_EQ(storeText("SELECT COUNT(*) FROM capture_sessions"), "0");  // a cancelled recording is discarded
  const auto recording = statusEvents(statusDir());
  const auto started = std::find_if(recording.begin(), recording.end(),
                                    [](const auto& event) { return eventText(event, "stage") == "recording"; });
  ASSERT_NE(started, recording.end());
  EXPECT_EQ(sessionStages(statusDir(), eventText(*started, "sessionId")),
            (std::vector<std::string>{"recording", "canceled"}));
  EXPECT_EQ(agent.stop(SIGTERM).signal, SIGTERM);
}

}  // namespace
}  // namespace stenor::testing
