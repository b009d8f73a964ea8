/*
 * Checks the path from the stored shortcut to what the user sees and what a key press does. The
 * file tests write a trigger document into a temporary home and pass the loader only the status
 * folder, so finding the document is tested along with decoding it. They compare the outcome, the
 * decoded shortcut or the problem text. The remaining tests call the pure helpers for press
 * decisions, flag masks and texts directly, mostly through tables whose rows are named in a scoped
 * trace.
 */
#include "stenor/dictation/trigger_settings.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace stenor {
namespace {

using Kind = NativeTriggerSettingsLoad::Kind;

// The two paths must keep their relation: the document lies two folders above the status folder,
// in "Vantle", and the loader is given only the latter.
class TriggerSettingsTest : public support::TempHomeTest {
 protected:
  fs::path statusDir() const { return tempHome.root() / "data" / "Vantle" / "Stenor" / "status"; }
  fs::path triggerFile() const { return tempHome.root() / "data" / "Vantle" / "trigger-state.json"; }
};

TEST_F(TriggerSettingsTest, DecodesTheDocumentIntoOneOfThreeOutcomes) {
  // A complete, valid shortcut spliced into the rows below, so that a row using it can fail only
  // through what surrounds it. The splice leaves the closing braces of "settings" and the document
  // to the row.
  const std::string slash = R"({"label": "⌃⌥Slash", "keyCode": 44, "modifiers": ["ctrl", "option"]})";
  struct Row {
    const char* name;
    std::string text;
    Kind expected;
  };
  // `unset` needs a well-formed document, while a wrong type or missing required member gives
  // `unreadable`. A "talk" entry is chosen even when it lacks a key code, with no fallback to a
  // complete "hotkey"; only an absent entry falls back. A malformed entry of a mode that is not
  // used still spoils the whole document. The key code limit is tested on both sides: 4294967295
  // is accepted, 4294967296 is not.
  const Row rows[] = {
      {"toggle with hotkey", R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": )" + slash + "}}",
       Kind::configured},
      {"hold with hotkey", R"({"version": 1, "settings": {"captureMode": "hold", "hotkey": )" + slash + "}}",
       Kind::configured},
      {"version 2", R"({"version": 2, "settings": {"captureMode": "toggle", "hotkey": )" + slash + "}}",
       Kind::unreadable},
      {"other capture mode", R"({"version": 1, "settings": {"captureMode": "Toggle", "hotkey": )" + slash + "}}",
       Kind::unreadable},
      {"no settings", R"({"version": 1})", Kind::unreadable},
      {"no version", R"({"settings": {"captureMode": "toggle"}})", Kind::unreadable},
      {"not an object", R"([1])", Kind::unreadable},
      {"malformed", R"({"version": 1,)", Kind::unreadable},
      {"no shortcut at all", R"({"version": 1, "settings": {"captureMode": "toggle"}})", Kind::unset},
      {"talk entry without key code beats a complete hotkey",
       R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": )" + slash +
           R"(, "modeHotkeys": {"talk": {"label": "x", "modifiers": ["cmd"]}}}})",
       Kind::unset},
      {"empty mode map falls back to hotkey",
       R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": )" + slash + R"(, "modeHotkeys": {}}})",
       Kind::configured},
      {"broken entry of another mode",
       R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": )" + slash +
           R"(, "modeHotkeys": {"meet": {"label": "x"}}}})",
       Kind::unreadable},
      {"empty modifiers", R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "x", "keyCode": 1, "modifiers": []}}})",
       Kind::unset},
      {"only fn", R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "x", "keyCode": 1, "modifiers": ["fn"]}}})",
       Kind::unset},
      {"names in any case", R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "x", "keyCode": 1, "modifiers": ["Cmd", "SHIFT"]}}})",
       Kind::configured},
      {"super is the cmd key", R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "x", "keyCode": 1, "modifiers": ["Super"]}}})",
       Kind::configured},
      {"hotkey without label", R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"keyCode": 1, "modifiers": ["cmd"]}}})",
       Kind::unreadable},
      {"hotkey without modifiers", R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "x", "keyCode": 1}}})",
       Kind::unreadable},
      {"hotkey without key code", R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "x", "modifiers": ["cmd"]}}})",
       Kind::unset},
      {"negative key code", R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "x", "keyCode": -1, "modifiers": ["cmd"]}}})",
       Kind::unreadable},
      {"key code above 32 bits", R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "x", "keyCode": 4294967296, "modifiers": ["cmd"]}}})",
       Kind::unreadable},
      {"largest key code", R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "x", "keyCode": 4294967295, "modifiers": ["cmd"]}}})",
       Kind::configured},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Overwrites the previous row's document; this works because the loader reads the file afresh
    // on each call and keeps nothing between calls.
    support::writeText(triggerFile(), row.text);
    EXPECT_EQ(loadNativeTriggerSettings(statusDir()).kind, row.expected);
  }
}

