/*
 * Runs the meeting transcription with small shell commands in place of speech tools, so the files
 * each tool would write are fully controlled. The cases cover refused runtimes, both timing
 * formats, a leftover timing file and a text that disagrees with its words.
 */
#include "stenor/runtimes/meeting_transcription.h"

#include <gtest/gtest.h>

#include "stenor/foundation/spike_error.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

class MeetingTranscriptionTest : public support::TempHomeTest {
 protected:
  fs::path audio() {
    const fs::path path = tempHome.root() / "meeting.wav";
    support::writeText(path, "RIFF");
    return path;
  }
  fs::path output() const { return tempHome.root() / "m" / "1.txt"; }
  // The commands write by shell redirection, which does not create missing folders.
  void SetUp() override { fs::create_directories(output().parent_path()); }
};

// The text here has a line break that the plain-text output lacks, so the expected result shows
// which of the two texts is returned.
const char* kTimings =
    R"({"schemaVersion":1,"text":"Hello,\n  world.","words":[{"text":"Hello,","startMs":0,"endMs":400},{"text":"world.","startMs":450,"endMs":900}]})";

TEST_F(MeetingTranscriptionTest, RefusesRuntimesWithoutWordTimingsBeforeRunning) {
  for (std::optional<std::string> runtime : {std::optional<std::string>(), std::optional<std::string>("whisper"),
                                             std::optional<std::string>("llama.cpp")}) {
    SCOPED_TRACE(runtime.value_or("(none)"));
    try {
      // Had the command run, it would have left a file ending in ".ran"; its absence shows that
      // the refusal came first.
      MeetingTranscription::process("touch {output}.ran", runtime, audio(), output());
      ADD_FAILURE();
    } catch (const SpikeError& e) {
      EXPECT_EQ(e.description(),
                "socket failed: This speech runtime does not provide meeting word timestamps. Use an installed "
                "Parakeet or Whisper model.");
    }
    EXPECT_FALSE(fs::exists(output().string() + ".ran"));
  }
}

TEST_F(MeetingTranscriptionTest, BackendWritesTimingsBesideTheText) {
  support::writeText(tempHome.root() / "timings.json", kTimings);
  // The line ends in the function name f, so the appended option and path become its $1 and $2,
  // and the timings are copied to the path asked for. The spaces and newline around the printed
  // text must be trimmed away.
  const std::string command = "printf '  Hello, world.\\n' > {output}; f() { cp " +
                              (tempHome.root() / "timings.json").string() + " \"$2\"; }; f";
  const auto transcript = MeetingTranscription::process(command, "Aurelo", audio(), output());
  EXPECT_EQ(transcript.text(), "Hello, world.");
  ASSERT_EQ(transcript.words().size(), 2u);
  EXPECT_EQ(transcript.words()[1], (modelry::TranscribedWord{"world.", 450, 900}));
  EXPECT_TRUE(fs::exists(output().string() + ".words.json"));
}

TEST_F(MeetingTranscriptionTest, WhisperFullJSONIsReadFromTheJsonBesideTheOutput) {
  const fs::path json = tempHome.root() / "whisper.json";
  support::writeText(json, R"({"transcription":[{"text":" Hi there","tokens":[{"text":" Hi","offsets":{"from":0,"to":300}},{"text":" there","offsets":{"from":300,"to":700}}]}]})");
  // whisper-cli is asked for " -ojf"; the stand-in line ignores its arguments.
  const std::string command = "printf 'Hi there' > {output}; cp " + json.string() + " {output}.json; : ";
  const auto transcript = MeetingTranscription::process(command, "Whisper.CPP", audio(), output());
  EXPECT_EQ(transcript.text(), "Hi there");
  EXPECT_EQ(transcript.words().size(), 2u);
}

TEST_F(MeetingTranscriptionTest, StaleTimingsAndDisagreeingTextFail) {
  // A file left from an earlier run is removed first, so a tool that writes
  // no timings fails instead of returning old words.
  support::writeText(output().string() + ".words.json", kTimings);
  // The final ":" swallows the appended arguments and succeeds, so the command itself works and
  // the error comes from reading the absent timing file.
  EXPECT_THROW(MeetingTranscription::process("printf 'Hello, world.' > {output}; :", "aurelo", audio(), output()),
               foundation::PlatformError);

  support::writeText(tempHome.root() / "timings.json", kTimings);
  // The timing file is valid by itself; it fails only when its words are joined with the other
  // text.
  const std::string disagreeing = "printf 'Something else' > {output}; f() { cp " +
                                  (tempHome.root() / "timings.json").string() + " \"$2\"; }; f";
  EXPECT_THROW(MeetingTranscription::process(disagreeing, "aurelo", audio(), output()),
               modelry::TimedTranscript::TimingError);
}

}  // namespace
}  // namespace stenor
