/*
 * Checks the three command runners by giving real shell lines to them and reading back what the
 * child wrote, or the exact text of the error thrown. Most cases call the runners in the test
 * process; those on memory use and file modes start the built stenor program instead, because peak
 * memory and umask belong to a whole process. The fixture's temporary home holds the files the
 * tests make. Tables of rows reuse one output path, so a row must not leave a transcript that the
 * next could mistake for its own.
 */
#include "stenor/runtimes/command_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/error.h"
#include "foundation/text_units.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/runtimes/shell_quote.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using support::readText;
using support::writeText;
using CommandRunner = support::TempHomeTest;

// Returns the pieces that end in a NUL; bytes after the last NUL are dropped. An empty argument
// survives as an empty string, since its NUL is still there: "a\0\0" gives "a" and "".
std::vector<std::string> splitNul(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
    out.push_back(bytes.substr(start, end - start));
  return out;
}

TEST(FillPlaceholders, QuotesEachValueAndNeverRescansSubstitutedText) {
  // A single quote cannot be escaped inside single quotes, so the quoted word is closed, an
  // escaped quote added and the word reopened.
  EXPECT_EQ(shellQuote("/tmp/it's.wav"), "'/tmp/it'\\''s.wav'");
  // The value of {audio} is itself the text of a placeholder: a second pass over the result would
  // turn it into 'o'. A name without a value, {missing}, stays as written.
  EXPECT_EQ(fillPlaceholders("run {audio} {output} {audio}{missing}", {{"{audio}", "{output}"}, {"{output}", "o"}}),
            "run '{output}' 'o' '{output}'{missing}");
  EXPECT_EQ(fillPlaceholders("plain text", {{"{input}", "x"}}), "plain text");
}

