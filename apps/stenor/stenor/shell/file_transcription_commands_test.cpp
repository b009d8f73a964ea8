/*
 * Runs the built stenor binary as a child process and checks its file transcription commands from
 * outside, by exit status, both output streams, the status log, the history entries and the output
 * file. Short shell lines given as --command play the speech tool, so a test decides what the tool
 * writes, under which name, how it ends and when. Events, history and output go to paths under the
 * temporary home, and a missing status folder or marker file shows how early a run stopped. The
 * transcribe-llama command is run here just for its argument and model failures.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "foundation/json.h"
#include "foundation/paths.h"
#include "posix/process_info.h"
#include "stenor/shell/staged_output.h"
#include "support/child_process.h"
#include "support/device_output.h"
#include "support/private_mount.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

class FileTranscriptionCommands : public support::TempHomeTest {
 protected:
  // The words start with the command name, as the program's own path is put in front here. They go
  // to the child as separate arguments with no shell between, so a --command text with blanks and
  // quotes needs no escaping.
  support::ChildResult stenor(std::vector<std::string> words) {
    words.insert(words.begin(), (support::binaryDirectory() / "stenor").string());
    return support::runChild(words);
  }
  // The fixture does not create this folder, so tests can take its absence as proof that no event
  // was emitted.
  fs::path statusDir() const { return tempHome.root() / "status"; }
  fs::path history() const { return tempHome.root() / "history"; }
  fs::path audio() {
    const fs::path path = tempHome.root() / "clip.wav";
    if (!fs::exists(path)) support::writeText(path, "RIFF");
    return path;
  }
  // Returns the status events in the order they were logged, one JSON value per line.
  std::vector<foundation::JSONValue> events() const {
    std::vector<foundation::JSONValue> out;
    const std::string log = support::readText(statusDir() / "events.jsonl");
    // Takes the text up to each newline: in "{a}\n{b}\n" the newlines are at 3 and 7, giving the
    // pieces 0 to 2 and 4 to 6, and the search from 8 ends the loop. A last line without its
    // newline would be left out.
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
  // The blanks at both ends and the tool's newline are trimmed, then printing adds one newline of
  // its own.
  EXPECT_EQ(run.standardOutput, "hello from the tool\n");
  const auto log = events();
  // Neither --copy nor --paste is given, so no "copied" or "pasted" event comes after these two.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(*log[0].member("stage")->asString(), "transcribing");
  // The first event goes out before the tool runs and can name just the requested path. The last
  // one names the file that was really placed, here with the tool's ".txt".
  EXPECT_EQ(*log[0].member("textPath")->asString(), output.string());
  EXPECT_EQ(*log[1].member("stage")->asString(), "transcribed");
  EXPECT_EQ(*log[1].member("textPath")->asString(), output.string() + ".txt");
  EXPECT_EQ(*log[0].member("sessionId")->asString(), *log[1].member("sessionId")->asString());
  // Asserted rather than expected, because the next line dereferences the iterator, which is not
  // allowed for an empty folder.
  ASSERT_EQ(std::distance(fs::directory_iterator(history()), fs::directory_iterator()), 1);
  const auto entry = foundation::parseJSON(support::readText(fs::directory_iterator(history())->path()));
  EXPECT_EQ(*entry.member("kind")->asString(), "transcript");
  EXPECT_EQ(*entry.member("text")->asString(), "hello from the tool");
  EXPECT_EQ(*entry.member("audioPath")->asString(), audio().string());
}

// An --output that is no place in a folder (a FIFO, /dev/stdout, /dev/null)
// gets the tool's file written into it as it stands, whichever name the
// tool wrote; the tool itself writes to a staged file of ours.
TEST_F(FileTranscriptionCommands, AnOutputThatIsNoFileGetsTheTranscriptWrittenIntoIt) {
  if (const auto reason = support::privateMountSkipReason()) GTEST_SKIP() << *reason;
  for (const char* written : {"{output}", "{output}.txt"}) {
    for (const auto kind : support::kDeviceOutputs) {
      SCOPED_TRACE(std::string(support::describe(kind)) + ", the tool writing " + written);
      // The log is cleared for each combination, so that the count of two events below covers this
      // run alone.
      fs::remove_all(statusDir());
      std::string requested;
      const auto run = support::runWithDeviceOutput(kind, tempHome.root(), [&](const std::string& out) {
        // The helper picks the path, so it is kept here to compare with the event's textPath.
        requested = out;
        return std::vector<std::string>{(support::binaryDirectory() / "stenor").string(), "transcribe", "--audio",
                                        audio().string(), "--output", out, "--command",
                                        std::string("printf 'words\\n' > ") + written, "--status-dir",
                                        statusDir().string()};
      });
      EXPECT_EQ(run.result.exitStatus, 0) << run.result.standardError;
      // What should arrive at each kind of output. A FIFO gets the file alone, since the printed
      // text goes to standard output. With standard output itself as the output both arrive there,
      // and the null device gives nothing back.
      const std::map<support::DeviceOutput, std::string> received{
          {support::DeviceOutput::fifo, "words\n"},
          {support::DeviceOutput::redirectedStandardOutput, "words\nwords\n"},  // the file, then the printed text
          {support::DeviceOutput::null, ""}};
      EXPECT_EQ(run.received, received.at(kind));
      // Renaming a finished file over the path would have replaced the FIFO with a regular file.
      EXPECT_TRUE(run.stayedAFIFO);
      const auto log = events();
      ASSERT_EQ(log.size(), 2u);
      // The requested name is reported even when the tool wrote "{output}.txt", because the text
      // went into the device and no ".txt" file was placed.
      EXPECT_EQ(*log[1].member("textPath")->asString(), requested);
    }
  }
}

// A FIFO output whose reader stops early (`head -c 100`) is a write error:
// the text is printed all the same, the run ends on "failed", and nothing
// staged for it is left behind.
TEST_F(FileTranscriptionCommands, AnOutputWhoseReaderGoesAwayFailsAndPrintsTheText) {
  std::string requested;
  const auto run = support::runWithAReaderThatStopsEarly(tempHome.root(), [&](const std::string& out) {
    requested = out;
    // More than a pipe holds.
    return std::vector<std::string>{(support::binaryDirectory() / "stenor").string(),
                                    "transcribe",
                                    "--audio",
                                    audio().string(),
                                    "--output",
                                    out,
                                    "--command",
                                    "yes word | head -c 200000 > {output}",
                                    "--status-dir",
                                    statusDir().string()};
  });
  std::string text;
  // 200000 bytes from the tool at 5 bytes per "word\n" make 40000 lines. Trimming drops the last
  // newline and printing puts it back, so the printed text matches exactly.
  for (int line = 0; line < 40'000; ++line) text += "word\n";
  // A normal exit with 1 shows that the broken pipe came back as a write error. Death by SIGPIPE
  // would have lost both the message and the printed text.
  EXPECT_EQ(run.result.exitStatus, 1) << "signal " << run.result.signal;
  EXPECT_EQ(run.result.standardError, "stenor failed: write " + requested + ": Broken pipe\n");
  // Compared inside EXPECT_TRUE so that a mismatch reports a size instead of dumping 200000 bytes.
  EXPECT_TRUE(run.result.standardOutput == text) << run.result.standardOutput.size() << " bytes printed";
  EXPECT_EQ(run.received, text.substr(0, 100));
  EXPECT_TRUE(run.stayedAFIFO);
  EXPECT_EQ(*events().back().member("stage")->asString(), "failed");
  // Other entries may be in this folder; a leftover is a name that StagedOutput itself recognises
  // as a stage.
  for (const auto& entry : fs::directory_iterator(foundation::paths::privateScratchDirectory()))
    EXPECT_FALSE(StagedOutput::isStageName(entry.path().filename().string())) << entry.path();
}

// The folders it makes for its output are the user's alone, as the output is.
TEST_F(FileTranscriptionCommands, MissingOutputFoldersAreMadeForTheUserAlone) {
  // Two levels are missing, so the mode is checked on the intermediate folder as well as on the
  // last one.
  const fs::path output = tempHome.root() / "new" / "deeper" / "t.txt";
  const auto run = stenor({"transcribe", "--audio", audio().string(), "--output", output.string(), "--command",
                           "printf 'hello' > {output}", "--status-dir", statusDir().string()});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  for (const fs::path& folder : {output.parent_path(), output.parent_path().parent_path()}) {
    SCOPED_TRACE(folder);
    // The comparison is exact, mode 0700, so a single group or other bit fails it.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  }
  // The file holds the tool's bytes unchanged; the newline is added just to the printed text.
  EXPECT_EQ(support::readText(output), "hello");
}

TEST_F(FileTranscriptionCommands, ATranscriptThatCannotBePrintedFailsTheCommand) {
  const fs::path output = tempHome.root() / "t.txt";
  // The first word after the script becomes $0 and the rest "$@", so the shell starts stenor with
  // its arguments intact. With exec the exit status is stenor's own, and /dev/full refuses writes
  // with "No space left on device".
  const auto run = support::runChild(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", (support::binaryDirectory() / "stenor").string(),
       "transcribe", "--audio", audio().string(), "--output", output.string(), "--command",
       "printf 'hello' > {output}", "--history-dir", history().string(), "--status-dir", statusDir().string()});
  // Printing is the last step, after the file and the history entry are in place, yet its failure
  // must still decide the exit status.
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardError, "stenor failed: write standard output: No space left on device\n");
}

TEST_F(FileTranscriptionCommands, MissingArgumentsFailBeforeAnythingIsWritten) {
  // The rows also fix the order of the checks: "/nowhere" is not complained about because --audio
  // is missing first, and the last row has valid audio, so it gets as far as resolving the model.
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
    // transcribe checks its arguments before the first event and outside the block that emits
    // "failed", so such a run leaves no trace in the status folder.
    EXPECT_FALSE(fs::exists(statusDir()));
  }
}

TEST_F(FileTranscriptionCommands, FailingToolEndsTheCommandAfterItsFirstEvent) {
  const auto run = stenor({"transcribe", "--audio", audio().string(), "--output",
                           (tempHome.root() / "t.txt").string(), "--command", "exit 7", "--status-dir",
                           statusDir().string()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardError, "stenor failed: socket failed: transcription command failed with status 7\n");
  // The status channel ends on the failure with its words, not on "transcribing".
  const auto log = events();
  // One event from before the tool ran and one from the handler that catches the tool's error and
  // throws it on.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(*log[1].member("stage")->asString(), "failed");
  EXPECT_EQ(*log[1].member("message")->asString(), "socket failed: transcription command failed with status 7");
  EXPECT_EQ(*log[1].member("sessionId")->asString(), *log[0].member("sessionId")->asString());
}

// The audio file is checked before the tool runs: what is wrong with it is
// said with its path. A pipe given as /dev/stdin is refused (its bytes can be
// read only once); a regular file given that way is transcribed.
TEST_F(FileTranscriptionCommands, TranscribeChecksTheAudioFileFirst) {
  const fs::path empty = tempHome.root() / "empty.wav";
  support::writeText(empty, "");
  // The tool touches this file first, so its existence tells whether the tool was started.
  const fs::path marker = tempHome.root() / "tool-ran";
  const fs::path output = tempHome.root() / "t.txt";
  const std::string stenorPath = (support::binaryDirectory() / "stenor").string();
  // The tool copies the audio bytes as its transcript, which lets the accepted row prove that the
  // right input was read.
  const std::string command = "touch " + marker.string() + "; cat {audio} > {output}";
  // The single quotes keep the semicolon and the redirection for the tool's shell. The command and
  // the paths in it must therefore contain no single quote.
  const auto transcribeLine = [&](const std::string& audio) {
    return stenorPath + " transcribe --audio " + audio + " --output " + output.string() + " --command '" + command +
           "' --status-dir " + statusDir().string();
  };
  const struct {
    std::string shellLine;
    std::string error;  // empty: transcribed
  } rows[] = {
      {transcribeLine((tempHome.root() / "none.wav").string()),
       "The audio file " + (tempHome.root() / "none.wav").string() + " does not exist."},
      {transcribeLine(empty.string()), "The audio file " + empty.string() + " is empty."},
      {"printf RIFFdata | " + transcribeLine("/dev/stdin"), "The audio file /dev/stdin is not a regular file."},
      {transcribeLine("/dev/stdin") + " < " + audio().string(), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shellLine);
    // Both traces are removed before each row, so the rows do not depend on their order.
    fs::remove(marker);
    fs::remove_all(statusDir());
    const auto run = support::runChild({"/bin/sh", "-c", row.shellLine});
    if (row.error.empty()) {
      EXPECT_EQ(run.exitStatus, 0) << run.standardError;
      // These are the four bytes of clip.wav, given through standard input, plus the printed
      // newline.
      EXPECT_EQ(run.standardOutput, "RIFF\n");
      continue;
    }
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, "stenor failed: " + row.error + "\n");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(statusDir()));
  }
}

// A recognised text is printed even when it cannot be put in place; the
// output's folder is checked before the tool runs.
TEST_F(FileTranscriptionCommands, TranscribeChecksTheOutputFirstAndNeverLosesTheText) {
  const fs::path folder = tempHome.root() / "a-folder";
  fs::create_directories(folder);
  const fs::path marker = tempHome.root() / "tool-ran";
  // The output names an existing folder, which the destination check refuses before the tool
  // starts; the marker below confirms it.
  auto run = stenor({"transcribe", "--audio", audio().string(), "--output", folder.string(), "--command",
                     "touch " + marker.string() + "; printf words > {output}"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardError, "stenor failed: The output " + folder.string() + " cannot be written: it is a folder.\n");
  EXPECT_FALSE(fs::exists(marker));

  const fs::path output = tempHome.root() / "t.txt";
  // The path is free when the destination is checked, and the tool itself then makes a folder
  // there. That way the failure comes at the final rename, when the text is already recognised.
  run = stenor({"transcribe", "--audio", audio().string(), "--output", output.string(), "--command",
                "printf words > {output}; mkdir " + output.string(), "--status-dir", statusDir().string()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardOutput, "words\n");
  EXPECT_EQ(run.standardError, "stenor failed: rename " + output.string() + ": Is a directory\n");
  // Placing the file threw before "transcribed" could be emitted, so the log goes from
  // "transcribing" to "failed".
  EXPECT_EQ(*events().back().member("stage")->asString(), "failed");
}

// The command's own rule: blanks are an empty transcript, kept and printed
// as one, not "no speech".
TEST_F(FileTranscriptionCommands, ATranscriptOfOnlyBlanksIsSavedAndPrintedEmpty) {
  const fs::path output = tempHome.root() / "t.txt";
  const auto run = stenor({"transcribe", "--audio", audio().string(), "--output", output.string(), "--command",
                           "printf '  \\n \\n' > {output}", "--history-dir", history().string(), "--status-dir",
                           statusDir().string()});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "\n");
  // Trimming applies to the text for history, clipboard and printing; the placed file keeps the
  // blanks as the tool wrote them.
  EXPECT_EQ(support::readText(output), "  \n \n");
  const auto entry = foundation::parseJSON(support::readText(fs::directory_iterator(history())->path()));
  EXPECT_EQ(*entry.member("text")->asString(), "");
  EXPECT_EQ(*events().back().member("stage")->asString(), "transcribed");
}

// A failed run leaves the user's file as it was and nothing of its own.
TEST_F(FileTranscriptionCommands, AFailedRunLeavesTheExistingOutputAlone) {
  const fs::path output = tempHome.root() / "out" / "transcript.txt";
  support::writeText(output, "yesterday's meeting");
  // The tool writes part of a text and then fails. {output} stands for a staged file, so the half
  // text does not reach the user's file.
  const auto run = stenor({"transcribe", "--audio", audio().string(), "--output", output.string(), "--command",
                           "printf 'half of it' > {output}; exit 9"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(support::readText(output), "yesterday's meeting");
  // One entry means that the staged file is gone too and just the old transcript remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(output.parent_path()), fs::directory_iterator()), 1);
}

// Two runs from one folder, both with the default "transcript.txt": each
// reads its own tool's text. The first tool writes, then waits until the
// second has written too before it ends.
TEST_F(FileTranscriptionCommands, TwoRunsFromOneFolderKeepTheirOwnText) {
  const fs::path folder = tempHome.root() / "work";
  fs::create_directories(folder);
  // The second tool makes this file after writing its text, and the first tool polls for it. The
  // loop stops after 2000 sleeps of 0.01 seconds, about 20 seconds, so a failed second run cannot
  // hold the first one forever.
  const fs::path secondWrote = tempHome.root() / "second-wrote";
  // (The outer shell must leave the "$" to the tool's own shell.)
  const std::string waitForSecond = "i=0; while [ ! -e " + secondWrote.string() +
                                    " ] && [ \\$i -lt 2000 ]; do sleep 0.01; i=\\$((i+1)); done";
  // No --output is given, so the default name is taken in the folder that the shell changed to.
  // The command is in double quotes because the printf words inside use single ones.
  const auto command = [&](const std::string& words, const std::string& after) {
    return "cd " + folder.string() + " && " + (support::binaryDirectory() / "stenor").string() +
           " transcribe --audio " + audio().string() + " --command \"printf '" + words + "' > {output}; " + after +
           "\"";
  };
  support::Child first({"/bin/sh", "-c", command("first words", waitForSecond)});
  // The second starts once the first's tool has written its file.
  const auto firstWrote = [&] {
    // The staged name is not known here, so a file of any name counts. It must be non-empty, since
    // the shell creates the redirection's target before printf writes to it.
    for (const auto& entry : fs::directory_iterator(folder))
      if (fs::file_size(entry.path()) > 0) return true;
    return false;
  };
  support::waitUntil(firstWrote);
  const auto second = support::runChild({"/bin/sh", "-c", command("second words", "touch " + secondWrote.string())});
  // The second tool's touch has released the first by now; it is waited for last because it was
  // started in the background.
  const auto firstRun = first.wait();
  ASSERT_EQ(firstRun.exitStatus, 0) << firstRun.standardError;
  ASSERT_EQ(second.exitStatus, 0) << second.standardError;
  // With one shared working file, the first run would read back "second words", as its tool ends
  // after the second has written.
  EXPECT_EQ(firstRun.standardOutput, "first words\n");
  EXPECT_EQ(second.standardOutput, "second words\n");
  // Whichever placed its file last, the file is one whole transcript.
  const std::string placed = support::readText(folder / "transcript.txt");
  EXPECT_TRUE(placed == "first words" || placed == "second words") << placed;
}

// Killed outright, the command runs no clean-up: the speech tool must go
// with it rather than write into the output later.
TEST_F(FileTranscriptionCommands, TheSpeechToolDiesWithAKilledCommand) {
  const fs::path pidFile = tempHome.root() / "tool.pid";
  // The id is written to a ".tmp" file and renamed, so the wait below cannot see a pid file that
  // is still empty. exec keeps the process id, so the recorded number is that of the sleep.
  support::Child run({(support::binaryDirectory() / "stenor").string(), "transcribe", "--audio", audio().string(),
                      "--output", (tempHome.root() / "t.txt").string(), "--command",
                      "echo $$ > " + pidFile.string() + ".tmp && mv " + pidFile.string() + ".tmp " +
                          pidFile.string() + " && exec sleep 300"});
  support::waitUntil([&] { return fs::exists(pidFile); });
  const pid_t tool = std::stoi(support::readText(pidFile));
  // The tool must be seen alive first, or its absence at the end would prove nothing.
  ASSERT_TRUE(posix::isProcessAlive(tool));
  ::kill(run.pid(), SIGKILL);
  EXPECT_EQ(run.wait().signal, SIGKILL);
  // Polled, because the tool's end may come a little after that of the command.
  support::waitUntil([&] { return !posix::isProcessAlive(tool); });
}

TEST_F(FileTranscriptionCommands, TranscribesARealRecordingWithPocketSphinx) {
  const fs::path tool = "/usr/bin/pocketsphinx_continuous";
  const fs::path recording = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";
  if (!fs::exists(tool) || !fs::exists(recording)) GTEST_SKIP() << "pocketsphinx is not installed";
  // The recogniser's log is discarded, and its standard output becomes the transcript.
  const auto run = stenor({"transcribe", "--audio", recording.string(), "--output",
                           (tempHome.root() / "t.txt").string(), "--command",
                           tool.string() + " -infile {audio} -logfn /dev/null > {output}"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  // "he was not an ill disposed young man", as the recogniser hears it.
  EXPECT_NE(run.standardOutput.find("young man"), std::string::npos) << run.standardOutput;
}

}  // namespace
}  // namespace stenor
