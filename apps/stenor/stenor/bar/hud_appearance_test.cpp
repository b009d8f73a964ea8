/*
 * Pins down the dictation bar's appearance document: its defaults and colour presets, its
 * validation rules, the exact text it is saved as, and how saved text is read back or upgraded.
 * The disk tests share a fixture that names one JSON file under a temporary home; they write text
 * there or persist a value, load it, and look at whether the file is still in place. That last
 * check matters because a rejected document and a plain default one both load as the defaults. The
 * remaining tests work on values in memory and need no fixture.
 */
#include "stenor/bar/hud_appearance.h"

#include <gtest/gtest.h>

#include "stenor/foundation/native_state_file.h"
#include "stenor/foundation/spike_error.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using support::readText;
using support::writeText;

// A fixed instant instead of the real clock, so the stamp in a quarantined file's name can be
// computed in QuarantineIsNoted from the same value that loadText passes to load.
const foundation::SystemTime kNow = foundation::SystemTime(std::chrono::seconds(1'767'225'600));
// Both ids are 64 characters of lower-case hex, so they pass as image ids. kIdB differs from a
// plain run of b only in its last character, which lies beyond the twelve characters the
// validation message quotes.
const std::string kIdA(64, 'a');
const std::string kIdB = std::string(63, 'b') + "c";

class HUDAppearanceTest : public support::TempHomeTest {
 protected:
  // Members are initialised in declaration order, so dir must stay above file, which is built from
  // it. The base class has already set up tempHome by then.
  fs::path dir = tempHome.root() / "status";
  fs::path file = dir / "hud-appearance.json";

  // Replaces the file and loads it in one step. ReadsLenientlyAndStrictly deletes the directory
  // between rows, so writeText has to be able to create it again.
  HUDAppearance loadText(const std::string& text) {
    writeText(file, text);
    return HUDAppearance::load(dir, kNow);
  }
  // True when the last load moved the file aside.
  bool quarantined() const { return !fs::exists(file); }
};

// The first comparison would still hold if a default changed, since both sides would change
// together. The field checks below it are what fail in that case.
TEST(HUDAppearanceDefaults, AreTheDocumentedValues) {
  const HUDAppearance& a = HUDAppearance::defaultAppearance();
  EXPECT_EQ(a, HUDAppearance{});
  EXPECT_EQ(a.schemaVersion, 2);
  EXPECT_EQ(a.level, HUDInteractionLevel::standard);
  EXPECT_EQ(a.elements, HUDElementOverrides{});
  EXPECT_EQ(a.shape.height, 36);
  EXPECT_FALSE(a.shape.cornerRadius);
  EXPECT_EQ(a.shape.waveformWidth, 56);
  EXPECT_EQ(a.waveform, HUDWaveformStyle::equalizer);
  EXPECT_EQ(a.preset, HUDColorPresetID::vantle);
  EXPECT_EQ(a.colors, HUDColorPreset::vantle().colors);
  // Both slots go through the same checks, so a default that differs between leading and trailing
  // is caught.
  for (const HUDMediaSlot* slot : {&a.leadingSlot, &a.trailingSlot}) {
    EXPECT_FALSE(slot->assetId);
    EXPECT_EQ(slot->states, HUDMediaSlot::States{});
    EXPECT_EQ(slot->motion, HUDSlotMotion::none);
    EXPECT_EQ(slot->speed, 1.0);
  }
  EXPECT_TRUE(a.isValid());
  // No image is known here, and the defaults still pass because neither slot names one.
  EXPECT_FALSE(a.validationError({}));
}

TEST(HUDAppearanceDefaults, LevelsAndSwitches) {
  using E = HUDElement;
  EXPECT_EQ(defaultElements(HUDInteractionLevel::minimal), std::vector<E>{E::hoverStart});
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  // The one-element list above has no comma and does without them.
  EXPECT_EQ(defaultElements(HUDInteractionLevel::standard), (std::vector<E>{E::buttons, E::hoverStart, E::errorText}));
  EXPECT_EQ(defaultElements(HUDInteractionLevel::detailed),
            (std::vector<E>{E::buttons, E::timer, E::modelChip, E::receipt, E::wordCount, E::undoHint, E::hoverStart,
                            E::shortcutHint, E::errorText}));
  // A switch that is set beats the level in both directions: buttons is off although detailed
  // lists it, and liveWords is on although minimal does not. errorText and idleLine are left
  // unset, so the level's list decides for them.
  HUDElementOverrides o;
  o.set(E::buttons, false);
  o.set(E::liveWords, true);
  EXPECT_FALSE(o.enabled(E::buttons, HUDInteractionLevel::detailed));
  EXPECT_TRUE(o.enabled(E::liveWords, HUDInteractionLevel::minimal));
  EXPECT_TRUE(o.enabled(E::errorText, HUDInteractionLevel::standard));
  EXPECT_FALSE(o.enabled(E::idleLine, HUDInteractionLevel::detailed));
  // Walks the full element list, so an element whose text does not map back to itself fails here.
  for (HUDElement e : kAllHUDElements) EXPECT_EQ(elementFromText(elementText(e)), e);
}

TEST(HUDColorPresets, Values) {
  const auto& all = HUDColorPreset::all();
  // An assertion rather than an expectation, because the loop below indexes five entries and must
  // not run on a shorter list.
  ASSERT_EQ(all.size(), 5u);
  // Rows follow the order of all(), since the loop pairs them by index; reordering the presets
  // fails the test. Colours with an alpha below full have eight digits, such as #16171BC7, and
  // opaque ones have six.
  const struct {
    HUDColorPresetID id;
    const char* name;
    std::optional<double> corner;
    const char* surface;
    const char* cleaning;
    const char* error;
  } rows[] = {
      {HUDColorPresetID::vantle, "Vantle", std::nullopt, "#16171BC7", "#9DB4FF", "#FFB04A"},
      {HUDColorPresetID::graphite, "Graphite", 11.0, "#1C1C1EF5", "#FF6363", "#FF6363"},
      {HUDColorPresetID::paper, "Paper", 12.0, "#F6F6F7EB", "#4F46E5", "#C2410C"},
      {HUDColorPresetID::midnight, "Midnight", std::nullopt, "#0C1226E6", "#C4B5FD", "#FDA4AF"},
      {HUDColorPresetID::mono, "Mono", std::nullopt, "#000000EB", "#FFFFFF", "#FFFFFF"},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(all[i].id, rows[i].id);
    EXPECT_EQ(all[i].name, rows[i].name);
    EXPECT_EQ(all[i].cornerRadius, rows[i].corner);
    EXPECT_EQ(all[i].colors.surface.hexString(), rows[i].surface);
    EXPECT_EQ(all[i].colors.cleaning.hexString(), rows[i].cleaning);
    EXPECT_EQ(all[i].colors.error.hexString(), rows[i].error);
  }
  // Compares parsed values, so the order of keys in this text is irrelevant. The graphite check
  // below compares written text and therefore also fixes key order and number format, with 11.0
  // written as 11.
  EXPECT_EQ(HUDColorPreset::vantle().colors.toJSON(),
            foundation::parseJSON(R"({"surface":"#16171BC7","foreground":"#F4F4F5","listening":"#FD1C1E",
              "transcribing":"#F4F4F5","cleaning":"#9DB4FF","done":"#7EE2A8","nothing":"#8B8B93",
              "error":"#FFB04A"})"));
  EXPECT_EQ(foundation::writeJSON(HUDColorPreset::graphite().toJSON()),
            R"({"colors":{"cleaning":"#FF6363","done":"#59D499","error":"#FF6363","foreground":"#EDEDEF",)"
            R"("listening":"#FFFFFF","nothing":"#77777F","surface":"#1C1C1EF5","transcribing":"#EDEDEF"},)"
            R"("cornerRadius":11,"id":"graphite","name":"Graphite"})");
  // A preset without its own corner radius writes the key with an explicit null instead of leaving
  // it out.
  EXPECT_EQ(*HUDColorPreset::mono().toJSON().member("cornerRadius"), foundation::JSONValue(nullptr));
}

// Covers both ways of having nothing to read: no directory given at all, and a directory in which
// no file has been written.
TEST_F(HUDAppearanceTest, MissingFileOrDirectoryGivesTheDefaults) {
  EXPECT_EQ(HUDAppearance::load(std::nullopt, kNow), HUDAppearance{});
  EXPECT_EQ(HUDAppearance::load(dir, kNow), HUDAppearance{});
}

// Changes the level, switches, shape, waveform, preset, colours and both slots from their
// defaults, so a group lost in saving or loading shows up as a difference.
TEST_F(HUDAppearanceTest, PersistsAndLoadsBack) {
  HUDAppearance a;
  a.level = HUDInteractionLevel::detailed;
  a.elements.timer = false;
  a.elements.idleLine = true;
  // Height, corner radius and waveform width, each at a limit of its range: 48 is the highest
  // height, 0 the lowest radius and 120 the widest waveform. The slot speeds 0.25 and 3 below are
  // limits too, which shows that the bounds are inclusive.
  a.shape = {48, 0, 120};
  a.waveform = HUDWaveformStyle::beads;
  a.preset = HUDColorPresetID::custom;
  a.colors = HUDColorPreset::paper().colors;
  a.colors.done = {0.2, 0.4, 0.6, 0.8};  // not a multiple of 1/255: stored as its nearest byte
  a.leadingSlot = {kIdA, {.listening = kIdB}, HUDSlotMotion::voice, 0.25};
  a.trailingSlot.states.error = kIdA;
  a.trailingSlot.motion = HUDSlotMotion::wiggle;
  a.trailingSlot.speed = 3;
  a.persist(dir);
  HUDAppearance expected = a;
  // The file holds colours as hex text, so the expected colour makes the same trip through
  // hexString and fromHexString before the comparison.
  expected.colors.done = *HUDColor::fromHexString(a.colors.done.hexString());
  EXPECT_EQ(HUDAppearance::load(dir, kNow), expected);
}

// Compares the whole file as text: sorted keys, no spaces and no final newline. Absent single
// values appear as null, while unset switches and slot states are left out, giving empty objects.
TEST_F(HUDAppearanceTest, WritesTheDefaultDocument) {
  HUDAppearance{}.persist(dir);
  EXPECT_EQ(readText(file),
            R"({"colors":{"cleaning":"#9DB4FF","done":"#7EE2A8","error":"#FFB04A","foreground":"#F4F4F5",)"
            R"("listening":"#FD1C1E","nothing":"#8B8B93","surface":"#16171BC7","transcribing":"#F4F4F5"},)"
            R"("elements":{},"leadingSlot":{"assetId":null,"motion":"none","speed":1,"states":{}},)"
            R"("level":"standard","preset":"vantle","schemaVersion":2,)"
            R"("shape":{"cornerRadius":null,"height":36,"waveformWidth":56},)"
            R"("trailingSlot":{"assetId":null,"motion":"none","speed":1,"states":{}},"waveform":"equalizer"})");
}

TEST_F(HUDAppearanceTest, RefusesToWriteInvalidDocuments) {
  HUDAppearance bad;
  bad.shape.height = 50;
  // Turns the outcome into text, so an unexpected success shows up as "written" in the failure
  // output. Only SpikeError is caught; another exception type would escape and fail the test.
  const auto message = [](const HUDAppearance& a, const std::optional<fs::path>& d) {
    try {
      a.persist(d);
    } catch (const SpikeError& e) {
      return e.description();
    }
    return std::string("written");
  };
  // An invalid document and an absent directory share one message, so the text alone does not tell
  // the two causes apart.
  EXPECT_EQ(message(bad, dir), "socket failed: Invalid dictation bar appearance or missing native store.");
  EXPECT_EQ(message(HUDAppearance{}, std::nullopt),
            "socket failed: Invalid dictation bar appearance or missing native store.");
  // The invalid document must be refused before anything reaches the disk.
  EXPECT_FALSE(fs::exists(file));
  // A regular file stands where a parent directory is needed, so "plain/status" cannot be created.
  // The appearance itself is valid, which leaves the file system as the cause of the error.
  writeText(tempHome.root() / "plain", "x");
  EXPECT_THROW(HUDAppearance{}.persist(tempHome.root() / "plain" / "status"), foundation::Error);
}

// Absent keys, nulls and unknown keys are tolerated, but a value that is present and has the wrong
// type, an unknown name or a number out of range rejects the whole document.
TEST_F(HUDAppearanceTest, ReadsLenientlyAndStrictly) {
  // Only the colours change and preset stays at its default, because the matching row has no
  // preset key. Loading does not work out a preset from the colours.
  HUDAppearance paperColors;
  paperColors.colors = HUDColorPreset::paper().colors;
  HUDAppearance rounded;
  rounded.shape.cornerRadius = 24;
  HUDAppearance lowest;
  lowest.shape.height = 28;
  lowest.leadingSlot.speed = 0.25;
  // Serialised from the preset so that the row holds all eight colours; the row with seven shows
  // that a partial set is refused, unlike a partial shape.
  const std::string paper = foundation::writeJSON(HUDColorPreset::paper().colors.toJSON());
  // The range rows sit just outside the limits: 27.9 and 48.1 around heights of 28 to 48, 25 above
  // the radius limit of 24, 31 below the width limit of 32, and 3.5 above the top speed of 3.
  const struct {
    const char* name;
    std::string text;
    std::optional<HUDAppearance> expected;  // absent: unusable, moved aside
  } rows[] = {
      {"empty object is version 0", "{}", HUDAppearance{}},
      {"nulls take defaults", R"({"schemaVersion":2,"level":null,"shape":null,"colors":null,"leadingSlot":null})",
       HUDAppearance{}},
      {"unknown keys ignored", R"({"schemaVersion":2,"sparkle":true})", HUDAppearance{}},
      {"null corner radius", R"({"schemaVersion":2,"shape":{"cornerRadius":null}})", HUDAppearance{}},
      {"partial shape", R"({"schemaVersion":2,"shape":{"cornerRadius":24}})", rounded},
      {"lower bounds", R"({"schemaVersion":2,"shape":{"height":28},"leadingSlot":{"speed":0.25}})", lowest},
      {"all colours", R"({"schemaVersion":2,"colors":)" + paper + "}", paperColors},
      {"seven colours", R"({"schemaVersion":2,"colors":{"surface":"#000000","foreground":"#000000",)"
                        R"("listening":"#000000","transcribing":"#000000","cleaning":"#000000","done":"#000000",)"
                        R"("nothing":"#000000"}})",
       std::nullopt},
      {"bad colour text", R"({"schemaVersion":2,"colors":{"surface":"#00","foreground":"#000000",)"
                          R"("listening":"#000000","transcribing":"#000000","cleaning":"#000000","done":"#000000",)"
                          R"("nothing":"#000000","error":"#000000"}})",
       std::nullopt},
      {"newer version", R"({"schemaVersion":3})", std::nullopt},
      {"height too low", R"({"schemaVersion":2,"shape":{"height":27.9}})", std::nullopt},
      {"height too high", R"({"schemaVersion":2,"shape":{"height":48.1}})", std::nullopt},
      {"corner radius 25", R"({"schemaVersion":2,"shape":{"cornerRadius":25}})", std::nullopt},
      {"waveform width 31", R"({"schemaVersion":2,"shape":{"waveformWidth":31}})", std::nullopt},
      {"slot speed 3.5", R"({"schemaVersion":2,"trailingSlot":{"speed":3.5}})", std::nullopt},
      {"unknown level", R"({"schemaVersion":2,"level":"maximal"})", std::nullopt},
      {"unknown motion", R"({"schemaVersion":2,"leadingSlot":{"motion":"twirl"}})", std::nullopt},
      {"unknown preset", R"({"schemaVersion":2,"preset":"neon"})", std::nullopt},
      {"wrong type", R"({"schemaVersion":2,"elements":{"timer":"on"}})", std::nullopt},
      {"elements not an object", R"({"schemaVersion":2,"elements":[]})", std::nullopt},
      {"empty image id", R"({"schemaVersion":2,"leadingSlot":{"assetId":""}})", std::nullopt},
      {"63-character id", R"({"schemaVersion":2,"leadingSlot":{"assetId":")" + std::string(63, 'a') + R"("}})",
       std::nullopt},
      {"upper-case id", R"({"schemaVersion":2,"trailingSlot":{"states":{"done":")" + std::string(64, 'A') + R"("}}})",
       std::nullopt},
      {"not an object", "[]", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const HUDAppearance loaded = loadText(row.text);
    EXPECT_EQ(loaded, row.expected.value_or(HUDAppearance{}));
    // Needed beside the value check: rows that expect the defaults and rows that expect rejection
    // load as equal values, and only the moved file separates them.
    EXPECT_EQ(quarantined(), !row.expected);
    // Clears the moved-aside copies as well, so each row starts without leftovers from the one
    // before.
    fs::remove_all(dir);
  }
}

TEST_F(HUDAppearanceTest, QuarantineIsNoted) {
  loadText(R"({"schemaVersion":3})");
  // The notices belong to a shared object that other tests may have added to, so the check below
  // looks for one matching entry instead of comparing the whole list.
  const auto notices = NativeStateNotices::shared().messages();
  const std::string expected = "Dictation bar appearance could not be read because it was saved by a newer version "
                               "of Vantle (format 3). Vantle started fresh and kept the original as "
                               "hud-appearance.json.corrupt-" +
                               NativeStateFile::quarantineStamp(kNow);
  // rfind with position 0 is a starts-with test, so the notice may carry further text after the
  // stamp.
  EXPECT_TRUE(std::any_of(notices.begin(), notices.end(),
                          [&](const std::string& n) { return n.rfind(expected, 0) == 0; }));
}

// In version 1 a shortcutHint of false also meant no hover start. Migration copies that false into
// hoverStart unless the document sets hoverStart itself; a shortcutHint of true copies nothing,
// and hoverStart stays unset.
TEST_F(HUDAppearanceTest, MigratesVersionOne) {
  const struct {
    const char* elements;
    std::optional<bool> hoverStart;
    std::optional<bool> shortcutHint;
  } rows[] = {
      {R"({"shortcutHint":false})", false, false},
      {R"({"shortcutHint":false,"hoverStart":true})", true, false},
      {R"({"shortcutHint":true})", std::nullopt, true},
      {R"({})", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.elements);
    const HUDAppearance a = loadText(std::string(R"({"schemaVersion":1,"elements":)") + row.elements + "}");
    // An upgraded document stays where it is; an old version number alone is no reason to move the
    // file aside.
    EXPECT_FALSE(quarantined());
    EXPECT_EQ(a.elements.hoverStart, row.hoverStart);
    EXPECT_EQ(a.elements.shortcutHint, row.shortcutHint);
  }
  // Version 0 passes through the same step.
  EXPECT_EQ(loadText(R"({"elements":{"shortcutHint":false}})").elements.hoverStart, false);
}

// Migration must pass over input it cannot interpret: no elements key, elements that is a list,
// and a shortcutHint that is text instead of a boolean. Rejecting wrong types is left to the
// decoding that follows.
TEST(HUDAppearanceMigration, LeavesOtherDocumentsAlone) {
  const char* documents[] = {"{}", R"({"level":"minimal"})", R"({"elements":[false]})",
                             R"({"elements":{"shortcutHint":"false"}})"};
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    // Copies the object while the parsed temporary still exists; a reference or pointer kept from
    // asObject would dangle after this statement.
    const foundation::JSONObject object = *foundation::parseJSON(text).asObject();
    EXPECT_EQ(foundation::JSONValue(HUDAppearance::migrateFromVersion1(object)), foundation::JSONValue(object));
  }
}

TEST(HUDAppearanceValidation, ReportsTheFirstBrokenRule) {
  // Builds a default appearance and applies one edit, so each row states only what it breaks.
  const auto with = [](auto edit) {
    HUDAppearance a;
    edit(a);
    return a;
  };
  // Only kIdA counts as imported, which makes kIdB well formed but unknown.
  const std::set<std::string> known{kIdA};
  const struct {
    const char* name;
    HUDAppearance appearance;
    std::optional<std::string> message;
  } rows[] = {
      {"valid", HUDAppearance{}, std::nullopt},
      {"version", with([](HUDAppearance& a) { a.schemaVersion = 1; }),
       "This bar appearance is format 1; this Vantle reads format 2."},
      {"height before speed", with([](HUDAppearance& a) {
         // Both values are out of range and only the height is reported, which fixes the order of
         // the two checks.
         a.shape.height = 20;
         a.leadingSlot.speed = 5;
       }),
       "Height must be between 28 and 48 points."},
      {"corner radius", with([](HUDAppearance& a) { a.shape.cornerRadius = -1; }),
       "Corner radius must be between 0 and 24 points."},
      {"waveform width", with([](HUDAppearance& a) { a.shape.waveformWidth = 121; }),
       "Waveform width must be between 32 and 120 points."},
      {"trailing speed", with([](HUDAppearance& a) { a.trailingSlot.speed = 0.2; }),
       "Slot speed must be between 0.25\u00d7 and 3\u00d7."},
      {"known image", with([](HUDAppearance& a) { a.leadingSlot.assetId = kIdA; }), std::nullopt},
      {"unknown image", with([](HUDAppearance& a) { a.trailingSlot.states.done = kIdB; }),
       "The image bbbbbbbbbbbb is not in your imported images. Import it again."},
      {"empty id", with([](HUDAppearance& a) { a.leadingSlot.assetId = ""; }),
       "The image  is not in your imported images. Import it again."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.appearance.validationError(known), row.message);
  }
}

// The slot's own image and those of its states land in one set, so kIdA, named twice here, appears
// once.
TEST(HUDMediaSlot, AssetIdsCollectEveryNamedImage) {
  HUDMediaSlot slot;
  EXPECT_TRUE(slot.assetIds().empty());
  slot.assetId = kIdA;
  slot.states.idle = kIdB;
  slot.states.error = kIdA;
  slot.states.done = "";
  EXPECT_EQ(slot.assetIds(), (std::set<std::string>{"", kIdA, kIdB}));
}

}  // namespace
}  // namespace stenor