// Every hostile value must reach the command as exactly one argument,
// unchanged, and nothing inside it may run.
TEST_F(CommandRunner, HostileValuesReachTheCommandAsOneWordEach) {
  const fs::path root = tempHome.root();
  const fs::path marker = root / "pwned";
  // The last value is empty: unquoted it would vanish from the command line and shift the
  // arguments after it.
  const std::vector<std::string> hostile = {
      "/tmp/it's.wav",
      "$(touch " + marker.string() + ")",
      "`touch " + marker.string() + "`",
      "a b  c\td",
      "line one\nline two",
      "\"double\" 'single' \\back",
      "{output} {language}",
      "*; touch " + marker.string() + " #",
      "~ !! $HOME ${HOME}",
      "",
  };
  for (const std::string& value : hostile) {
    SCOPED_TRACE(value);
    // The output path is hostile too, with a space, a quote, a command substitution and a
    // placeholder's name. Its folder does not exist before the first run, so the redirection
    // depends on the runner making it.
    const fs::path output = root / "out dir" / "it's $(x) {audio}.txt";
    fs::remove(output);
    // The shell's printf repeats its format for each argument, so every word ends in a NUL. The
    // value goes in twice, as {audio} and as {language}.
    const fs::path result =
        runTranscriptionCommand("printf '%s\\0' {audio} {language} {output} > {output}", value, output, value);
    EXPECT_EQ(result, output);
    // Exactly three pieces prove that no value was split or dropped; NUL is the one separator that
    // cannot occur inside an argument.
    EXPECT_EQ(splitNul(readText(output)), (std::vector<std::string>{value, value, output.string()}));
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(CommandRunner, TranscriptionStatusNoSpeechAndExcerptRules) {
  const fs::path output = tempHome.root() / "t" / "transcript.txt";
  struct Row {
    std::string name;
    std::string commandTemplate;
    std::string expectedError;  // empty: success
  };
  // Prints 200 × 10 = 2000 characters. The default excerpt keeps the first 800, which are the 80
  // repeats the expected error is built from.
  const std::string longLog = "for i in {1..200}; do printf abcdefghij >&2; done; exit 3";
  // The no-speech phrases match in either case and from either stream, and outrank the exit
  // status. A signal is reported by its bare number, 15 for TERM, not as 128 + 15.
  const std::vector<Row> rows = {
      {"no speech in capitals", "echo 'NO SPEECH found' >&2; exit 1", "no speech was detected"},
      {"empty transcript", "echo 'result: Empty Transcript'; exit 2", "no speech was detected"},
      {"silent failure", "exit 4", "socket failed: transcription command failed with status 4"},
      {"long log", longLog,
       "socket failed: transcription command failed with status 3: " + [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "abcdefghij";
         return s;
       }()},
      {"white space only", "printf '  \\n\\t ' > {output}", "no speech was detected"},
      {"nothing written", "true", "The file " + output.string() + " doesn't exist."},
      {"writes .txt instead", "printf hello > {output}.txt", ""},
      {"killed by a signal", "kill -TERM $$", "socket failed: transcription command failed with status 15"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A transcript left by an earlier row would be found by "nothing written" and hide its error.
    fs::remove_all(output.parent_path());
    try {
      const fs::path result = runTranscriptionCommand(row.commandTemplate, "/a.wav", output, "auto");
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_EQ(row.expectedError, "");
      EXPECT_EQ(readText(result), "hello");
      EXPECT_EQ(result.filename(), "transcript.txt.txt");
    } catch (const foundation::Error& e) {
      EXPECT_EQ(e.description(), row.expectedError);
    }
    EXPECT_FALSE(fs::exists(output.string() + ".runtime.log"));
  }
}

// A speech command that prints without end must not take the agent's
// memory with it: the log's excerpt and phrases come from one bounded pass.
TEST_F(CommandRunner, AHugeLogOfAFailedCommandIsReadInBoundedMemory) {
  const std::string line(1000, 'e');
  // 300,000,000 bytes without one newline, so a reader that works line by line would have to hold
  // them all.
  const std::string flood = "head -c 300000000 /dev/zero | tr '\\0' x";
  struct Row {
    const char* what;
    std::string command;
    std::string error;
  } rows[] = {
      // The one-shot command quotes the end of the log.
      {"excerpt", "printf '\\n\\n  " + line + "'; " + flood + "; exit 3",
       "stenor failed: socket failed: transcription command failed with status 3: \u2026" + std::string(800, 'x') +
           "\n"},
      {"no speech at the very end", flood + "; echo; echo 'No Speech'; exit 1", "stenor failed: no speech was detected\n"},
  };
  // The test process as large as earlier tests in it may have left it: the
  // figure is the agent's own all the same.
  std::vector<char> earlierTests(150 << 20);
  // Touches 150 MiB page by page, more than the 100 MiB allowed below, so a figure that took in
  // this process's memory would fail the check.
  for (size_t i = 0; i < earlierTests.size(); i += 4096) earlierTests[i] = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path output = tempHome.root() / "flood" / "transcript.txt";
    writeText(tempHome.root() / "clip.wav", "RIFF");
    const auto run = support::runChild({(support::binaryDirectory() / "stenor").string(), "transcribe", "--audio",
                                        (tempHome.root() / "clip.wav").string(), "--output", output.string(),
                                        "--command", row.command, "--status-dir",
                                        (tempHome.root() / "status").string()});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, row.error);
    // The bound is about a third of the log's size, so holding the whole log at once cannot pass.
    EXPECT_LT(run.maxResidentKiB, 100 * 1024) << "peak resident memory in KiB";
    EXPECT_TRUE(fs::is_empty(output.parent_path())) << "the log is gone";
  }
}

// The speech command's transcript is the user's alone while the command
// writes it, not only once it is moved into place.
TEST_F(CommandRunner, TheSpeechCommandsTranscriptIsOwnerOnlyFromItsFirstByte) {
  const fs::path output = tempHome.root() / "t" / "transcript.txt";
  const fs::path seen = tempHome.root() / "mode-while-written";
  writeText(tempHome.root() / "clip.wav", "RIFF");
  const mode_t ours = ::umask(022);  // the agent starts with a mask that lets all read
  const auto run = support::runChild(
      {(support::binaryDirectory() / "stenor").string(), "transcribe", "--audio",
       (tempHome.root() / "clip.wav").string(), "--output", output.string(), "--command",
       "printf hello > {output}; stat -c %a {output} > " + shellQuote(seen.string()), "--status-dir",
       (tempHome.root() / "status").string()});
  ::umask(ours);
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(readText(seen), "600\n");
  EXPECT_EQ(fs::status(output).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The one-shot commands quote the end of a failing tool's log, where its
// complaint stands after its start-up chatter; the agent quotes the start.
TEST_F(CommandRunner, AFailureCanQuoteTheEndOfTheLog) {
  const fs::path output = tempHome.root() / "t" / "transcript.txt";
  const std::string chatter =
      "for i in $(seq 300); do echo 'loading layer' $i >&2; done; echo 'error: cannot read audio é' >&2; exit 1";
  const struct {
    LogExcerpt excerpt;
    std::string start, end;
  } rows[] = {
      {LogExcerpt::head, "socket failed: transcription command failed with status 1: loading layer 1\n", "layer 5"},
      {LogExcerpt::tail, "socket failed: transcription command failed with status 1: \u2026",
       "loading layer 300\nerror: cannot read audio é"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.start);
    try {
      runTranscriptionCommand(chatter, "/a.wav", output, "auto", BlankTranscript::noSpeech, row.excerpt);
      ADD_FAILURE() << "the command succeeded";
    } catch (const SpikeError& e) {
      const std::string text = e.description();
      EXPECT_TRUE(text.starts_with(row.start)) << text;
      EXPECT_NE(text.find(row.end), std::string::npos) << text;
      // The search starts at 16 to pass the ": " after "socket failed" (index 13) and find the one
      // before the excerpt. 801 is 800 characters and the ellipsis.
      EXPECT_LE(foundation::graphemeCount(text.substr(text.find(": ", 16) + 2)), 801u);
    }
  }
}

TEST_F(CommandRunner, MissingShellOutputFolderFailsBeforeRunning) {
  // A path through a plain file cannot become a folder (ENOTDIR even as root).
  writeText(tempHome.root() / "plain", "x");
  // The exception's type tells the cases apart: had the command run and failed, a SpikeError with
  // its status would come instead.
  EXPECT_THROW(runTranscriptionCommand("touch {output}", "/a.wav", tempHome.root() / "plain" / "sub" / "t.txt", "auto"),
               foundation::PlatformError);
}

TEST_F(CommandRunner, CleanupAndRewriteRunners) {
  const fs::path root = tempHome.root();
  writeText(root / "in.txt", "raw words");
  const fs::path output = root / "clean" / "out.txt";
  EXPECT_EQ(runCleanupCommand("tr a-z A-Z < {input} > {output}", root / "in.txt", output), output);
  EXPECT_EQ(readText(output), "RAW WORDS");

  try {
    runCleanupCommand("exit 9", root / "in.txt", root / "c2" / "out.txt");
    FAIL();
  } catch (const SpikeError& e) {
    EXPECT_EQ(e.description(), "cleanup command failed with status 9");
  }
  // Status 0 is not enough: a command that writes no output file is an error too.
  EXPECT_THROW(runCleanupCommand("true", root / "in.txt", root / "c3" / "out.txt"), foundation::PlatformError);

  const fs::path rewritten = root / "r" / "out.txt";
  // The trailing x shows that an absent prompt still fills an argument of its own. Were it
  // dropped, the result would be "formal|x|".
  runRewriteCommand("printf '%s|%s|%s' {mode} {custom_prompt} x > {output}", root / "in.txt", rewritten, "formal",
                    std::nullopt);
  EXPECT_EQ(readText(rewritten), "formal||x");
  runRewriteCommand("printf '%s' {custom_prompt} > {output}", root / "in.txt", rewritten, "m", "it's {mode}");
  EXPECT_EQ(readText(rewritten), "it's {mode}");
}

}  // namespace
}  // namespace stenor
