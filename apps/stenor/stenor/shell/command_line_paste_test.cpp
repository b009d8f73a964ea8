/*
 * Checks target choice and result messages in process, then runs the real stenor binary as a child
 * and judges it from outside: exit status, output, the stages in events.jsonl and the clipboard
 * left behind. The fixture tests need an X display and are skipped without one. Paste tests start
 * a fake target process and read from its output what it received.
 */
#include "stenor/shell/command_line_paste.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/paste_target/paste_target_process.h"
#include "foundation/json.h"
#include "input/x11_pasteboard.h"
#include "stenor/store/local_store.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

TEST(CommandLinePaste, TheProcessIdWinsThenTheNamedApplicationThenTheFrontmostOne) {
  // "notes" is both the identifier of 10 and the exact name of 30, and "Notes" differs from it
  // only in case, so a search that tried all names first would give 30 instead of 10.
  const std::vector<input::RunningApplication> apps{
      {10, "Notes", std::string("notes")}, {20, "Editor", std::string("notes-helper")}, {30, "notes", std::nullopt}};
  struct Row {
    const char* name;
    std::optional<std::string> app;
    std::optional<std::int32_t> pid;
    std::optional<std::int32_t> frontmost;
    std::optional<std::int32_t> expected;
  };
  // Process id 99 is not in the list above, which shows that a given id is passed through
  // unchecked. "EDITOR" equals no name or identifier exactly, so it ends at the frontmost id, 5.
  const std::vector<Row> rows{
      {"pid wins over the name", "Editor", 99, 5, 99},
      {"name before identifier, in order", "notes", std::nullopt, 5, 10},
      {"identifier of a differently named app", "notes-helper", std::nullopt, 5, 20},
      {"case matters", "EDITOR", std::nullopt, 5, 5},
      {"unknown name falls back to the frontmost", "Nothing", std::nullopt, 5, 5},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resolveCommandLineTarget(row.app, row.pid, apps, row.frontmost), row.expected);
  }
}

// The stage passed in appears only for the paste that landed; the other results report
// "paste-fallback" with their reason in brackets.
TEST(CommandLinePaste, EachResultHasItsStageAndMessage) {
  const std::string landed = "Pasted into the focused app and restored the clipboard";
  struct Row {
    InsertionResult result;
    InsertionStatus expected;
  };
  for (const Row& row : {
           Row{InsertionResult::pasted("Editor"), {"recovered-pasted", landed}},
           Row{InsertionResult::copiedSecureInput("Editor"),
               {"paste-fallback", "Paste did not land (secure-input); the text is on the clipboard"}},
           Row{InsertionResult::copiedNoTarget(),
               {"paste-fallback", "Paste did not land (no-target); the text is on the clipboard"}},
           Row{InsertionResult::copiedNeedsAccessibility(),
               {"paste-fallback", "Paste did not land (needs-accessibility); the text is on the clipboard"}},
       }) {
    SCOPED_TRACE(row.expected.message);
    EXPECT_EQ(insertionStatus(row.result, "recovered-pasted"), row.expected);
  }
}

class CommandLinePasteX11 : public support::TempHomeTest {
 protected:
  // Skipping in SetUp keeps the test body from running at all.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
  }
  support::ChildResult stenor(std::vector<std::string> words, const support::Environment& environment = {}) {
    words.insert(words.begin(), (support::binaryDirectory() / "stenor").string());
    return support::runChild(words, environment);
  }
  fs::path statusDir() const { return tempHome.root() / "status"; }
  // Lists the "stage" of each event in file order. Only text closed by a newline counts as a
  // record, so an unfinished last line is left out.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    const std::string log = support::readText(statusDir() / "events.jsonl");
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1)
      out.push_back(*foundation::parseJSON(log.substr(begin, end - begin)).member("stage")->asString());
    return out;
  }
  // What a client reading CLIPBOARD gets now; takes the clipboard after,
  // which also ends a server a command left behind.
  static std::string clipboardText() {
    input::X11Pasteboard reader;
    // Only the first representation of the first item is compared. Reading is destructive because
    // of the setString below, so a test calls this once, after its other checks.
    const auto items = reader.readItems();
    reader.setString("");
    return items.empty() || items[0].empty() ? "<empty>" : items[0][0].data;
  }
};

// The child has already exited when the clipboard is read, so the text must have been handed on to
// something that outlives the command.
TEST_F(CommandLinePasteX11, CopyLeavesTheTextOnTheClipboardAfterItEnds) {
  const auto run = stenor({"copy", "--text", "copied words", "--status-dir", statusDir().string()});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(clipboardText(), "copied words");
  EXPECT_EQ(stages(), std::vector<std::string>{"copied"});
}

