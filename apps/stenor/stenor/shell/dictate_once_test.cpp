/*
 * Runs the built stenor program's dictate-once command as a child process, with short shell
 * commands standing for the speech, cleanup and rewrite tools, and checks what the run leaves
 * behind. The fixture keeps the files under one temporary home: base() makes the option list,
 * stenor() runs it, and events(), stages(), historyTexts() and query() read back the status log,
 * the history folder and the SQLite store. Because those files outlive a run, tests that loop over
 * rows clear the ones they compare. One test calls dictateOnce() in this process instead, to give
 * it a clock of its own. The tests of a real clipboard and paste sit in a second fixture that is
 * skipped without an X display.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "dispatch/clock.h"
#include "fakes/paste_target/paste_target_process.h"
#include "foundation/json.h"
#include "foundation/locked_file.h"
#include "input/x11_pasteboard.h"
#include "stenor/foundation/command_line.h"
#include "stenor/shell/handlers.h"
#include "stenor/shell/staged_output.h"
#include "support/captured_output.h"
#include "support/child_process.h"
#include "support/device_output.h"
#include "support/private_mount.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// What the speech tool "hears": a fixed transcript padded with blanks.
const std::string kSpeech = "printf '  um so hello there \\n\\n' > {output}";
// The rewrite tool shows what it was given: mode, prompt and input text.
const std::string kRewrite =
    "printf '%s|%s|%s\\n' {mode} {custom_prompt} \"$(cat {input})\" > {output}";

// The path helpers only name places; apart from audio(), nothing is created by asking for one.
// That lets a test state that a store, a status folder or a history folder does not exist after a
// run that should have stopped early.
class DictateOnce : public support::TempHomeTest {
 protected:
  fs::path root() const { return tempHome.root(); }
  fs::path statusDir() const { return root() / "status"; }
  fs::path history() const { return root() / "history"; }
  fs::path db() const { return root() / "store" / "vantle.sqlite3"; }
  fs::path transcript() const { return root() / "transcript.txt"; }
  fs::path cleaned() const { return root() / "cleaned.txt"; }
  fs::path rewrite() const { return root() / "rewrite.txt"; }
  // Made on first use and kept for later runs. Four bytes are enough: the command checks that the
  // file is a regular one with something in it, and the speech commands used here write fixed text
  // without reading it.
  fs::path audio() {
    const fs::path path = root() / "clip.wav";
    if (!fs::exists(path)) support::writeText(path, "RIFF");
    return path;
  }
  // polisher over the stand-in model tool, which answers `answer`.
  std::string cleanup() const {
    // Both programs come from the build tree: polisher from the folder that holds stenor, the
    // model tool from a "fakes" folder beside that one. They must be built before these tests run.
    const fs::path fake =
        support::binaryDirectory().parent_path() / "fakes/llama-completion/llama-completion";
    // {input} and {output} are left as they are for stenor to fill in: the transcript's contents
    // go in, and the output is a staged path, not cleaned() itself.
    return (support::binaryDirectory() / "polisher").string() +
           " --model m.gguf --input {input} --output {output}" + " --binary " + fake.string();
  }

  // Runs dictate-once to its end. The model tool's answer travels in the environment, through
  // stenor and polisher, so a run that cleans up yields "Hello there." whatever the transcript
  // said.
  support::ChildResult stenor(std::vector<std::string> words,
                              support::Environment environment = {}) {
    environment.emplace("FAKE_COMPLETION_OUTPUT", "Hello there.");
    return support::runChild(command(std::move(words)), environment);
  }
  // Puts the program and its subcommand in front of the options. Tests that start the child
  // through another helper (a private mount, a device as output) use this directly and so must
  // pass FAKE_COMPLETION_OUTPUT themselves if they clean up.
  static std::vector<std::string> command(std::vector<std::string> words) {
    words.insert(words.begin(), {(support::binaryDirectory() / "stenor").string(), "dictate-once"});
    return words;
  }
  // A store that cannot be opened (its folder is below a plain file), or one
  // on a full disk; the words that run dictate-once with it, and the start
  // of the error it fails with.
  struct FailingStore {
    const char* name;
    // Takes a test's extra options and gives the whole command line. A plain option list would not
    // do, since the full disk needs a wrapper around the program and not just another --store-db.
    std::function<std::vector<std::string>(std::vector<std::string>)> argv;
    // Compared as the beginning of standard error, after "stenor failed: ", so whatever follows it
    // is left open.
    std::string error;
  };
  // Makes the plain file and the empty folder that the stores refer to, then returns one or two
  // cases. The functions in them hold this fixture's pointer and call base(), so they must not be
  // used after the test has ended.
  std::vector<FailingStore> failingStores() {
    const fs::path plain = root() / "plain";
    support::writeText(plain, "x");
    const fs::path disk = root() / "disk";
    fs::create_directories(disk);
    // The store's parent folder here is the path of an existing file, so making that folder fails
    // with "Not a directory" before SQLite is asked to open anything.
    std::vector<FailingStore> stores{
        {"a store below a plain file",
         [this, plain](std::vector<std::string> extra) {
           extra.insert(extra.end(), {"--store-db", (plain / "x.sqlite3").string()});
           return command(base(extra));
         },
         "create the store folder " + plain.string() + ": Not a directory"}};
    // Where the machine does not allow a private mount, the case is left out instead of skipping
    // the caller, so the store below a plain file is still tested there.
    if (!support::privateMountSkipReason())
      stores.push_back({"a store on a full disk",
                        [this, disk](std::vector<std::string> extra) {
                          // The folder exists and the store can be named in it; it is the lack of
                          // room that has to fail, which is why the expected error is SQLite's own
                          // and carries the store's path.
                          extra.insert(extra.end(), {"--store-db", (disk / "vantle.sqlite3").string()});
                          return support::withPrivateMount(disk, support::MountState::full, command(base(extra)));
                        },
                        "database or disk is full (" + (disk / "vantle.sqlite3").string() + ")"});
    return stores;
  }
  // The options every run shares; files all inside the temporary home.
  std::vector<std::string> base(std::vector<std::string> extra) {
    // Neither a store, a cleanup nor a rewrite is asked for here, and copying is left at its
    // default, which is on. A test that must not touch the clipboard has to add --no-copy itself.
    std::vector<std::string> words{"--audio",
                                   audio().string(),
                                   "--command",
                                   kSpeech,
                                   "--transcript-output",
                                   transcript().string(),
                                   "--cleaned-output",
                                   cleaned().string(),
                                   "--rewrite-output",
                                   rewrite().string(),
                                   "--history-dir",
                                   history().string(),
                                   "--status-dir",
                                   statusDir().string()};
    // Appended last on purpose: when an option is given twice the later one counts, so a test can
    // override --audio, --command or --history-dir by naming it again.
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }

  // Reads the status log in the order it was written. A log that does not exist gives an empty
  // list, not a failure, so the caller has to check the size before indexing.
  std::vector<foundation::JSONValue> events() const {
    std::vector<foundation::JSONValue> out;
    if (!fs::exists(statusDir() / "events.jsonl")) return out;
    const std::string log = support::readText(statusDir() / "events.jsonl");
    // Takes the text up to each newline: for "a\nb\n" it cuts at 1 and 3, giving "a" and "b", and
    // stops when no newline is found from 4 on. A last line without its newline is not parsed.
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1)
      out.push_back(foundation::parseJSON(log.substr(begin, end - begin)));
    return out;
  }
  // The stage names alone, for tests where the order of the steps matters and their messages do
  // not. Each event must have a "stage" that is a string, since the pointer is followed unchecked.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(*event.member("stage")->asString());
    return out;
  }
  // Kind and text of each history entry, ordered by kind.
  std::map<std::string, std::string> historyTexts() const {
    // Keyed by kind, so two entries of one kind would show as one. Clearing the history between
    // rows keeps an older entry from standing in for a missing one.
    std::map<std::string, std::string> out;
    if (!fs::exists(history())) return out;
    for (const auto& file : fs::directory_iterator(history())) {
      const auto entry = foundation::parseJSON(support::readText(file.path()));
      // Checked here for the benefit of all callers: each entry must name the clip from audio(),
      // so this helper suits only runs made on that file.
      EXPECT_EQ(*entry.member("audioPath")->asString(), (root() / "clip.wav").string());
      out[*entry.member("kind")->asString()] = *entry.member("text")->asString();
    }
    return out;
  }
  // Returns the rows with each value as text, so a count of none compares as "0" and a true
  // condition as "1". It uses EXPECT and not ASSERT because ASSERT returns without a value and
  // cannot stand in a function that returns one.
  Rows query(const std::string& sql) const {
    sqlite3* handle = nullptr;
    // Read-only, and without the flag that creates a file: looking into a store that was not
    // written fails the test instead of making an empty database.
    EXPECT_EQ(sqlite3_open_v2(db().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    Rows rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        // A NULL column comes back as a null pointer and is shown as "<null>", which keeps it
        // apart from an empty string. The text is copied into the row at once, because SQLite's
        // pointer is not valid after the next step.
        row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
      }
    }
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return rows;
  }
};

// The smallest run: no cleanup, store, rewrite or copy, so just five events. The tool writes "  um
// so hello there \n\n"; trimming gives "um so hello there", and printing adds a single newline.
TEST_F(DictateOnce, WithoutCopyingRunsTheSpeechToolAndPrintsTheRawText) {
  const auto run = stenor(base({"--no-copy"}));
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "um so hello there\n");
  struct Row {
    const char* stage;
    const char* message;
    // Empty means the event must name no file; the loop below accepts either a missing member or a
    // null one for that.
    std::optional<fs::path> textPath;
  };
  const std::vector<Row> expected{
      {"starting", "Starting default-clean dictation session", std::nullopt},
      {"using-audio", "Using existing audio input", std::nullopt},
      {"transcribing", "Running local ASR command", transcript()},
      {"transcribed", "Saved raw transcript", transcript()},
      {"completed", "Dictation session completed", std::nullopt},
  };
  const auto log = events();
  // Stops the test on a different count, since the loop walks the log and uses the same index into
  // the expected rows.
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(expected[i].stage);
    EXPECT_EQ(*log[i].member("stage")->asString(), expected[i].stage);
    EXPECT_EQ(*log[i].member("message")->asString(), expected[i].message);
    EXPECT_EQ(*log[i].member("audioPath")->asString(), audio().string());
    // The id is new for each run and cannot be written down here, so the events are compared with
    // the first one's: one run, one session.
    EXPECT_EQ(*log[i].member("sessionId")->asString(), *log[0].member("sessionId")->asString());
    const auto* textPath = log[i].member("textPath");
    if (expected[i].textPath)
      EXPECT_EQ(*textPath->asString(), expected[i].textPath->string());
    else
      EXPECT_TRUE(textPath == nullptr || textPath->isNull());
  }
  // The history holds the trimmed text, without the blanks the tool wrote around it, and no
  // "cleaned-transcript" entry as no cleanup ran.
  EXPECT_EQ(historyTexts(),
            (std::map<std::string, std::string>{{"transcript", "um so hello there"}}));
  EXPECT_FALSE(fs::exists(db()));
}

// The folders it makes for its outputs are the user's alone, as the
// outputs are.
TEST_F(DictateOnce, MissingOutputFoldersAreMadeForTheUserAlone) {
  // "outputs" and "outputs/raw" are both listed: the run has to make two levels for the
  // transcript, and the outer one must be as closed as the inner one.
  const fs::path made[] = {root() / "outputs", root() / "outputs" / "raw", root() / "cleaned", root() / "rewritten"};
  // Written out without base(), whose outputs lie directly in the temporary home, a folder that
  // exists already and so would not be made by the run.
  const auto run = stenor({"--audio", audio().string(), "--command", kSpeech, "--cleanup-command", cleanup(),
                           "--rewrite-command", kRewrite, "--transcript-output", (made[1] / "t.txt").string(),
                           "--cleaned-output", (made[2] / "c.txt").string(), "--rewrite-output",
                           (made[3] / "r.txt").string(), "--status-dir", statusDir().string(), "--store-db",
                           db().string(), "--no-copy"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  for (const fs::path& folder : made) {
    SCOPED_TRACE(folder);
    // An exact comparison with 0700: a folder open to the group or to others in any way fails it.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  }
  EXPECT_EQ(support::readText(made[2] / "c.txt"), "Hello there.");
}

// The full chain. The rewrite tool echoes its mode, prompt and input, so "email|be brief|Hello
// there." shows in one string that both options reached it and that it was given the cleaned text
// and not the raw one.
TEST_F(DictateOnce, CleanupStoreAndRewriteRunInOrderAndLeaveTheirRows) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    const char* mode;
    const char* promptJSON;  // as written under "custom_prompt"
    const char* rewritten;
  } rows[] = {
      {"default mode, no prompt", {}, "default-clean", "null", "default-clean||Hello there."},
      {"own mode and prompt",
       {"--mode", "email", "--custom-prompt", "be brief"},
       "email",
       "\"be brief\"",
       "email|be brief|Hello there."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The queries below do not filter by session, so with the first row's store still there the
    // second row would find two dictations where it expects one.
    fs::remove_all(statusDir());
    fs::remove_all(history());
    fs::remove_all(db().parent_path());
    std::vector<std::string> extra{
        "--no-copy",   "--cleanup-command", cleanup(), "--rewrite-command", kRewrite, "--store-db",
        db().string(), "--asr-model-id",    "tiny-en"};
    extra.insert(extra.end(), row.options.begin(), row.options.end());
    const auto run = stenor(base(extra));
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    // The printed text is the cleaned one, never the rewrite.
    EXPECT_EQ(run.standardOutput, "Hello there.\n");

    // Put in a string so that it can be joined into the expected messages and JSON; the mode
    // appears in the "starting" and "rewriting" messages as well as in the stored detail.
    const std::string mode = row.mode;
    // The path of an event that begins a step depends on the step: "transcribing" names its coming
    // output, while "cleaning" and "rewriting" name the file they read. So cleaned() is expected
    // twice, once as the cleanup's result and once as the rewrite's input.
    const std::vector<std::tuple<std::string, std::string, std::optional<fs::path>>> expected{
        {"starting", "Starting " + mode + " dictation session", std::nullopt},
        {"using-audio", "Using existing audio input", std::nullopt},
        {"transcribing", "Running local ASR command", transcript()},
        {"transcribed", "Saved raw transcript", transcript()},
        {"cleaning", "Running local cleanup command", transcript()},
        {"cleaned", "Saved cleaned transcript", cleaned()},
        {"saving-local-store", "Saving dictation to local database", std::nullopt},
        {"saved-local-store", "Saved dictation to local database", std::nullopt},
        {"rewriting", "Running explicit " + mode + " rewrite command", cleaned()},
        {"rewrite-created", "Saved explicit rewrite output", rewrite()},
        {"completed", "Dictation session completed", std::nullopt},
    };
    const auto log = events();
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); ++i) {
      const auto& [stage, message, textPath] = expected[i];
      SCOPED_TRACE(stage);
      EXPECT_EQ(*log[i].member("stage")->asString(), stage);
      EXPECT_EQ(*log[i].member("message")->asString(), message);
      EXPECT_EQ(*log[i].member("sessionId")->asString(), *log[0].member("sessionId")->asString());
      const auto* path = log[i].member("textPath");
      if (textPath)
        EXPECT_EQ(*path->asString(), textPath->string());
      else
        EXPECT_TRUE(path == nullptr || path->isNull());
    }
    EXPECT_EQ(historyTexts(),
              (std::map<std::string, std::string>{{"transcript", "um so hello there"},
                                                  {"cleaned-transcript", "Hello there."},
                                                  {"rewrite", row.rewritten}}));

    // Taken from the status log and then looked for in the store, which ties the two together:
    // whoever follows the events can find the row by this id.
    const std::string session = *log[0].member("sessionId")->asString();
    EXPECT_EQ(query("SELECT id, capture_mode FROM capture_sessions"),
              (Rows{{session, "imported"}}));
    EXPECT_EQ(query("SELECT raw_text, cleaned_text FROM transcript_segments"),
              (Rows{{"um so hello there", "Hello there."}}));
    EXPECT_EQ(query("SELECT model_id FROM model_runs WHERE task = 'asr'"), (Rows{{"tiny-en"}}));
    // The times are ISO 8601 text of one form, so comparing them as text compares them in time;
    // "<=" allows for a run that starts and ends within one second. The latency is handed to the
    // store as text, and the CAST makes its comparison with 0 a numeric one.
    const Rows runs = query(
        "SELECT id, session_id, started_at <= ended_at, input_ref, output_ref, CAST(latency_ms AS "
        "INTEGER) >= 0, "
        "status FROM model_runs WHERE task = 'cleanup'");
    ASSERT_EQ(runs.size(), 1u);
    const std::string runId = runs[0][0];
    // A rewrite's id is the session's id, "-rewrite-" and a fresh id. Finding the prefix at
    // position 0 is a "starts with" test; the fresh part cannot be known here.
    EXPECT_EQ(runId.rfind(session + "-rewrite-", 0), 0u) << runId;
    EXPECT_EQ(runs[0],
              (std::vector<std::string>{runId, session, "1", cleaned().string(),
                                        "audit_events:" + runId + "-output", "1", "completed"}));
    // The stored JSON writes "/" as "\/". For "a/b" the slash is at 1, the insertion gives "a\/b"
    // and the search goes on at 3; moving on by less than two would find the same slash again
    // without end.
    const auto escaped = [](std::string path) {
      for (size_t at = 0; (at = path.find('/', at)) != std::string::npos; at += 2)
        path.insert(at, "\\");
      return path;
    };
    // The detail is compared as text and not parsed, which also fixes the order of its keys and
    // shows a prompt that was not given as null, not as an empty string.
    EXPECT_EQ(
        query("SELECT id, entity_type, entity_id, detail_json FROM audit_events "
              "WHERE event_type = 'rewrite.created'"),
        (Rows{{runId + "-output", "model_run", runId,
               std::string("{\"custom_prompt\":") + row.promptJSON + ",\"input_path\":\"" +
                   escaped(cleaned().string()) + "\",\"mode\":\"" + mode + "\",\"output_path\":\"" +
                   escaped(rewrite().string()) + "\",\"text\":\"" + row.rewritten + "\"}"}}));
  }
}

// Without a cleanup command the raw text is final: it is printed and stored, and the log goes
// straight from "transcribed" to the store.
TEST_F(DictateOnce, WithoutACleanupTheStoreKeepsNoCleanedText) {
  const auto run = stenor(base({"--no-copy", "--store-db", db().string()}));
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "um so hello there\n");
  EXPECT_EQ(stages(),
            (std::vector<std::string>{"starting", "using-audio", "transcribing", "transcribed",
                                      "saving-local-store", "saved-local-store", "completed"}));
  // The missing cleaned text is stored as an empty string; a NULL would show as "<null>" in this
  // helper and fail the comparison.
  EXPECT_EQ(query("SELECT raw_text, cleaned_text FROM transcript_segments"),
            (Rows{{"um so hello there", ""}}));
  // at() throws when the row is missing, so a store without this audit row fails the test by name
  // and is not read past its end.
  const auto detail = foundation::parseJSON(
      query("SELECT detail_json FROM audit_events WHERE event_type = 'dictation.completed'")
          .at(0)
          .at(0));
  // With --no-copy nothing will be delivered, which is known before the save, so the row says
  // false from the first write on.
  EXPECT_EQ(*detail.member("copied")->asBool(), false);
  EXPECT_EQ(*detail.member("pasted")->asBool(), false);
  EXPECT_EQ(*detail.member("llm_cleanup_waited")->asBool(), false);
  EXPECT_EQ(query("SELECT COUNT(*) FROM model_runs WHERE task = 'cleanup'"), (Rows{{"0"}}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM export_records"), (Rows{{"0"}}));
}

// The checks stop at the first problem: the speech command, then the store a rewrite needs, then
// the audio. The first row lacks all but the status folder and is told of --command; the second
// lacks --audio too, yet hears of --store-db.
TEST_F(DictateOnce, MissingArgumentsFailBeforeAnythingIsWritten) {
  struct Row {
    std::vector<std::string> words;
    const char* error;
  } rows[] = {
      {{"--status-dir", statusDir().string()},
       "stenor failed: missing required argument --command\n"},
      {{"--rewrite-command", "true", "--command", "true", "--status-dir", statusDir().string()},
       "stenor failed: missing required argument --store-db\n"},
      {{"--command", "true", "--status-dir", statusDir().string(), "--history-dir",
        history().string(), "--store-db", db().string()},
       "stenor failed: missing required argument --audio\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    // Given without base(), which would supply the very --command and --audio that these rows
    // leave out.
    const auto run = stenor(row.words);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, row.error);
    EXPECT_EQ(run.standardOutput, "");
    // These errors come before the run's first event, so not even a "failed" stage is announced:
    // the status folder is not made.
    EXPECT_FALSE(fs::exists(statusDir()));
    EXPECT_FALSE(fs::exists(history()));
    EXPECT_FALSE(fs::exists(db()));
  }
}

TEST_F(DictateOnce, AFailingToolEndsTheRunAndKeepsWhatCameBefore) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    // Added to what the run passes on to its tools. FAKE_COMPLETION_EXIT makes the model tool exit
    // with 3; polisher then ends with 1, and that is the status stenor reports, as polisher is the
    // command it ran.
    support::Environment environment;
    std::string error;
    // The stage just before "failed". It is the one announced when the failing step began, as the
    // step's closing event is not reached.
    const char* lastStage;
    // In alphabetical order, because historyTexts() returns a sorted map: "cleaned-transcript"
    // comes before "transcript" although it was written later.
    std::vector<std::string> historyKinds;
    bool stored;  // the dictation reached the store
  } rows[] = {
      {"speech tool",
       {"--command", "exit 7"},
       {},
       "stenor failed: socket failed: transcription command failed with status 7\n",
       "transcribing",
       {},
       false},
      {"speech tool writes nothing",
       {"--command", "true"},
       {},
       "stenor failed: The file " + transcript().string() + " doesn't exist.\n",
       "transcribing",
       {},
       false},
      {"speech tool writes no UTF-8",
       {"--command", "printf '\\377' > {output}"},
       {},
       "stenor failed: The file " + transcript().string() + " couldn't be read as UTF-8 text.\n",
       "transcribing",
       {},
       false},
      {"cleanup tool",
       {"--cleanup-command", cleanup()},
       {{"FAKE_COMPLETION_EXIT", "3"}},
       "stenor failed: cleanup command failed with status 1\n",
       "cleaning",
       {"transcript"},
       false},
      {"rewrite tool",
       {"--cleanup-command", cleanup(), "--store-db", db().string(), "--rewrite-command", "exit 4"},
       {},
       "stenor failed: cleanup command failed with status 4\n",
       "rewriting",
       {"cleaned-transcript", "transcript"},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(statusDir());
    fs::remove_all(history());
    fs::remove_all(db().parent_path());
    // Later options win, so a row's own --command replaces the working one.
    std::vector<std::string> options{"--no-copy"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const auto run = stenor(base(options), row.environment);
    EXPECT_EQ(run.exitStatus, 1);
    // The cleanup tool shares the streams, so its own complaint may come first.
    const std::string& error = row.error;
    // A comparison of the last error.size() characters, with the length checked first so that the
    // subtraction cannot wrap round on a shorter text.
    EXPECT_TRUE(run.standardError.size() >= error.size() &&
                run.standardError.compare(run.standardError.size() - error.size(), error.size(),
                                          error) == 0)
        << run.standardError;
    // The cleaned text is "Hello there.", and no row prints it: a failed cleanup leaves the raw
    // text to be printed, and a failed rewrite ends the run before the printing.
    EXPECT_EQ(run.standardOutput.find("Hello"), std::string::npos);
    // The status channel ends on the failure, after the step that failed.
    const auto seen = stages();
    // The next line reads the last but one entry, which must exist.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], row.lastStage);
    EXPECT_EQ(seen.back(), "failed");
    const auto current = foundation::parseJSON(support::readText(statusDir() / "current.json"));
    EXPECT_EQ(*current.member("stage")->asString(), "failed");
    // The status file's message is the error without the "stenor failed: " in front of it, so it
    // is compared with the end of the printed line. A reader of the status channel and a reader of
    // the terminal are told the same.
    EXPECT_TRUE(error.ends_with(*current.member("message")->asString() + "\n")) << error;
    std::vector<std::string> kinds;
    for (const auto& [kind, text] : historyTexts()) kinds.push_back(kind);
    EXPECT_EQ(kinds, row.historyKinds);
    // A dictation is saved after the cleanup and before the rewrite, so of these rows only the
    // last, whose rewrite fails, also asks for a store and gets that far.
    if (!row.stored) {
      EXPECT_FALSE(fs::exists(db()));
    } else {
      // The dictation rows stay; no rewrite run was recorded.
      EXPECT_EQ(query("SELECT cleaned_text FROM transcript_segments"), (Rows{{"Hello there."}}));
      EXPECT_EQ(query("SELECT COUNT(*) FROM model_runs WHERE task = 'cleanup'"), (Rows{{"0"}}));
    }
  }
}

// A cleanup that fails costs nothing of the dictation: the raw text is
// stored as a failed dictation naming the cleanup's error, and printed; it
// is not copied, pasted or rewritten (without a display, a copy would fail
// with an error of its own).
TEST_F(DictateOnce, AFailingCleanupStoresAndPrintsTheRawTextAndDeliversNothing) {
  // Three ways on from the text that a failed cleanup must close: the default copy, a paste and a
  // rewrite. The expected error and rows are the same for all of them.
  const struct {
    const char* name;
    std::vector<std::string> options;
  } rows[] = {
      {"copy by default", {}},
      {"paste", {"--paste"}},
      {"rewrite", {"--rewrite-command", kRewrite}},
  };
  const std::string error = "cleanup command failed with status 1";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(statusDir());
    fs::remove_all(history());
    fs::remove_all(db().parent_path());
    std::vector<std::string> options{"--cleanup-command", cleanup(), "--store-db", db().string()};
    options.insert(options.end(), row.options.begin(), row.options.end());
    // The empty DISPLAY turns an attempted copy into a visible difference, and lets the test run
    // on a machine with or without a display.
    const auto run = stenor(base(options), {{"FAKE_COMPLETION_EXIT", "3"}, {"DISPLAY", ""}});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "um so hello there\n");
    EXPECT_TRUE(run.standardError.ends_with("stenor failed: " + error + "\n")) << run.standardError;
    // The failure is on the session and the text on its segment, hence the join. COALESCE reads a
    // NULL and an empty cleaned text alike, since both say that there is none.
    EXPECT_EQ(query("SELECT s.status, s.failure_reason, t.raw_text, COALESCE(t.cleaned_text, '') "
                    "FROM capture_sessions s JOIN transcript_segments t ON t.session_id = s.id"),
              (Rows{{"failed", error, "um so hello there", ""}}));
    // The audit row is written for the failed dictation too, under the same event type; the
    // session's status is what tells the two apart.
    const auto detail = foundation::parseJSON(
        query("SELECT detail_json FROM audit_events WHERE event_type = 'dictation.completed'").at(0).at(0));
    EXPECT_EQ(*detail.member("copied")->asBool(), false);
    EXPECT_EQ(*detail.member("pasted")->asBool(), false);
    EXPECT_EQ(query("SELECT COUNT(*) FROM export_records"), (Rows{{"0"}}));
    EXPECT_EQ(query("SELECT COUNT(*) FROM model_runs WHERE task = 'cleanup'"), (Rows{{"0"}}));
    EXPECT_FALSE(fs::exists(rewrite()));
    // "cleaning" has no "cleaned" after it, but the store's two events follow: the cleanup's error
    // is held back until the raw text is saved and printed, and then ends the run on "failed".
    EXPECT_EQ(stages(), (std::vector<std::string>{"starting", "using-audio", "transcribing", "transcribed",
                                                  "cleaning", "saving-local-store", "saved-local-store", "failed"}));
    std::vector<std::string> kinds;
    for (const auto& [kind, text] : historyTexts()) kinds.push_back(kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"transcript"}));
  }
}

// Every reading moves the time on by a second, so two readings of one
// moment cannot pass for a start and an end.
class TickingClock final : public dispatch::Clock {
 public:
  // Both kinds of reading draw on the one counter, so the numbers also show the order in which
  // steady and wall time were read.
  dispatch::SteadyTime now() const override { return dispatch::SteadyTime(tick()); }
  dispatch::SystemTime wallNow() const override { return dispatch::SystemTime(std::chrono::seconds(1'800'000'000) + tick()); }
  // Returns at once, and does not move the time on.
  bool sleepFor(dispatch::Duration, std::stop_token) override { return true; }

 private:
  std::chrono::seconds tick() const { return std::chrono::seconds(++ticks_); }
  // Mutable because the clock's two readings are const functions, and here each of them has to
  // count.
  mutable int ticks_ = 0;
};

// Runs inside the test process, because a child could not be given this clock. Wall time is read
// first and last, steady time between them: readings 1 and 4 give times three seconds apart,
// readings 2 and 3 a latency of one second, or 1000 ms.
TEST_F(DictateOnce, TheRewriteRunIsTimedFromBeforeTheToolRunsToAfter) {
  DictateOnceArguments arguments;
  arguments.audio = audio();
  arguments.commandTemplate = kSpeech;
  arguments.transcriptOutput = transcript();
  arguments.rewriteOutput = rewrite();
  arguments.rewriteCommandTemplate = kRewrite;
  arguments.storeDB = db();
  // Copying is on unless turned off, and a copy would need a display that this test does not ask
  // for.
  arguments.copy = false;
  // In this run the rewrite alone reads the clock. A reading added before it, or between its own,
  // would shift the exact times expected below.
  TickingClock clock;
  // Keeps the text that the command prints out of the test's own output.
  support::capturedStdout([&] { dictateOnce(arguments, clock); });
  const Rows runs = query("SELECT started_at, ended_at, latency_ms FROM model_runs WHERE task = 'cleanup'");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_LT(runs[0][0], runs[0][1]);
  // Readings: 1 the start's wall time and 2 its steady time, both before the
  // tool runs; 3 the end's steady time and 4 its wall time.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"2027-01-15T08:00:01Z", "2027-01-15T08:00:04Z", "1000"}));
}

// The run row names its text through the audit row: a failure between the
// two writes must leave neither, not a run whose text is gone.
TEST_F(DictateOnce, TheRewriteRunAndItsAuditRowLandTogether) {
  // A first plain run makes the store and its tables; without it there would be no audit_events to
  // put the trigger on.
  ASSERT_EQ(stenor(base({"--no-copy", "--store-db", db().string()})).exitStatus, 0);
  {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &handle), SQLITE_OK);
    // The trigger refuses just the rewrite's audit row, so the dictation's own audit row still
    // goes in. As the run row is inserted first, the refusal falls exactly between the two writes.
    ASSERT_EQ(sqlite3_exec(handle,
                           "CREATE TRIGGER refuse_rewrite_audit BEFORE INSERT ON audit_events "
                           "WHEN NEW.event_type = 'rewrite.created' BEGIN SELECT RAISE(ABORT, 'disk gone'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the next run starts, so that this connection has no part in what the run can
    // or cannot write.
    sqlite3_close(handle);
  }
  const auto run = stenor(base({"--no-copy", "--store-db", db().string(), "--rewrite-command", kRewrite}));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.standardError.find("disk gone"), std::string::npos) << run.standardError;
  // The run row had been inserted when the audit row was refused, so a count of 0 shows that it
  // was taken back with the transaction.
  EXPECT_EQ(query("SELECT COUNT(*) FROM model_runs WHERE task = 'cleanup'"), (Rows{{"0"}}));
  // The second run's dictation was saved before its rewrite began, outside the rewrite's
  // transaction, and so is not undone with it.
  EXPECT_EQ(query("SELECT COUNT(*) FROM capture_sessions"), (Rows{{"2"}})) << "both dictations stay";
}

// Without a display the copy cannot happen: the dictation is stored and
// rewritten first, the text is printed, and the failure names the clipboard
// and the way around it.
TEST_F(DictateOnce, AFailedCopyIsReportedAfterTheDictationIsSaved) {
  // The rewrite is asked for as well, to show that it still runs after the copy has failed: a
  // delivery failure is kept aside and does not stop the steps that follow.
  const auto run = stenor(base({"--store-db", db().string(), "--rewrite-command", kRewrite}), {{"DISPLAY", ""}});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardOutput, "um so hello there\n");
  EXPECT_NE(run.standardError.find("clipboard"), std::string::npos) << run.standardError;
  EXPECT_NE(run.standardError.find("--no-copy"), std::string::npos) << run.standardError;
  // There is no "copied" stage, since that event is sent after a copy that worked. "failed" comes
  // last, when the kept error is raised at the end.
  EXPECT_EQ(stages(), (std::vector<std::string>{"starting", "using-audio", "transcribing", "transcribed",
                                                "saving-local-store", "saved-local-store", "rewriting",
                                                "rewrite-created", "failed"}));
  EXPECT_EQ(query("SELECT raw_text FROM transcript_segments"), (Rows{{"um so hello there"}}));
  const auto detail = foundation::parseJSON(
      query("SELECT detail_json FROM audit_events WHERE event_type = 'dictation.completed'").at(0).at(0));
  // The dictation is first saved with the outcome open and saved again after the attempt; false
  // here is what happened, not a default.
  EXPECT_EQ(*detail.member("copied")->asBool(), false);
  EXPECT_EQ(*detail.member("pasted")->asBool(), false);
  EXPECT_EQ(query("SELECT COUNT(*) FROM export_records"), (Rows{{"0"}}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM model_runs WHERE task = 'cleanup'"), (Rows{{"1"}}));
}

// A store that cannot be opened or is full costs the text nothing: it is
// printed (and, with a display, copied or pasted) before the run fails with
// the store's error.
TEST_F(DictateOnce, AStoreThatFailsStillPrintsTheText) {
  for (const auto& store : failingStores()) {
    SCOPED_TRACE(store.name);
    fs::remove_all(statusDir());
    // argv() already holds the program, its options and, for the full disk, the wrapper, so
    // stenor() would add the program a second time.
    const auto run = support::runChild(store.argv({"--no-copy"}));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "um so hello there\n");
    EXPECT_EQ(run.standardError.rfind("stenor failed: " + store.error, 0), 0u) << run.standardError;
    // The transcript file keeps the tool's text exactly as written, blanks included; trimming
    // applies to the text that is printed, stored and kept in history.
    EXPECT_EQ(support::readText(transcript()), "  um so hello there \n\n");
    // The attempt is announced but "saved-local-store" is not, so a watcher of the log is not told
    // of a save that failed.
    EXPECT_EQ(stages(), (std::vector<std::string>{"starting", "using-audio", "transcribing", "transcribed",
                                                  "saving-local-store", "failed"}));
  }
}

// Each of the three outputs, named as something that is no place in a
// folder (a FIFO, /dev/stdout, /dev/null), gets its text written into it as
// it stands; the next tool reads the staged copy, never the device.
TEST_F(DictateOnce, AnOutputThatIsNoFileGetsItsTextWrittenIntoIt) {
  // Skips the whole test, unlike failingStores(), which merely drops one of its cases.
  if (const auto reason = support::privateMountSkipReason()) GTEST_SKIP() << *reason;
  const struct {
    const char* option;
    std::string text;
    const char* stage;  // the event that names where it landed
  } outputs[] = {
      {"--transcript-output", "  um so hello there \n\n", "transcribed"},
      {"--cleaned-output", "Hello there.", "cleaned"},
      {"--rewrite-output", "default-clean||Hello there.\n", "rewrite-created"},
  };
  for (const auto& output : outputs) {
    for (const auto kind : support::kDeviceOutputs) {
      SCOPED_TRACE(std::string(output.option) + " as " + support::describe(kind));
      fs::remove_all(statusDir());
      // An earlier round's file would otherwise satisfy the check at the end of this one, even if
      // the rewrite had written nothing.
      fs::remove(rewrite());
      std::string requested;
      const auto run = support::runWithDeviceOutput(
          kind, root(),
          [&](const std::string& out) {
            // The helper picks the path for each kind of device; it is remembered here because the
            // events must name it.
            requested = out;
            // base() already lists the three output options, so the word after the chosen one is
            // replaced in place, and the other two outputs stay ordinary files.
            auto words = base({"--no-copy", "--cleanup-command", cleanup(), "--rewrite-command", kRewrite,
                               "--store-db", db().string()});
            *(std::find(words.begin(), words.end(), output.option) + 1) = out;
            return command(words);
          },
          {{"FAKE_COMPLETION_OUTPUT", "Hello there."}});
      EXPECT_EQ(run.result.exitStatus, 0) << run.result.standardError;
      // The device gets the text untrimmed. When it is standard output the printed text follows on
      // the same stream: for the transcript that makes "  um so hello there \n\nHello there.\n".
      // From /dev/null nothing can be read back.
      const std::map<support::DeviceOutput, std::string> received{
          {support::DeviceOutput::fifo, output.text},
          {support::DeviceOutput::redirectedStandardOutput, output.text + "Hello there.\n"},  // then the printed text
          {support::DeviceOutput::null, ""}};
      EXPECT_EQ(run.received, received.at(kind));
      // A file put in place by renaming would have replaced the FIFO; it must be written into and
      // still be a FIFO afterwards.
      EXPECT_TRUE(run.stayedAFIFO);
      for (const auto& event : events()) {
        if (*event.member("stage")->asString() == output.stage) {
          // The event names the path the user gave, although the next tool was handed the staged
          // copy.
          EXPECT_EQ(*event.member("textPath")->asString(), requested);
        }
      }
      // With the rewrite itself sent to the device there is no file to read. For the other two,
      // the file shows that the chain went on from the staged text.
      if (output.option != std::string("--rewrite-output")) {
        EXPECT_EQ(support::readText(rewrite()), "default-clean||Hello there.\n") << "the rewrite read the cleaned text";
      }
    }
  }
}

// A tool that fails leaves the user's file as it was, and nothing of its
// own beside it; a tool that succeeds replaces it with an owner-only file.
TEST_F(DictateOnce, ToolOutputsReachTheirFilesOnlyWhenTheRunGetsThatFar) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    bool succeeds;
    std::map<std::string, std::string> expected;  // file name -> contents afterwards
  } rows[] = {
      {"speech tool fails after writing",
       {"--command", "printf partial > {output}; exit 7"},
       false,
       {{"transcript.txt", "keep me"}, {"cleaned.txt", "keep me too"}}},
      {"cleanup tool fails",
       {"--cleanup-command", "printf partial > {output}; exit 3"},
       false,
       {{"transcript.txt", "  um so hello there \n\n"}, {"cleaned.txt", "keep me too"}}},
      {"both succeed",
       {"--cleanup-command", "printf 'Hello.' > {output}"},
       true,
       {{"transcript.txt", "  um so hello there \n\n"}, {"cleaned.txt", "Hello."}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Written anew for each row, since an earlier row may have replaced the files. The contents
    // show afterwards which of them a run touched.
    support::writeText(transcript(), "keep me");
    support::writeText(cleaned(), "keep me too");
    std::vector<std::string> options{"--no-copy"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const auto run = stenor(base(options));
    EXPECT_EQ(run.exitStatus, row.succeeds ? 0 : 1) << run.standardError;
    for (const auto& [name, contents] : row.expected) EXPECT_EQ(support::readText(root() / name), contents) << name;
    // The outputs lie directly in this folder and staged files are made beside them, so looking
    // through this one folder finds any that were left.
    for (const auto& entry : fs::directory_iterator(root()))
      EXPECT_FALSE(StagedOutput::isStageName(entry.path().filename().string())) << entry.path();
    if (row.succeeds) {
      // Exactly 0600, although the file it replaced was made by the test: the new file brings its
      // own permissions.
      EXPECT_EQ(fs::status(transcript()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

// What is wrong with the audio file is said, with its path, before any
// tool runs or anything is written; a pipe nobody writes to or an endless
// device is refused rather than read.
TEST_F(DictateOnce, AnUnusableAudioFileIsNamedBeforeAnythingRuns) {
  const fs::path empty = root() / "empty.wav";
  support::writeText(empty, "");
  const fs::path fifo = root() / "pipe.wav";
  // Opening a FIFO that has no writer would block, so a check that read the file would hang here
  // instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path plain = root() / "plain";
  support::writeText(plain, "x");
  // The speech command makes this file before doing anything else, so its absence shows that the
  // command was not started.
  const fs::path marker = root() / "tool-ran";
  // A path below a plain file fails with a different system error from a missing one, but the user
  // is told the same: it does not exist.
  const struct {
    fs::path audio;
    std::string error;
  } rows[] = {
      {root() / "missing.wav", "does not exist"},
      {plain / "below-a-file.wav", "does not exist"},
      {empty, "is empty"},
      {root(), "is a folder, not a recording"},
      {fifo, "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.audio.string());
    // --audio and --command are given again after base()'s own, and the later ones count.
    const auto run = stenor(base({"--no-copy", "--store-db", db().string(), "--audio", row.audio.string(),
                                  "--command", "touch " + marker.string() + "; " + kSpeech}));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, "stenor failed: The audio file " + row.audio.string() + " " + row.error + ".\n");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(statusDir()));
    EXPECT_FALSE(fs::exists(db()));
  }
}

// A failing tool's own last words reach the user, not only its status.
TEST_F(DictateOnce, AFailingSpeechToolShowsTheEndOfWhatItSaid) {
  // Far more output than is worth repeating: 400 lines, then the one that matters, then exit
  // status 2.
  const auto run = stenor(base({"--no-copy", "--command",
                                "for i in $(seq 400); do echo loading $i >&2; done; echo 'bad model file' >&2; exit 2"}));
  EXPECT_EQ(run.exitStatus, 1);
  // The end is kept whole, up to the final line.
  EXPECT_TRUE(run.standardError.ends_with("loading 400\nbad model file\n")) << run.standardError;
  // The character after "status 2: " is an ellipsis, which marks that the beginning was cut off.
  EXPECT_NE(run.standardError.find("status 2: \u2026"), std::string::npos) << run.standardError;
}

// An output that is a folder is found before the speech tool runs.
TEST_F(DictateOnce, AnOutputThatCannotBeWrittenIsFoundBeforeRecognising) {
  const fs::path plain = root() / "plain";
  support::writeText(plain, "x");
  const fs::path marker = root() / "tool-ran";
  const fs::path folder = root() / "a-folder";
  fs::create_directories(folder);
  // The second row's folder "sub" does not exist, and the message names the nearest thing in the
  // way, the plain file above it. The third gives a cleanup command as well, because the cleaned
  // output's place is checked only when there is one.
  const struct {
    std::vector<std::string> options;
    std::string error;
  } rows[] = {
      {{"--transcript-output", folder.string()}, "The output " + folder.string() + " cannot be written: it is a folder."},
      {{"--transcript-output", (plain / "sub" / "t.txt").string()},
       "The output " + (plain / "sub" / "t.txt").string() + " cannot be written: " + plain.string() +
           " is a file, not a folder."},
      {{"--cleanup-command", cleanup(), "--cleaned-output", folder.string()},
       "The output " + folder.string() + " cannot be written: it is a folder."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    std::vector<std::string> options{"--no-copy", "--command", "touch " + marker.string() + "; " + kSpeech};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const auto run = stenor(base(options));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, "stenor failed: " + row.error + "\n");
    // For the third row this matters most: the speech tool would have had no trouble with its own
    // output, but its work would have come before the cleanup's failure.
    EXPECT_FALSE(fs::exists(marker));
  }
}

// A recognised text is never thrown away: when it cannot be put in place
// (here the tool itself made a folder there) or kept in history, it is
// stored and printed, and the run then fails naming what went wrong.
TEST_F(DictateOnce, ARecognisedTextIsStoredAndPrintedWhenItCannotBePlacedOrKept) {
  const fs::path plain = root() / "plain";
  support::writeText(plain, "x");
  // In the first row the folder is made by the speech command, after the places were checked, so
  // the check passes and the final rename fails. In the second the transcript lands and only the
  // history entry cannot be written.
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string error;
  } rows[] = {
      {"the output became a folder",
       {"--command", kSpeech + "; mkdir " + transcript().string()},
       "rename " + transcript().string() + ": Is a directory"},
      {"the history folder cannot be written",
       {"--history-dir", (plain / "history").string()},
       "The history folder " + (plain / "history").string() + " could not be written: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The first row leaves a folder at the transcript's path; kept, it would have the second row
    // refused before any tool ran.
    fs::remove_all(transcript());
    fs::remove_all(statusDir());
    fs::remove_all(db().parent_path());
    std::vector<std::string> options{"--no-copy", "--store-db", db().string()};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const auto run = stenor(base(options));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "um so hello there\n");
    EXPECT_EQ(run.standardError.rfind("stenor failed: " + row.error, 0), 0u) << run.standardError;
    EXPECT_EQ(query("SELECT raw_text FROM transcript_segments"), (Rows{{"um so hello there"}}));
    const auto seen = stages();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "failed");
    // The save must be in the log although the run failed: the failure was noted, the text stored,
    // and the error raised afterwards.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "saved-local-store"), seen.end());
  }
}

// A FIFO output whose reader stops early (`head -c 100`) is an output that
// cannot be placed: the dictation is stored, kept in history and printed,
// and the run ends on "failed" naming the broken pipe.
TEST_F(DictateOnce, AnOutputWhoseReaderGoesAwayStillStoresAndPrintsTheText) {
  // The helper's path is kept for the error message, which must name the FIFO as the user gave it.
  std::string requested;
  const auto run = support::runWithAReaderThatStopsEarly(root(), [&](const std::string& out) {
    requested = out;
    // More than a pipe holds.
    auto words = base({"--no-copy", "--store-db", db().string(), "--command", "yes word | head -c 200000 > {output}"});
    *(std::find(words.begin(), words.end(), "--transcript-output") + 1) = out;
    return command(words);
  });
  std::string printed;
  // 200000 bytes of "word\n", at five bytes a line, are 40000 lines.
  for (int line = 0; line < 40'000; ++line) printed += "word\n";
  // Trimming removes the last newline and printing puts it back, so the stored text is one
  // character shorter than the printed one.
  const std::string text = printed.substr(0, printed.size() - 1);
  // An exit status of 1, not a death by SIGPIPE: the write into the abandoned FIFO has to come
  // back as an error for the text to be stored after it.
  EXPECT_EQ(run.result.exitStatus, 1) << "signal " << run.result.signal;
  EXPECT_EQ(run.result.standardError, "stenor failed: write " + requested + ": Broken pipe\n");
  // Compared whole, shown by size: the texts are long.
  EXPECT_TRUE(run.result.standardOutput == printed) << run.result.standardOutput.size() << " bytes printed";
  // The reader took 100 bytes, twenty lines, before it went away.
  EXPECT_EQ(run.received, printed.substr(0, 100));
  EXPECT_TRUE(query("SELECT raw_text FROM transcript_segments") == (Rows{{text}})) << "the stored text";
  EXPECT_TRUE(historyTexts() == (std::map<std::string, std::string>{{"transcript", text}})) << "the history";
  // "transcribed" is missing because the text did not land where it was asked for; the steps after
  // it go on regardless.
  EXPECT_EQ(stages(), (std::vector<std::string>{"starting", "using-audio", "transcribing", "saving-local-store",
                                                "saved-local-store", "failed"}));
}

// The rows together give the form: a dot, a name that is not empty, ".vantle-", eight digits in
// lower-case hexadecimal, then the end or a dot and more. Capitals, six digits, or a further
// letter straight after the eighth are refused, so a user's file of similar name is not taken for
// a staged one.
TEST(StagedOutputNames, OnlyOurPrivateNamesAreRecognised) {
  struct Row {
    const char* name;
    bool ours;
  } rows[] = {
      {".transcript.vantle-0a1b2c3d.txt", true},
      {".t.vantle-0a1b2c3d", true},
      {".t.vantle-0a1b2c3d.txt.txt", true},
      {".t.vantle-0a1b2c3d.txt.runtime.log", true},
      {"transcript.vantle-0a1b2c3d.txt", false},
      {".t.vantle-0A1B2C3D.txt", false},
      {".t.vantle-0a1b2c3dx", false},
      {".t.vantle-0a1b2c.txt", false},
      {".vantle-0a1b2c3d", false},
  };
  for (const auto& row : rows) EXPECT_EQ(StagedOutput::isStageName(row.name), row.ours) << row.name;
}

TEST_F(DictateOnce, AKilledRunsStagedFileIsRemovedByALaterRun) {
  // The names differ in their last digit alone, and both have the form of this run's own
  // transcript stage in the same folder, which is where a later run looks.
  const fs::path stale = root() / ".transcript.vantle-0a1b2c3d.txt";
  const fs::path busy = root() / ".transcript.vantle-0a1b2c3e.txt";
  support::writeText(stale, "left by a killed run");
  support::writeText(busy, "another run at work");
  // The run at work holds its lock, however old its files are.
  const auto lock = foundation::LockedFile::tryOpen(busy.string() + ".lock", 0600);
  // Both files get the same age, which leaves the lock beside the second as the one difference
  // between them. The lock's variable has to live until the checks are done.
  const timespec twoMinutesAgo{::time(nullptr) - 120, 0};
  const timespec times[2] = {twoMinutesAgo, twoMinutesAgo};
  for (const fs::path& file : {stale, busy}) ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(stenor(base({"--no-copy"})).exitStatus, 0);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(busy));
}

class DictateOnceX11 : public DictateOnce {
 protected:
  // A skip in SetUp keeps the test's body from running, so the tests below need no check of their
  // own.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
  }
  // What a client reading CLIPBOARD gets now; takes the clipboard after,
  // which also ends a server a run left behind.
  static std::string clipboardText() {
    input::X11Pasteboard reader;
    // Read before the clipboard is taken over in the next line; the other way round, the reader
    // would see its own empty text. The result is the first form of the first item, or "<empty>"
    // when there is none.
    const auto items = reader.readItems();
    reader.setString("");
    return items.empty() || items[0].empty() ? "<empty>" : items[0][0].data;
  }
};

TEST_F(DictateOnceX11, CopyIsOnByDefaultAndPutsTheFinalTextOnTheClipboard) {
  const auto run = stenor(base({"--cleanup-command", cleanup()}));
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "Hello there.\n");
  EXPECT_EQ(stages(),
            (std::vector<std::string>{"starting", "using-audio", "transcribing", "transcribed",
                                      "cleaning", "cleaned", "copied", "completed"}));
  // Index 6 is "copied" in the list just checked.
  const auto copied = events().at(6);
  EXPECT_EQ(*copied.member("message")->asString(), "Copied final text to clipboard");
  EXPECT_EQ(clipboardText(), "Hello there.");
}

TEST_F(DictateOnceX11, PasteWinsOverALaterNoCopyAndIsStoredAsPasted) {
  {
    // In a block of its own, so the window is gone before the clipboard is looked at. Its "ready"
    // line is awaited before stenor starts, since a paste needs a window to go to.
    fakes::PasteTargetProcess target;
    ASSERT_EQ(target.nextLine(), "ready");
    // A paste goes by way of the clipboard: the text is delivered if either is asked for, and
    // delivery copies first. --no-copy therefore has no effect beside --paste.
    const auto run = stenor(base({"--paste", "--no-copy", "--store-db", db().string()}));
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(fakes::PasteTargetProcess::pastedText(target.nextLine()), "um so hello there");
  }
  // Saved first: the clipboard is touched only once nothing can be lost.
  EXPECT_EQ(stages(), (std::vector<std::string>{
                          "starting", "using-audio", "transcribing", "transcribed", "saving-local-store",
                          "saved-local-store", "copied", "pasted", "completed"}));
  // Index 7 is "pasted"; it names the audio but no text file, as what was delivered is the text
  // itself.
  const auto pasted = events().at(7);
  EXPECT_EQ(*pasted.member("audioPath")->asString(), audio().string());
  const auto* textPath = pasted.member("textPath");
  EXPECT_TRUE(textPath == nullptr || textPath->isNull());
  const auto detail = foundation::parseJSON(
      query("SELECT detail_json FROM audit_events WHERE event_type = 'dictation.completed'")
          .at(0)
          .at(0));
  EXPECT_EQ(*detail.member("copied")->asBool(), true);
  EXPECT_EQ(*detail.member("pasted")->asBool(), true);
  // Two rows, one for each destination, although the dictation was saved twice: the first save,
  // made before delivery, added none that the second would double.
  EXPECT_EQ(query("SELECT destination_label FROM export_records ORDER BY destination_label"),
            (Rows{{"clipboard"}, {"focused app paste"}}));
  EXPECT_EQ(clipboardText(), "um so hello there");
}

// A paste that falls back to the clipboard (here: no window to paste into)
// is stored as copied, not pasted.
TEST_F(DictateOnceX11, APasteThatFellBackIsStoredAsCopiedOnly) {
  const auto run = stenor(base({"--paste", "--store-db", db().string()}));
  // Falling back is not an error: the text is on the clipboard for the user to paste, so the run
  // completes.
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(stages(), (std::vector<std::string>{"starting", "using-audio", "transcribing", "transcribed",
                                                "saving-local-store", "saved-local-store", "copied",
                                                "paste-fallback", "completed"}));
  const auto detail = foundation::parseJSON(
      query("SELECT detail_json FROM audit_events WHERE event_type = 'dictation.completed'").at(0).at(0));
  EXPECT_EQ(*detail.member("copied")->asBool(), true);
  EXPECT_EQ(*detail.member("pasted")->asBool(), false);
  // The one record agrees with the two flags: a paste that did not happen leaves no trace as an
  // export.
  EXPECT_EQ(query("SELECT destination_label FROM export_records"), (Rows{{"clipboard"}}));
  EXPECT_EQ(clipboardText(), "um so hello there");
}

// The store's error is kept until after delivery, so the text takes its normal way to the
// clipboard and the window, and the run fails only then.
TEST_F(DictateOnceX11, AStoreThatFailsStillGetsTheTextCopiedAndPasted) {
  for (const auto& store : failingStores()) {
    for (const bool paste : {false, true}) {
      SCOPED_TRACE(std::string(store.name) + (paste ? ", pasting" : ", copying"));
      fs::remove_all(statusDir());
      // Declared inside the loop, so each pasting run gets a fresh window, and a copying run has
      // none.
      std::optional<fakes::PasteTargetProcess> target;
      if (paste) {
        target.emplace();
        ASSERT_EQ(target->nextLine(), "ready");
      }
      const auto run = support::runChild(store.argv(paste ? std::vector<std::string>{"--paste"}
                                                          : std::vector<std::string>{}));
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_EQ(run.standardOutput, "um so hello there\n");
      EXPECT_EQ(run.standardError.rfind("stenor failed: " + store.error, 0), 0u) << run.standardError;
      if (paste) {
        EXPECT_EQ(fakes::PasteTargetProcess::pastedText(target->nextLine()), "um so hello there");
      }
      // Reading also empties the clipboard, so the next round cannot pass on the text of this one.
      EXPECT_EQ(clipboardText(), "um so hello there");
      const auto seen = stages();
      EXPECT_NE(std::find(seen.begin(), seen.end(), paste ? "pasted" : "copied"), seen.end());
      EXPECT_EQ(seen.back(), "failed");
    }
  }
}

}  // namespace
}  // namespace stenor
