/*
 * Drives the vocabulary, inventory and preset methods of the store through the fixture's `store()`
 * and compares their answers as whole JSON values. Where an answer does not show what was stored,
 * the tests read the tables with SQL through `textOf` and `count`. Time comes from the fixture's
 * `clock`, which tests step by hand so that sort orders and audit ids come out the same on each
 * run.
 */
#include <string>

#include "foundation/file_io.h"
#include "stenor/store/local_store.h"
#include "stenor/store/store_test_support.h"

namespace stenor {
namespace {

// Adds two helpers to the shared store fixture: one builds expected answers, the other puts
// inventory rows in place.
class VocabularyRecordsTest : public testing_support::StoreTest {
 protected:
  // Spells out the three keys again instead of sharing code with the store, so a renamed or added
  // key makes the comparisons fail.
  JSONValue answer(const std::string& status, const std::string& message, JSONValue recordId) {
    return JSONObject{{"status", status}, {"message", message}, {"recordId", std::move(recordId)}};
  }
  // Writes the row by SQL because setModelPreset adds only installed 'Vantle' models, while the
  // tests also need other providers and models that are not installed. Without a `name` the id is
  // used; family and runtime keep their column defaults.
  void addModel(const std::string& id, const std::string& task, const std::string& provider, int installed,
                const std::string& name = "") {
    store().execute(
        "INSERT INTO model_inventory (id, task, provider, model_name, is_installed) VALUES (?, ?, ?, ?, ?)",
        {id, task, provider, name.empty() ? id : name, std::to_string(installed)});
  }
};

TEST_F(VocabularyRecordsTest, NormalFormsAndAliasLists) {
  // "C3PO--r2d2" shows that two separators in a row leave one space, and "Straße" that
  // lower-casing keeps the ß and does not fold it to "ss".
  const std::vector<std::pair<std::string, std::string>> phrases = {
      {"  Hello, World!  ", "hello world"},
      {"Ünïcode\tStraße", "ünïcode straße"},
      {"C3PO--r2d2", "c3po r2d2"},
      {"?!", ""},
      {"ÉCOLE", "école"},
  };
  for (const auto& [phrase, normal] : phrases) {
    SCOPED_TRACE(phrase);
    EXPECT_EQ(LocalStore::normalizedVocabularyPhrase(phrase), normal);
  }
  EXPECT_EQ(LocalStore::aliasList("  a \n\n \nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(LocalStore::aliasList(""), std::vector<std::string>{});
}

TEST_F(VocabularyRecordsTest, UpsertKeepsOneEntryPerNormalForm) {
  EXPECT_EQ(store().upsertVocabularyEntry(std::string("  "), {}),
            answer("blocked", "Add a phrase before saving vocabulary.", nullptr));
  // The blank alias is dropped and " a " is trimmed before storing. The id comes from the normal
  // form "hello world".
  EXPECT_EQ(store().upsertVocabularyEntry(std::string("Hello World"), {" a ", "", "b"}),
            answer("prepared", "Vocabulary entry saved locally.", "vocab-hello-world"));
  // Disabled here so that the next save can show that it does not switch the entry on again. The
  // blanks around the id are trimmed.
  EXPECT_EQ(store().setVocabularyEntryEnabled(std::string(" vocab-hello-world "), false),
            answer("saved", "Vocabulary entry disabled in the local store.", "vocab-hello-world"));
  clock.advance(std::chrono::seconds(1));
  // Other case and punctuation, same normal form: the row is updated, not added. Phrase and
  // aliases are the new ones, while the id and the disabled state remain.
  store().upsertVocabularyEntry(std::string("hello, world!"), {"c"});
  const JSONArray rows = store().vocabularyRows(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], JSONValue(JSONObject{{"id", "vocab-hello-world"},
                                          {"phrase", "hello, world!"},
                                          {"aliases", JSONArray{"c"}},
                                          {"enabled", false}}));
  // Rows sort by `updated_at`, newest first. The step makes "Second" strictly newer, so it is sure
  // to be row 0 below.
  clock.advance(std::chrono::seconds(1));
  store().upsertVocabularyEntry(std::string("Second"), {"a", "b"});
  EXPECT_EQ(*store().vocabularyRows(10)[0].member("aliases"), JSONValue(JSONArray{"a", "b"}));
  // Two entries are stored, but a limit of 0 is raised to 1.
  EXPECT_EQ(store().vocabularyRows(0).size(), 1u);
  // Only punctuation is not blank: it is kept under the empty normal form.
  EXPECT_EQ(store().upsertVocabularyEntry(std::string("?!"), {}).asObject()->at("recordId"), JSONValue("vocab-"));
}

TEST_F(VocabularyRecordsTest, SwitchAndDeleteAnswers) {
  store().upsertVocabularyEntry(std::string("Vantle"), {});
  // Keeps the call as a function so that it runs in the loop, not while the table is being built.
  struct Row {
    std::function<JSONValue()> call;
    JSONValue expected;
  };
  // The order matters, since the rows share one store: the entry is switched while it exists, then
  // deleted, and the same delete is repeated to get the "not found" answer. Enabling an entry that
  // is already enabled still counts as saved.
  const std::vector<Row> rows = {
      {[&] { return store().setVocabularyEntryEnabled(std::nullopt, true); },
       answer("blocked", "Select a vocabulary entry before changing it.", nullptr)},
      {[&] { return store().setVocabularyEntryEnabled(std::string("vocab-vantle"), true); },
       answer("saved", "Vocabulary entry enabled in the local store.", "vocab-vantle")},
      {[&] { return store().setVocabularyEntryEnabled(std::string("vocab-none"), true); },
       answer("blocked", "Vocabulary entry was not found in the local store.", "vocab-none")},
      {[&] { return store().deleteVocabularyEntry(std::string(" ")); },
       answer("blocked", "Select a vocabulary entry before deleting it.", nullptr)},
      {[&] { return store().deleteVocabularyEntry(std::string("vocab-vantle")); },
       answer("deleted", "Vocabulary entry deleted from the local store.", "vocab-vantle")},
      {[&] { return store().deleteVocabularyEntry(std::string("vocab-vantle")); },
       answer("blocked", "Vocabulary entry was not found in the local store.", "vocab-vantle")},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].call(), rows[i].expected);
  }
}

// Covers the sort order, the fields of a row, and which rows a reconcile may change. "cmd" belongs
// to another provider and serves as the control.
TEST_F(VocabularyRecordsTest, ModelRowsAndReconcile) {
  addModel("v-b", "asr", "Vantle", 1, "B");
  addModel("v-a", "asr", "Vantle", 0, "A");
  addModel("v-llm", "llm", "Vantle", 1, "Al");  // sorts after the asr rows by task, not by name
  addModel("cmd", "asr", "configured-command", 1, "C");
  store().execute("UPDATE model_inventory SET byte_size = 42, local_path = '/m', benchmark_status = 'production' "
                  "WHERE id = 'v-b'");
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& row : store().modelRows(50)) out.push_back(*row.member("id")->asString());
    return out;
  };
  // The installed rows come first: B and C under asr, then Al under llm. "v-a" is last because it
  // is not installed, although its name A sorts before the others.
  EXPECT_EQ(ids(), (std::vector<std::string>{"v-b", "cmd", "v-llm", "v-a"}));
  // A limit of 1 returns the first row of that order. Family and runtime were never set and read
  // as empty strings, not null.
  const JSONValue first = store().modelRows(1)[0];
  EXPECT_EQ(first, JSONValue(JSONObject{{"id", "v-b"},
                                        {"task", "asr"},
                                        {"name", "B"},
                                        {"family", ""},
                                        {"runtime", ""},
                                        {"installed", true},
                                        {"byteSize", 42},
                                        {"localPath", "/m"},
                                        {"benchmarkStatus", "production"}}));
  // The second id contains a quote and SQL. Bound as a value it matches no row, and the table is
  // still there for the query below. "v-a" turns on, "v-b" and "v-llm" turn off, and "cmd" keeps
  // its 1.
  store().reconcileManagedModels({"v-a", "x'); DROP TABLE model_inventory; --"});
  EXPECT_EQ(textOf("SELECT group_concat(id || '=' || is_installed, ',') FROM (SELECT * FROM model_inventory "
                   "ORDER BY id)"),
            "cmd=1,v-a=1,v-b=0,v-llm=0");
  // An empty list is a valid state, no model installed: "v-a" goes back to 0 while "cmd" is again
  // untouched.
  store().reconcileManagedModels({});
  EXPECT_EQ(textOf("SELECT group_concat(id || '=' || is_installed, ',') FROM (SELECT * FROM model_inventory "
                   "ORDER BY id)"),
            "cmd=1,v-a=0,v-b=0,v-llm=0");
}

