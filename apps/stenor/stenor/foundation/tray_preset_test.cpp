/*
 * Follows the preset from its built-in document through saving, loading, damaged files and the
 * JSONValue form, and also checks triggerStateURL and carbonModifiers. The fixture keeps the file
 * in a temporary home, and its store() starts from the built-in document, so a test spells out
 * just the part it changes. Tables of rows cover the cases that differ in data alone, with the
 * row's name or mask traced on failure.
 */
#include "stenor/foundation/tray_preset.h"

#include <gtest/gtest.h>

#include "stenor/foundation/hotkey_settings.h"
#include "stenor/foundation/native_state_file.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using support::readText;
using support::writeText;

class TrayPresetTest : public support::TempHomeTest {
 protected:
  // Members are initialised in the order declared, so dir has to stay above file, which is built
  // from it.
  fs::path dir = tempHome.root() / "status";
  fs::path file = dir / "tray-preset.json";

  // The built-in preset as a stored document, with `edit` applied.
  void store(const std::function<void(JSONObject&)>& edit) {
    // The temporary preset and its JSON live until the end of this statement, so the object is
    // copied out here and not kept by reference.
    JSONObject document = *TrayPreset{}.toJSON().asObject();
    edit(document);
    writeText(file, foundation::writeJSON(document));
  }
};

// Returns a copy: a test that edits it must assign it back to document["appearance"] for the
// change to count.
JSONObject appearance(const JSONObject& document) { return *document.at("appearance").asObject(); }

TEST_F(TrayPresetTest, WithoutDirectoryGivesTheBuiltInPreset) {
  const TrayPreset preset = loadTrayPreset(std::nullopt);
  EXPECT_EQ(preset.mode, "talk");
  EXPECT_FALSE(preset.displayId);
  EXPECT_EQ(preset, TrayPreset{});
}

TEST(TrayPreset, BuiltInPresetHoldsEveryDefault) {
  // The exact text pins the key spelling, the sorted order and the number format (96.0 is written
  // as 96). "displayId" is missing because an absent optional is left out, not written as null. A
  // changed default in the header needs the same change here.
  EXPECT_EQ(foundation::writeJSON(TrayPreset{}.toJSON()),
            R"({"anchor":"bottom-center","appearance":{"actionIconSize":28,"actionRailLength":132,"barCount":24,)"
            R"("blockedColor":"#FF9F43","borderColor":"#FFFFFF","borderOpacity":0.16,"borderWidth":0.5,)"
            R"("cornerRadius":999,"height":32,"hoverAnimation":"gentle","iconEnabled":false,"iconMediaSource":"",)"
            R"("iconMediaType":"none","iconPlacement":"left","iconStyle":"initials","loiterLength":32,)"
            R"("loiterThickness":8,"processingColor":"#F5C84C","readyColor":"#38C978","recordingColor":"#38C978",)"
            R"("recoverableColor":"#32D6E8","resultFeedbackDuration":1.4,"rotation":0,"shadowStrength":0.18,)"
            R"("shellColor":"#202322","shellOpacity":0.95,"themeMode":"dark","visualizer":"wave",)"
            R"("visualizerColor":"#38C978","visualizerSize":"xl","width":96},"idleVisibility":"compact",)"
            R"("mode":"talk","offset":{"x":0,"y":24},"schemaVersion":1})");
}

TEST_F(TrayPresetTest, PersistsAndLoadsBack) {
  TrayPreset preset;
  preset.displayId = "display-2";
  // A fraction, a negative number and a bar count other than the default 24 show that the loaded
  // values come from the file and not from the built-in preset.
  preset.offset = {12.5, -3};
  preset.appearance.barCount = 40;
  persistTrayPreset(preset, dir);
  // Line breaks, two spaces of indent and " : " mark the pretty form, unlike the compact text
  // expected above.
  EXPECT_NE(readText(file).find("\n  \"anchor\" : \"bottom-center\""), std::string::npos);
  EXPECT_EQ(loadTrayPreset(dir), preset);
  EXPECT_NO_THROW(persistTrayPreset(preset, std::nullopt));
}

TEST_F(TrayPresetTest, MissingOptionalFieldStaysAbsent) {
  store([](JSONObject& d) {
    JSONObject a = appearance(d);
    a.erase("shellColor");
    d["appearance"] = a;
    d.erase("mode");
  });
  const TrayPreset preset = loadTrayPreset(dir);
  EXPECT_FALSE(preset.appearance.shellColor);
  EXPECT_FALSE(preset.mode);
  // The neighbouring optional field is still in the document, so it keeps its value: absence
  // affects one field at a time.
  EXPECT_EQ(preset.appearance.borderColor, "#FFFFFF");
}

