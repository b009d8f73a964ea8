#include <gtest/gtest.h>

#include "foundation/json.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

class FileTranscriptionCommands : public support::TempHomeTest {
 protected:
  support::ChildResult stenor(std::vector<std::string> words) {
    words.insert(words.begin(), (support::binaryDirectory() / "stenor").string());
    return support::runChild(words);
  }
  fs::path statusDir() const { return tempHome.root() / "status"; }
  fs::path history() const { return tempHome.root() / "history"; }
  fs::path audio() {
    const fs::path path = tempHome.root() / "clip.wav";
    if (!fs::exists(path)) support::writeText(path, "RIFF");
    return path;
  }
  std::vector<foundation::JSONValue> events() const {
    std::vector<foundation::JSONValue> out;
    const std::string log = support::readText(statusDir() / "events.jsonl");
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1)
      out.push_back(foundation::parseJSON(log.substr(begin, end - begin)));
    return out;
  }
};

TEST_F(FileTranscriptionCommands, TranscribeRunsTheCommandKeepsHistoryAndPrintsTheText) {
  const fs::path output = tempHome.root() / "out" / "t";
  fs::create_directories(output.parent_path());
  // The tool writes "<output>.txt" instead of the output itself.
  const auto run = stenor({"transcribe", "--audio", audio().string(), "--output", output.string(), "--command",
                           "printf '  hello from the tool \\n' > {output}.txt", "--history-dir", history().string(),
                           "--status-dir", statusDir().string()});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "hello from the tool\n");
  const auto log = events();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(*log[0].member("stage")->asString(), "transcribing");
  EXPECT_EQ(*log[0].member("textPath")->asString(), output.string());
  EXPECT_EQ(*log[1].member("stage")->asString(), "transcribed");
  EXPECT_EQ(*log[1].member("textPath")->asString(), output.string() + ".txt");
  EXPECT_EQ(*log[0].member("sessionId")->asString(), *log[1].member("sessionId")->asString());
  ASSERT_EQ(std::distance(fs::directory_iterator(history()), fs::directory_iterator()), 1);
  const auto entry = foundation::parseJSON(support::readText(fs::directory_iterator(history())->path()));
  EXPECT_EQ(*entry.member("kind")->asString(), "transcript");
  EXPECT_EQ(*entry.member("text")->asString(), "hello from the tool");
  EXPECT_EQ(*entry.member("audioPath")->asString(), audio().string());
}

TEST_F(FileTranscriptionCommands, MissingArgumentsFailBeforeAnythingIsWritten) {
  struct Row {
    std::vector<std::string> words;
    const char* error;
  } rows[] = {
      {{"transcribe", "--command", "true", "--status-dir", statusDir().string()},
       "stenor failed: missing required argument --audio\n"},
      {{"transcribe", "--audio", audio().string(), "--status-dir", statusDir().string()},
       "stenor failed: missing required argument --command\n"},
      {{"transcribe-llama", "--model-dir", "/nowhere"}, "stenor failed: missing required argument --audio\n"},
      {{"transcribe-llama", "--audio", audio().string(), "--model-dir", (tempHome.root() / "none").string()},
       "stenor failed: The speech model is incomplete or llama.cpp is missing. Reinstall it in Models.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    const auto run = stenor(row.words);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, row.error);
    EXPECT_FALSE(fs::exists(statusDir()));
  }
}

TEST_F(FileTranscriptionCommands, FailingToolEndsTheCommandAfterItsFirstEvent) {
  const auto run = stenor({"transcribe", "--audio", audio().string(), "--output",
                           (tempHome.root() / "t.txt").string(), "--command", "exit 7", "--status-dir",
                           statusDir().string()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardError, "stenor failed: socket failed: transcription command failed with status 7\n");
  ASSERT_EQ(events().size(), 1u);
}

TEST_F(FileTranscriptionCommands, TranscribesARealRecordingWithPocketSphinx) {
  const fs::path tool = "/usr/bin/pocketsphinx_continuous";
  const fs::path recording = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";
  if (!fs::exists(tool) || !fs::exists(recording)) GTEST_SKIP() << "pocketsphinx is not installed";
  const auto run = stenor({"transcribe", "--audio", recording.string(), "--output",
                           (tempHome.root() / "t.txt").string(), "--command",
                           tool.string() + " -infile {audio} -logfn /dev/null > {output}"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  // "he was not an ill disposed young man", as the recogniser hears it.
  EXPECT_NE(run.standardOutput.find("young man"), std::string::npos) << run.standardOutput;
}

}  // namespace
}  // namespace stenor
