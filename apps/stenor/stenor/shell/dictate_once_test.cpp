#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

#include "fakes/paste_target/paste_target_process.h"
#include "foundation/json.h"
#include "input/x11_pasteboard.h"
#include "support/child_process.h"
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

class DictateOnce : public support::TempHomeTest {
 protected:
  fs::path root() const { return tempHome.root(); }
  fs::path statusDir() const { return root() / "status"; }
  fs::path history() const { return root() / "history"; }
  fs::path db() const { return root() / "store" / "vantle.sqlite3"; }
  fs::path transcript() const { return root() / "transcript.txt"; }
  fs::path cleaned() const { return root() / "cleaned.txt"; }
  fs::path rewrite() const { return root() / "rewrite.txt"; }
  fs::path audio() {
    const fs::path path = root() / "clip.wav";
    if (!fs::exists(path)) support::writeText(path, "RIFF");
    return path;
  }
  // polisher over the stand-in model tool, which answers `answer`.
  std::string cleanup() const {
    const fs::path fake =
        support::binaryDirectory().parent_path() / "fakes/llama-completion/llama-completion";
    return (support::binaryDirectory() / "polisher").string() +
           " --model m.gguf --input {input} --output {output}" + " --binary " + fake.string();
  }

  support::ChildResult stenor(std::vector<std::string> words,
                              support::Environment environment = {}) {
    words.insert(words.begin(), {(support::binaryDirectory() / "stenor").string(), "dictate-once"});
    environment.emplace("FAKE_COMPLETION_OUTPUT", "Hello there.");
    return support::runChild(words, environment);
  }
  // The options every run shares; files all inside the temporary home.
  std::vector<std::string> base(std::vector<std::string> extra) {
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
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }

  std::vector<foundation::JSONValue> events() const {
    std::vector<foundation::JSONValue> out;
    if (!fs::exists(statusDir() / "events.jsonl")) return out;
    const std::string log = support::readText(statusDir() / "events.jsonl");
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1)
      out.push_back(foundation::parseJSON(log.substr(begin, end - begin)));
    return out;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(*event.member("stage")->asString());
    return out;
  }
  // Kind and text of each history entry, ordered by kind.
  std::map<std::string, std::string> historyTexts() const {
    std::map<std::string, std::string> out;
    if (!fs::exists(history())) return out;
    for (const auto& file : fs::directory_iterator(history())) {
      const auto entry = foundation::parseJSON(support::readText(file.path()));
      EXPECT_EQ(*entry.member("audioPath")->asString(), (root() / "clip.wav").string());
      out[*entry.member("kind")->asString()] = *entry.member("text")->asString();
    }
    return out;
  }
  Rows query(const std::string& sql) const {
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    Rows rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
      }
    }
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return rows;
  }
};

TEST_F(DictateOnce, WithoutCopyingRunsTheSpeechToolAndPrintsTheRawText) {
  const auto run = stenor(base({"--no-copy"}));
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "um so hello there\n");
  struct Row {
    const char* stage;
    const char* message;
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
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(expected[i].stage);
    EXPECT_EQ(*log[i].member("stage")->asString(), expected[i].stage);
    EXPECT_EQ(*log[i].member("message")->asString(), expected[i].message);
    EXPECT_EQ(*log[i].member("audioPath")->asString(), audio().string());
    EXPECT_EQ(*log[i].member("sessionId")->asString(), *log[0].member("sessionId")->asString());
    const auto* textPath = log[i].member("textPath");
    if (expected[i].textPath)
      EXPECT_EQ(*textPath->asString(), expected[i].textPath->string());
    else
      EXPECT_TRUE(textPath == nullptr || textPath->isNull());
  }
  EXPECT_EQ(historyTexts(),
            (std::map<std::string, std::string>{{"transcript", "um so hello there"}}));
  EXPECT_FALSE(fs::exists(db()));
}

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

    const std::string mode = row.mode;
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

    const std::string session = *log[0].member("sessionId")->asString();
    EXPECT_EQ(query("SELECT id, capture_mode FROM capture_sessions"),
              (Rows{{session, "imported"}}));
    EXPECT_EQ(query("SELECT raw_text, cleaned_text FROM transcript_segments"),
              (Rows{{"um so hello there", "Hello there."}}));
    EXPECT_EQ(query("SELECT model_id FROM model_runs WHERE task = 'asr'"), (Rows{{"tiny-en"}}));
    const Rows runs = query(
        "SELECT id, session_id, started_at = ended_at, input_ref, output_ref, CAST(latency_ms AS "
        "INTEGER) >= 0, "
        "status FROM model_runs WHERE task = 'cleanup'");
    ASSERT_EQ(runs.size(), 1u);
    const std::string runId = runs[0][0];
    EXPECT_EQ(runId.rfind(session + "-rewrite-", 0), 0u) << runId;
    EXPECT_EQ(runs[0],
              (std::vector<std::string>{runId, session, "1", cleaned().string(),
                                        "audit_events:" + runId + "-output", "1", "completed"}));
    const auto escaped = [](std::string path) {
      for (size_t at = 0; (at = path.find('/', at)) != std::string::npos; at += 2)
        path.insert(at, "\\");
      return path;
    };
    EXPECT_EQ(
        query("SELECT id, entity_type, entity_id, detail_json FROM audit_events "
              "WHERE event_type = 'rewrite.created'"),
        (Rows{{runId + "-output", "model_run", runId,
               std::string("{\"custom_prompt\":") + row.promptJSON + ",\"input_path\":\"" +
                   escaped(cleaned().string()) + "\",\"mode\":\"" + mode + "\",\"output_path\":\"" +
                   escaped(rewrite().string()) + "\",\"text\":\"" + row.rewritten + "\"}"}}));
  }
}