TEST_F(TrayPresetTest, UnusableDocumentsGiveTheBuiltInPreset) {
  struct Row {
    const char* name;
    std::function<void(JSONObject&)> edit;
    const char* reason;
  };
  // Each row breaks one thing. A missing version is treated as format 0, which has its own reason;
  // the other rows fail while the fields are decoded, through a missing required string, 2.5 where
  // an integer is needed, and an offset with x alone.
  const Row rows[] = {
      {"no schemaVersion", [](JSONObject& d) { d.erase("schemaVersion"); }, "there is no upgrade from format 0"},
      {"appearance without iconMediaType",
       [](JSONObject& d) {
         JSONObject a = appearance(d);
         a.erase("iconMediaType");
         d["appearance"] = a;
       },
       "its contents were not valid"},
      {"fractional bar count",
       [](JSONObject& d) {
         JSONObject a = appearance(d);
         a["barCount"] = 2.5;
         d["appearance"] = a;
       },
       "its contents were not valid"},
      {"offset without y", [](JSONObject& d) { d["offset"] = JSONObject{{"x", 1}}; }, "its contents were not valid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row left in the folder, so that a row meets its own document and
    // nothing else.
    fs::remove_all(dir);
    store(row.edit);
    EXPECT_EQ(loadTrayPreset(dir), TrayPreset{});
    // The loader has moved the bad document aside, so the path is free and the next load does not
    // trip over it again.
    EXPECT_FALSE(fs::exists(file));
  }
  // Each reason was noticed for this folder at least once.
  const auto notices = NativeStateNotices::shared().messages();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string expected = std::string("Floating bar style could not be read because ") + row.reason + ".";
    // The notices are shared by the whole process and may hold messages of other tests, so the
    // folder's path must match as well as the text. Three rows share a reason, and one notice is
    // enough for all three.
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [&](const std::string& n) {
      return n.starts_with(expected) && n.find(dir.string()) != std::string::npos;
    }));
  }
}

TEST(TrayPresetValue, LeavesOutAbsentKeysAndKeepsEmptyStrings) {
  const JSONValue value = trayPresetValue(TrayPreset{});
  EXPECT_EQ(value.member("displayId"), nullptr);
  EXPECT_EQ(*value.member("appearance")->member("iconMediaSource")->asString(), "");
  EXPECT_EQ(*value.member("appearance")->member("width")->asInt(), 96);  // whole numbers decode as ints
  EXPECT_EQ(*value.member("appearance")->member("shellOpacity")->asDouble(), 0.95);
  TrayPreset broken;
  // JSON has no way to write infinity, so the encoder throws and trayPresetValue turns that into
  // null.
  broken.offset.x = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(trayPresetValue(broken).isNull());
}

TEST_F(TrayPresetTest, TriggerStateLocation) {
  using P = std::optional<fs::path>;
  const fs::path base = tempHome.home() / "Library/Application Support/Vantle";
  struct Row {
    const char* name;
    std::optional<std::string> env;
    P statusDir;
    P expected;
  };
  // A non-empty variable wins, even with no status directory, and a relative one is resolved
  // against the current directory. Otherwise the file sits two levels above the standard
  // "Stenor/status"; a trailing separator still matches, but another case ("Status") or a custom
  // directory gives no location. An empty variable counts as unset.
  const Row rows[] = {
      {"standard directory", std::nullopt, base / "Stenor/status", base / "trigger-state.json"},
      {"trailing separator", std::nullopt, fs::path((base / "Stenor/status").string() + "/"),
       base / "trigger-state.json"},
      {"capital Status", std::nullopt, base / "Stenor/Status", std::nullopt},
      {"custom directory", std::nullopt, tempHome.root() / "status", std::nullopt},
      {"no directory", std::nullopt, std::nullopt, std::nullopt},
      {"empty variable", "", base / "Stenor/status", base / "trigger-state.json"},
      {"absolute variable", "/x/trigger.json", std::nullopt, fs::path("/x/trigger.json")},
      {"relative variable", "rel/t.json", std::nullopt, fs::current_path() / "rel/t.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set in every row, so that no row sees the value of the one before.
    tempHome.setEnv("VANTLE_DESKTOP_TRIGGER_STATE_PATH", row.env);
    EXPECT_EQ(triggerStateURL(row.statusDir), row.expected);
  }
}

TEST(CarbonModifiers, OrsTheFlagsOfKnownWords) {
  struct Row {
    std::vector<std::string> words;
    std::uint32_t mask;
  };
  // Words match in any letter case, and unknown ones add nothing: Command 256 plus ALT 2048 is
  // 2304, with "fn" ignored. "ctrl" and "control" are the same bit, so together they stay 4096.
  // Words are not trimmed, so "command " with its space is unknown.
  const Row rows[] = {
      {{}, 0},
      {{"Command", "ALT", "fn"}, 2304},
      {{"ctrl", "control"}, 4096},
      {{"cmd", "shift", "option", "Ctrl"}, 0x100 | 0x200 | 0x800 | 0x1000},
      {{"command "}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mask);
    EXPECT_EQ(carbonModifiers(row.words), row.mask);
  }
}

}  // namespace
}  // namespace stenor