// Both shortcuts here are usable, so the result shows that "talk" wins over "hotkey". Modifier
// names are matched in any case but stored as written: "Ctrl" keeps its capital, and "fn", which
// counts for nothing as a modifier, is not dropped. The unknown member "extra" does no harm.
TEST_F(TriggerSettingsTest, KeepsTheChosenShortcutAsDecoded) {
  support::writeText(triggerFile(), R"({"version": 1, "extra": true, "settings": {"captureMode": "hold",
      "hotkey": {"label": "⌘K", "keyCode": 40, "modifiers": ["cmd"]},
      "modeHotkeys": {"talk": {"label": "⌃⌥Slash", "keyCode": 44, "modifiers": ["Ctrl", "alt", "fn"]}}}})");
  const auto load = loadNativeTriggerSettings(statusDir());
  const NativeTriggerSettings expected{"hold", {"⌃⌥Slash", 44u, {"Ctrl", "alt", "fn"}}};
  // Equality covers kind and settings but not `problem`, so this line says nothing about the
  // problem text.
  EXPECT_EQ(load, NativeTriggerSettingsLoad::configured(expected));
}

// Only a document that is there and cannot be used says why; a missing file
// or one that names no shortcut is the user's choice.
TEST_F(TriggerSettingsTest, AnUnusableDocumentSaysWhatIsWrong) {
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::optional<std::string> problem;
  } rows[] = {
      {"no file", std::nullopt, std::nullopt},
      {"no shortcut", R"({"version": 1, "settings": {"captureMode": "toggle"}})", std::nullopt},
      {"version 2", R"({"version": 2, "settings": {"captureMode": "toggle"}})",
       "its version is 2, and only version 1 is understood"},
      {"capture mode", R"({"version": 1, "settings": {"captureMode": "Toggle"}})",
       R"(its capture mode "Toggle" is neither "toggle" nor "hold")"},
      {"no modifier", R"({"version": 1, "settings": {"captureMode": "hold", "hotkey": {"label": "F5", "keyCode": 96, "modifiers": ["fn"]}}})",
       R"(its shortcut F5 has no modifier key ("ctrl", "option", "shift" or "cmd"))"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    // Removed before each row so that "no file" holds wherever it stands in the table. The error
    // code overload keeps the first removal, when there is nothing to remove, from throwing.
    fs::remove(triggerFile(), ec);
    if (row.text) support::writeText(triggerFile(), *row.text);
    EXPECT_EQ(loadNativeTriggerSettings(statusDir()).problem, row.problem);
  }
  support::writeText(triggerFile(), "{\"version\": 1,");
  const auto broken = loadNativeTriggerSettings(statusDir()).problem;
  ASSERT_TRUE(broken);
  // `rfind` with position 0 is a prefix test. The parser's own words follow the parenthesis and
  // are left open, so a change in its wording does not break this.
  EXPECT_EQ(broken->rfind("it is not valid JSON (", 0), 0u) << *broken;
}

// No document is written here: the first call has a location without a file, the second no
// location at all, the third a folder that was never created.
TEST_F(TriggerSettingsTest, MissingFileOrLocationIsUnreadable) {
  EXPECT_EQ(loadNativeTriggerSettings(statusDir()).kind, Kind::unreadable);
  EXPECT_EQ(loadNativeTriggerSettings(std::nullopt).kind, Kind::unreadable);
  EXPECT_EQ(loadNativeTriggerSettings(tempHome.root() / "elsewhere").kind, Kind::unreadable);
}