TEST_F(DictateOnce, WithoutACleanupTheStoreKeepsNoCleanedText) {
  const auto run = stenor(base({"--no-copy", "--store-db", db().string()}));
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput, "um so hello there\n");
  EXPECT_EQ(stages(),
            (std::vector<std::string>{"starting", "using-audio", "transcribing", "transcribed",
                                      "saving-local-store", "saved-local-store", "completed"}));
  EXPECT_EQ(query("SELECT raw_text, cleaned_text FROM transcript_segments"),
            (Rows{{"um so hello there", ""}}));
  const auto detail = foundation::parseJSON(
      query("SELECT detail_json FROM audit_events WHERE event_type = 'dictation.completed'")
          .at(0)
          .at(0));
  EXPECT_EQ(*detail.member("copied")->asBool(), false);
  EXPECT_EQ(*detail.member("pasted")->asBool(), false);
  EXPECT_EQ(*detail.member("llm_cleanup_waited")->asBool(), false);
  EXPECT_EQ(query("SELECT COUNT(*) FROM model_runs WHERE task = 'cleanup'"), (Rows{{"0"}}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM export_records"), (Rows{{"0"}}));
}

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
    const auto run = stenor(row.words);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, row.error);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_FALSE(fs::exists(statusDir()));
    EXPECT_FALSE(fs::exists(history()));
    EXPECT_FALSE(fs::exists(db()));
  }
}

TEST_F(DictateOnce, AFailingToolEndsTheRunAndKeepsWhatCameBefore) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    support::Environment environment;
    std::string error;
    const char* lastStage;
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
       "stenor failed: The file doesn't exist.\n",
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
    EXPECT_TRUE(run.standardError.size() >= error.size() &&
                run.standardError.compare(run.standardError.size() - error.size(), error.size(),
                                          error) == 0)
        << run.standardError;
    EXPECT_EQ(run.standardOutput.find("Hello"), std::string::npos);
    const auto seen = stages();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), row.lastStage);
    std::vector<std::string> kinds;
    for (const auto& [kind, text] : historyTexts()) kinds.push_back(kind);
    EXPECT_EQ(kinds, row.historyKinds);
    if (!row.stored) {
      EXPECT_FALSE(fs::exists(db()));
    } else {
      // The dictation rows stay; no rewrite run was recorded.
      EXPECT_EQ(query("SELECT cleaned_text FROM transcript_segments"), (Rows{{"Hello there."}}));
      EXPECT_EQ(query("SELECT COUNT(*) FROM model_runs WHERE task = 'cleanup'"), (Rows{{"0"}}));
    }
  }
}

class DictateOnceX11 : public DictateOnce {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
  }
  // What a client reading CLIPBOARD gets now; takes the clipboard after,
  // which also ends a server a run left behind.
  static std::string clipboardText() {
    input::X11Pasteboard reader;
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
  const auto copied = events().at(6);
  EXPECT_EQ(*copied.member("message")->asString(), "Copied final text to clipboard");
  EXPECT_EQ(clipboardText(), "Hello there.");
}

TEST_F(DictateOnceX11, PasteWinsOverALaterNoCopyAndIsStoredAsPasted) {
  {
    fakes::PasteTargetProcess target;
    ASSERT_EQ(target.nextLine(), "ready");
    const auto run = stenor(base({"--paste", "--no-copy", "--store-db", db().string()}));
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(fakes::PasteTargetProcess::pastedText(target.nextLine()), "um so hello there");
  }
  EXPECT_EQ(stages(), (std::vector<std::string>{
                          "starting", "using-audio", "transcribing", "transcribed", "copied",
                          "pasted", "saving-local-store", "saved-local-store", "completed"}));
  const auto pasted = events().at(5);
  EXPECT_EQ(*pasted.member("audioPath")->asString(), audio().string());
  const auto* textPath = pasted.member("textPath");
  EXPECT_TRUE(textPath == nullptr || textPath->isNull());
  const auto detail = foundation::parseJSON(
      query("SELECT detail_json FROM audit_events WHERE event_type = 'dictation.completed'")
          .at(0)
          .at(0));
  EXPECT_EQ(*detail.member("copied")->asBool(), true);
  EXPECT_EQ(*detail.member("pasted")->asBool(), true);
  EXPECT_EQ(query("SELECT destination_label FROM export_records ORDER BY destination_label"),
            (Rows{{"clipboard"}, {"focused app paste"}}));
  EXPECT_EQ(clipboardText(), "um so hello there");
}

}  // namespace
}  // namespace stenor