// Walks through the refusals. Name, runtime and path are absent in these calls, so none of them
// can add a model on the way, and the two rows added here are the whole inventory the checks see.
TEST_F(VocabularyRecordsTest, PresetRefusals) {
  addModel("llm-1", "llm", "local-runtime", 1);
  addModel("asr-off", "asr", "Vantle", 0);
  struct Row {
    std::optional<std::string> task, preset, modelId;
    JSONValue expected;
  };
  // Input checks answer with a null record id; once the model id is known to be present, the
  // refusals name it. "llm-1" is installed but has the wrong task, "asr-off" has the right task
  // but is not installed.
  const std::vector<Row> rows = {
      {"cleanup", "fast", "llm-1", answer("blocked", "Choose a supported model task before saving a preset.", nullptr)},
      {std::nullopt, "fast", "llm-1",
       answer("blocked", "Choose a supported model task before saving a preset.", nullptr)},
      {" asr ", " ", "llm-1", answer("blocked", "Choose a model preset before saving it.", nullptr)},
      {"asr", "fast", std::nullopt, answer("blocked", "Choose a local model before saving a preset.", nullptr)},
      {"asr", "fast", "missing",
       answer("blocked", "Model preset could not be saved because the model is not in the local inventory.", "missing")},
      {"asr", "fast", "llm-1", answer("blocked", "Model preset task does not match the selected model.", "llm-1")},
      {"asr", "fast", "asr-off", answer("blocked", "Install the selected model before saving it as a preset.", "asr-off")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.modelId.value_or("<absent>") + " " + row.task.value_or("<absent>"));
    EXPECT_EQ(store().setModelPreset(row.task, row.preset, row.modelId, std::nullopt, std::nullopt, std::nullopt),
              row.expected);
  }
  // A refused call must leave no setting behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);
}