TEST(HotkeyDecision, FollowsTheHoldAndToggleRules) {
  using C = DictationHotkeyCommand;
  struct Row {
    const char* mode;
    bool pressed;
    const char* state;
    C expected;
  };
  // In "hold", a press starts and only a release while "recording" stops, so a press during a
  // recording is ignored. In "toggle", presses do both and releases mean nothing. A press while
  // "processing" is `busy` in either mode. The mode is compared exactly: "Hold" and "" follow the
  // toggle rules, which is why releasing under "Hold" while recording is ignored.
  const Row rows[] = {
      {"hold", true, "recording", C::ignore},   {"hold", true, "processing", C::busy},
      {"hold", true, "idle", C::toggle},        {"hold", true, "failed", C::toggle},
      {"hold", false, "recording", C::toggle},  {"hold", false, "idle", C::ignore},
      {"hold", false, "processing", C::ignore}, {"toggle", true, "processing", C::busy},
      {"toggle", true, "recording", C::toggle}, {"toggle", true, "idle", C::toggle},
      {"toggle", false, "recording", C::ignore}, {"Hold", false, "recording", C::ignore},
      {"", true, "completed", C::toggle},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + (row.pressed ? " press " : " release ") + row.state);
    EXPECT_EQ(dictationHotkeyCommand(row.mode, row.pressed, row.state), row.expected);
  }
}

TEST(HotkeyEventFlags, RecognisesTheModifierNames) {
  struct Row {
    std::vector<std::string> names;
    std::uint64_t expected;
  };
  // The expected masks are the single bits combined: "Command" and "ALT" give 0x100000 | 0x80000 =
  // 0x180000, and all four modifiers give 0x1E0000, which equals kHotkeyEventFlagsMask.
  // Unrecognised names leave the mask unchanged instead of failing.
  const Row rows[] = {
      {{}, 0},
      {{"cmd"}, 0x100000},
      {{"Command", "ALT"}, 0x180000},
      {{"option", "control", "shift"}, 0xE0000},
      {{"ctrl", "cmd", "alt", "shift", "fn"}, 0x1E0000},
      {{"fn", "hyper"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.names));
    EXPECT_EQ(eventFlags(row.names), row.expected);
  }
}

TEST(HotkeyLabel, NamesTheModifiersAsLinuxDoesAndReplacesTheKeyNameByItsGlyph) {
  // Only leading glyphs are translated, so "x⌘Slash" stays whole, and they keep their stored
  // order. The key name must match in full: "Slashes" gets no glyph. A space after the modifiers
  // is dropped, but " Slash" has no modifier before it and stays as it is. Modifiers without a key
  // end without a "+".
  const std::pair<const char*, const char*> rows[] = {
      {"⌃⌥Slash", "Ctrl+Alt+/"},
      {"⌘Space", "Super+Space"},
      {"Enter", "↩"},
      {"⌥⌘ArrowUp", "Alt+Super+↑"},
      {"", ""},
      {"⇧Backquote", "Shift+`"},
      {"⌘Slashes", "Super+Slashes"},
      {"x⌘Slash", "x⌘Slash"},
      {"⌃⌥⇧F11", "Ctrl+Alt+Shift+F11"},
      {"⌥ /", "Alt+/"},
      {"⌥ Slash", "Alt+/"},
      {" Slash", " Slash"},
      {"⌘⇧", "Super+Shift"},
  };
  for (const auto& [label, expected] : rows) {
    SCOPED_TRACE(label);
    EXPECT_EQ(formatHotkeyLabel(label), expected);
  }
}

// The double hyphen is the separator followed by the minus sign of the status. Only -9878 blames
// another app; -50 and a missing error give the general sentence. The label is inserted as passed,
// glyphs included, and an empty one becomes "that shortcut".
TEST(HotkeyRegistrationFailure, NamesTheShortcutAndTheCause) {
  EXPECT_EQ(hotkeyRegistrationFailureMessage("", std::nullopt),
            "The system didn't let Vantle use that shortcut. Choose different keys.");
  EXPECT_EQ(hotkeyRegistrationFailureMessage("⌃⌥/", std::string("hotkey-registration-failed--9878")),
            "Another app already uses ⌃⌥/. Choose different keys.");
  EXPECT_EQ(hotkeyRegistrationFailureMessage("⌃⌥/", std::string("hotkey-registration-failed--50")),
            "The system didn't let Vantle use ⌃⌥/. Choose different keys.");
}

}  // namespace
}  // namespace stenor