TEST_F(CommandLinePasteX11, PasteTypesIntoTheTargetAndRestoresTheClipboard) {
  {
    fakes::PasteTargetProcess target({"--name", "Scratchpad"});
    // The target's first line says it is ready; pasting before that could miss it. The next line
    // read from it reports the paste.
    ASSERT_EQ(target.nextLine(), "ready");
    const auto run = stenor({"paste", "--text", "dictated words", "--target-app", "Scratchpad", "--status-dir",
                             statusDir().string()});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(fakes::PasteTargetProcess::pastedText(target.nextLine()), "dictated words");
    EXPECT_EQ(stages(), (std::vector<std::string>{"copied", "pasted"}));
  }
  // The clipboard the paste found held the copied text, and holds it again.
  EXPECT_EQ(clipboardText(), "dictated words");
}

TEST_F(CommandLinePasteX11, RecoverLastCopiesAndReportsAPasteThatDidNotLand) {
  const fs::path db = tempHome.root() / "vantle.sqlite3";
  {
    // The inner scope closes the store before the child process opens the same database.
    LocalStore store(db);
    store.saveDictationSession("1-a", "/a.wav", "raw words", "Cleaned words.", std::nullopt, std::nullopt,
                               std::nullopt, "hotkey", "cleanup", std::nullopt, std::nullopt, std::nullopt);
  }
  // Whatever is in front (likely nothing that takes a paste), the text is
  // on the clipboard afterwards.
  const auto run = stenor({"recover-last", "--paste", "--store-db", db.string(), "--status-dir",
                           statusDir().string()});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  // The session holds both "raw words" and "Cleaned words."; the cleaned text is the one
  // recovered.
  EXPECT_EQ(run.standardOutput, "Cleaned words.\n");
  const auto seen = stages();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "recovering-last");
  EXPECT_EQ(seen[1], "recovered-copied");
  // The test does not control which application is in front, so either outcome of the paste is
  // accepted; the stages around it are fixed.
  EXPECT_TRUE(seen[2] == "paste-fallback" || seen[2] == "recovered-pasted") << seen[2];
  EXPECT_EQ(seen[3], "recovered-last");
  EXPECT_EQ(clipboardText(), "Cleaned words.");
}

TEST_F(CommandLinePasteX11, TranscribePastesTheTranscriptIntoTheFrontmostApplication) {
  const fs::path audio = tempHome.root() / "clip.wav";
  // The audio needs no real content, because the command given below only writes a fixed text to
  // {output}.
  support::writeText(audio, "RIFF");
  const fs::path output = tempHome.root() / "transcript.txt";
  fakes::PasteTargetProcess target;
  ASSERT_EQ(target.nextLine(), "ready");
  const auto run = stenor({"transcribe", "--audio", audio.string(), "--output", output.string(), "--command",
                           "printf ' heard words \\n' > {output}", "--paste", "--status-dir", statusDir().string()});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  // The command writes spaces around the words. They are gone from the printed, pasted and copied
  // text, and the output ends in a single newline.
  EXPECT_EQ(run.standardOutput, "heard words\n");
  EXPECT_EQ(fakes::PasteTargetProcess::pastedText(target.nextLine()), "heard words");
  EXPECT_EQ(stages(), (std::vector<std::string>{"transcribing", "transcribed", "copied", "pasted"}));
  const std::string log = support::readText(statusDir() / "events.jsonl");
  // The log ends with a newline, so the search starts one character before it to find the previous
  // one. For "a\nb\n", of size 4, it starts at 2, finds 1 and takes the text from 2. With a single
  // record nothing is found, and npos + 1 wraps to 0, the start of the log.
  const auto last = foundation::parseJSON(log.substr(log.rfind('\n', log.size() - 2) + 1));
  EXPECT_EQ(*last.member("audioPath")->asString(), audio.string());
  EXPECT_EQ(*last.member("textPath")->asString(), output.string());
  EXPECT_EQ(clipboardText(), "heard words");
}

TEST_F(CommandLinePasteX11, AgentStatusReportsTheDisplaysInsertionTrust) {
  struct Row {
    std::string display;
    bool trusted;
  };
  // An empty DISPLAY stands for a session without a display: the command still succeeds and only
  // the reported trust changes.
  for (const Row& row : {Row{std::getenv("DISPLAY"), true}, Row{"", false}}) {
    SCOPED_TRACE(row.display);
    const auto run = stenor({"agent-status"}, {{"DISPLAY", row.display}});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(*foundation::parseJSON(run.standardOutput).member("accessibilityTrusted")->asBool(), row.trusted);
  }
}

// A plain test outside the fixture, so it also runs where no display exists. The empty DISPLAY
// makes the copy fail before any event is written, hence no events.jsonl.
TEST(CommandLineCopy, WithoutADisplayTheCopyFailsAndNothingIsEmitted) {
  support::TempHome home;
  const auto status = home.root() / "status";
  const auto run = support::runChild({(support::binaryDirectory() / "stenor").string(), "copy", "--text", "x",
                                      "--status-dir", status.string()},
                                     {{"DISPLAY", ""}});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardError, "stenor failed: cannot open the X display \"\"\n");
  EXPECT_FALSE(fs::exists(status / "events.jsonl"));
}

}  // namespace
}  // namespace stenor