TEST_F(VocabularyRecordsTest, PresetWithExistingArtifactAddsTheModelAndSaves) {
  const fs::path artifact = tempHome.root() / "models" / "parakeet";
  // An empty directory is enough, because the store asks only whether the path exists.
  fs::create_directories(artifact);
  // The path does not exist, so the model is not added and the lookup finds no row, even though
  // name and runtime are given.
  EXPECT_EQ(store().setModelPreset(std::string("asr"), std::string("fast"), std::string("parakeet-v3"),
                                   std::string("Parakeet"), std::string("aurelo"),
                                   (tempHome.root() / "nothing").string()),
            answer("blocked", "Model preset could not be saved because the model is not in the local inventory.",
                   "parakeet-v3"));
  // Same model with a path that exists: the row is inserted as installed and the preset saved in
  // one call. The blanks around task and preset are trimmed before they reach the key and the
  // JSON.
  const JSONValue saved = store().setModelPreset(std::string(" asr"), std::string("fast "), std::string("parakeet-v3"),
                                                 std::string("Parakeet"), std::string("aurelo"), artifact.string());
  EXPECT_EQ(saved, JSONValue(JSONObject{{"status", "saved"},
                                        {"message", "Model preset saved in the local store."},
                                        {"recordId", "model.preset.asr"},
                                        {"task", "asr"},
                                        {"preset", "fast"},
                                        {"modelId", "parakeet-v3"},
                                        {"modelName", "Parakeet"},
                                        {"runtime", "aurelo"}}));
  // The setting and the audit event must hold this same text, byte for byte, so the key order
  // counts too.
  const std::string value =
      R"({"model_id":"parakeet-v3","model_name":"Parakeet","preset":"fast","runtime":"aurelo","task":"asr",)"
      R"("updated_at":"2027-01-15T08:00:00Z"})";
  EXPECT_EQ(textOf("SELECT value_json FROM settings WHERE key = 'model.preset.asr'"), value);
  EXPECT_EQ(textOf("SELECT detail_json FROM audit_events WHERE event_type = 'model.preset_saved'"), value);
  EXPECT_EQ(textOf("SELECT provider || '|' || local_path || '|' || is_installed FROM model_inventory "
                   "WHERE id = 'parakeet-v3'"),
            "Vantle|" + artifact.string() + "|1");
  // Saving again replaces the setting and adds an audit row.
  clock.advance(std::chrono::milliseconds(5));
  // Now the model comes from the inventory row stored by the call before, so name, runtime and
  // path may be left out. The clock step above gives the second audit event an id of its own.
  store().setModelPreset(std::string("asr"), std::string("accurate"), std::string("parakeet-v3"), std::nullopt,
                         std::nullopt, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'model.preset_saved'"), 2);
}

}  // namespace
}  // namespace stenor
