/*
 * Tests the preset from file to record: the upgrade of flat documents, the refusal of unusable
 * ones and the round trip through saving. Most tests go through loadRuntimePreset, so they cover
 * the migration together with the loader's version handling and validation; one calls the
 * migration directly to see exactly which keys survive.
 */
#include "stenor/foundation/runtime_preset.h"

#include <gtest/gtest.h>

#include "stenor/foundation/native_state_file.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using support::readText;
using support::writeText;

class RuntimePresetTest : public support::TempHomeTest {
 protected:
  fs::path dir = tempHome.root() / "status";
  fs::path file = dir / "runtime-preset.json";

  // The loader is run with the real time here, so the stamp is unknown and the prefix has to do.
  // The folder must exist, or the iterator throws.
  bool movedAside() const {
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().starts_with("runtime-preset.json.corrupt-")) return true;
    return false;
  }
};

TEST_F(RuntimePresetTest, UpgradesTheFlatDocument) {
  using S = std::optional<std::string>;
  struct Row {
    const char* name;
    const char* document;
    S runtime;
    S family;
  };
  // An absent value and an empty one are different results: a blank runtime id without a command
  // stays "", while an unknown command leaves it absent. The row with schemaVersion 1 enters at
  // the second migration; the others have no version, start at 0 and run through both.
  const Row rows[] = {
      {"sonobench command", R"({"modelId":"m","commandTemplate":"/opt/sonobench --audio {audio}"})", "Aurelo",
       "NVIDIA Parakeet"},
      {"aurelo in capitals", R"({"modelId":"m","commandTemplate":"run AURELO now","schemaVersion":1})", "Aurelo",
       "NVIDIA Parakeet"},
      {"blank family", R"({"modelId":"m","commandTemplate":"sonobench","family":"   "})", "Aurelo",
       "NVIDIA Parakeet"},
      {"family with spaces kept", R"({"modelId":"m","commandTemplate":"sonobench","family":" Tiny "})", "Aurelo",
       " Tiny "},
      // Only spaces and tabs count as blank here: a line break is kept.
      {"family of a line break kept", R"({"modelId":"m","commandTemplate":"sonobench","family":"\n"})", "Aurelo",
       "\n"},
      {"runtime id trimmed, command ignored",
       R"({"modelId":"m","commandTemplate":"sonobench","runtimeId":"  whisper.cpp\n"})", "whisper.cpp",
       std::nullopt},
      {"whisper-cli command", R"({"modelId":"m","commandTemplate":"whisper-cli -f {audio}"})", "whisper.cpp",
       std::nullopt},
      {"WHISPER-CLI is case-sensitive", R"({"modelId":"m","commandTemplate":"WHISPER-CLI"})", std::nullopt,
       std::nullopt},
      {"no known command", R"({"modelId":"m","commandTemplate":"other"})", std::nullopt, std::nullopt},
      {"blank runtime id", R"({"modelId":"m","runtimeId":"  "})", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The folder need not be emptied between rows, because a document that loads stays in place
    // and is simply overwritten.
    writeText(file, row.document);
    const auto preset = loadRuntimePreset(dir);
    ASSERT_TRUE(preset);
    EXPECT_EQ(preset->schemaVersion, 2);
    EXPECT_EQ(preset->selection.asrModelId, "m");
    EXPECT_EQ(preset->selection.asrRuntimeId, row.runtime);
    EXPECT_EQ(preset->selection.asrFamily, row.family);
    EXPECT_EQ(readText(file), row.document);  // never written back
  }
}

TEST(RuntimePresetMigration, KeepsOnlyTheSelection) {
  // The command "x" implies no runtime, so the result has neither a runtime nor a family key. The
  // command itself and the unknown key are dropped.
  const JSONObject flat{{"modelId", "m"}, {"artifactPath", "/a/b"}, {"commandTemplate", "x"}, {"other", 1}};
  const JSONObject upgraded = migrateLegacyRuntimePreset(flat);
  EXPECT_EQ(JSONValue(upgraded), JSONValue(JSONObject{{"selection", JSONObject{{"asrModelId", "m"},
                                                                               {"asrArtifactPath", "/a/b"}}}}));
  // With a selection present even the unknown key "x" survives, since the document is passed
  // through whole.
  const JSONObject current{{"selection", JSONObject{{"cleanupModelId", "c"}}}, {"x", 1}};
  EXPECT_EQ(JSONValue(migrateLegacyRuntimePreset(current)), JSONValue(current));
}

TEST_F(RuntimePresetTest, VersionOneWithSelectionOnlyGetsTheNewVersion) {
  writeText(file, R"({"schemaVersion":1,"selection":{"asrModelId":"m","cleanupTemplate":"t"}})");
  const auto preset = loadRuntimePreset(dir);
  ASSERT_TRUE(preset);
  EXPECT_EQ(preset->schemaVersion, 2);
  EXPECT_EQ(preset->selection, (RuntimeModelSelection{.asrModelId = "m", .cleanupTemplate = "t"}));
}

TEST_F(RuntimePresetTest, MovesUnusableDocumentsAside) {
  // In order: a model id of white space only, no selection, a newer format, a flat document whose
  // upgrade yields no model id, and an id that is a number. The fourth migrates without trouble
  // and fails only in isValid.
  const char* rows[] = {
      R"({"schemaVersion":2,"selection":{"asrModelId":" \n "}})",
      R"({"schemaVersion":2})",
      R"({"schemaVersion":3,"selection":{"asrModelId":"m"}})",
      R"({"commandTemplate":"sonobench"})",
      R"({"schemaVersion":2,"selection":{"asrModelId":5}})",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    // Without this, movedAside would find the file of the row before and pass for the wrong
    // reason.
    fs::remove_all(dir);
    writeText(file, row);
    EXPECT_FALSE(loadRuntimePreset(dir));
    EXPECT_TRUE(movedAside());
  }
}

TEST_F(RuntimePresetTest, PersistsAndLoadsBack) {
  NativeRuntimePreset preset;
  preset.selection.asrModelId = "parakeet/tdt";
  preset.selection.cleanupArtifactPath = "/models/q.gguf";
  persistRuntimePreset(preset, dir);
  // Pins the stored form: a space on both sides of the colon and a backslash before the slash. The
  // doubled backslash in this literal stands for one in the file.
  EXPECT_NE(readText(file).find("\"asrModelId\" : \"parakeet\\/tdt\""), std::string::npos) << readText(file);
  const auto loaded = loadRuntimePreset(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->selection, preset.selection);
  // Without a directory, saving does nothing and loading gives no preset; neither is an error.
  EXPECT_NO_THROW(persistRuntimePreset(preset, std::nullopt));
  EXPECT_FALSE(loadRuntimePreset(std::nullopt));
}

}  // namespace
}  // namespace stenor
