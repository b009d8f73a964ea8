/*
 * Runs the settings loader against real files below a temporary home. Each loading test writes a
 * document, loads it at a fixed or real time, then looks at four results: the returned record,
 * what lies in the folder, the notice list and the event files beside the document. The fixed time
 * makes the moved-aside name predictable, and also lets two loads compete for one name. Notices
 * last for the whole process, so the checks count matching texts instead of the length of the
 * list.
 */
#include "stenor/foundation/native_state_file.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "stenor/foundation/audio_input_preference.h"
#include "stenor/foundation/dictation_preferences.h"
#include "stenor/foundation/runtime_preset.h"
#include "stenor/foundation/tray_preset.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using namespace std::chrono;
using support::readText;
using support::writeText;

// A small record: "name" is required, and "bad" is not a valid name.
struct Probe {
  std::int64_t schemaVersion = 0;
  std::string name;
  static Probe fromJSON(const JSONValue& value) {
    const auto& o = decoding::object(value, "Probe");
    const JSONValue* version = value.member("schemaVersion");
    // A missing or non-integer version becomes 0 instead of an error, so a test can read back the
    // number the loader put in. A missing or non-string name throws, which the loader reports as
    // invalid contents.
    return {version ? decoding::integerValue(*version).value_or(0) : 0, decoding::requireString(o, "name")};
  }
};

bool validProbe(const Probe& p) { return p.name != "bad"; }

// 2 March 2026, 12:05:09.250 UTC.
const foundation::SystemTime kNow = sys_days{year{2026} / 3 / 2} + hours{12} + minutes{5} + seconds{9} + milliseconds{250};
// kNow as it appears in moved-aside names; the two must change together.
const std::string kStamp = "2026-03-02T12-05-09-250Z";

// Exactly one match is asked for, so a text listed twice fails just as a missing one does.
bool hasNotice(const std::string& text) {
  const auto all = NativeStateNotices::shared().messages();
  return std::count(all.begin(), all.end(), text) == 1;
}

// Counts one event per line. No log file means no event so far, hence 0 and not a read error.
size_t eventCount(const fs::path& dir) {
  if (!fs::exists(dir / "events.jsonl")) return 0;
  std::istringstream in(readText(dir / "events.jsonl"));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class NativeStateFileTest : public support::TempHomeTest {
 protected:
  // The fixture only builds these paths and creates nothing. `file` is derived from `dir`, so
  // `dir` has to stay declared first.
  fs::path dir = tempHome.root() / "status";
  fs::path file = dir / "probe.json";

  // Passing kNow each time means that repeated loads of a bad document aim at the same moved-aside
  // name.
  std::optional<Probe> load(std::int64_t version, const StateMigrations& migrations = {}) {
    return NativeStateFile::load<Probe>(file, "Probe settings", version, "schemaVersion", migrations,
                                        validProbe, kNow);
  }
};

TEST(QuarantineStamp, ReplacesColonsAndDotsOfTheMillisecondStamp) {
  EXPECT_EQ(NativeStateFile::quarantineStamp(kNow), kStamp);
}

TEST_F(NativeStateFileTest, MissingFileOrLocationIsAbsentWithoutTrace) {
  EXPECT_FALSE(load(1));
  EXPECT_FALSE(NativeStateFile::load<Probe>(std::nullopt, "Probe settings", 1, "schemaVersion", {}, {}, kNow));
  // Events go into the document's folder, so a folder that still does not exist shows that none
  // was written.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(NativeStateFileTest, MovesUnusableDocumentsAsideWithTheirReason) {
  struct Row {
    const char* name;
    const char* content;
    std::int64_t version;
    std::string reason;
  };
  // Damage means the text gave no JSON object; invalid contents means the object was read but the
  // record refused it. The empty file is loaded as version 0, where a document without a version
  // key counts as current, so no version mismatch can be the cause.
  const Row rows[] = {
      {"not JSON", "{\"name\": ", 1, "it was damaged"},
      {"top level is an array", "[{\"name\":\"x\"}]", 1, "it was damaged"},
      {"empty file", "", 0, "it was damaged"},
      {"newer format", R"({"schemaVersion":3,"name":"x"})", 2,
       "it was saved by a newer version of Vantle (format 3)"},
      {"no version and no migration", R"({"name":"x"})", 1, "there is no upgrade from format 0"},
      {"missing required key", R"({"schemaVersion":1})", 1, "its contents were not valid"},
      {"wrong type", R"({"schemaVersion":1,"name":7})", 1, "its contents were not valid"},
      {"fails validation", R"({"schemaVersion":1,"name":"bad"})", 1, "its contents were not valid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one stamp. A file left by the row before would occupy the new name and block
    // the move, and old log lines would spoil the event count.
    fs::remove_all(dir);
    writeText(file, row.content);
    EXPECT_FALSE(load(row.version));
    const std::string moved = "probe.json.corrupt-" + kStamp;
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(fs::exists(dir / moved));
    EXPECT_EQ(readText(dir / moved), row.content);  // kept whole, never deleted
    // Several rows give the same reason and therefore the same text. The count stays at one
    // because the list takes equal texts once.
    EXPECT_TRUE(hasNotice("Probe settings could not be read because " + row.reason +
                          ". Vantle started fresh and kept the original as " + moved + " in " +
                          dir.string() + "."));
    // current.json holds the latest event as a single object, while events.jsonl gathers them line
    // by line.
    const auto event = foundation::parseJSON(readText(dir / "current.json"));
    EXPECT_EQ(*event.member("stage")->asString(), "state-file-quarantined");
    EXPECT_EQ(*event.member("message")->asString(), "probe.json moved to " + moved + ": " + row.reason);
    EXPECT_FALSE(load(row.version));  // gone from its name: absent, no new event
    EXPECT_EQ(eventCount(dir), 1u);
  }
}

TEST_F(NativeStateFileTest, LoadsValidDocumentsOfTheCurrentVersion) {
  struct Row {
    const char* name;
    const char* content;
    std::int64_t version;
  };
  // No migrations are passed, so a row loads only if its version is read as exactly the one asked
  // for. The text "1" is not an integer, reads as 0 and so matches version 0.
  const Row rows[] = {
      {"version 1", R"({"schemaVersion":1,"name":"x","extra":[1]})", 1},
      {"version 0 may omit the key", R"({"name":"x"})", 0},
      {"a non-integer version reads as 0", R"({"schemaVersion":"1","name":"x"})", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeText(file, row.content);
    const auto probe = load(row.version);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->name, "x");
    EXPECT_EQ(readText(file), row.content);
  }
  // Checked after all rows: none of the loads reported an event.
  EXPECT_FALSE(fs::exists(dir / "current.json"));
}

TEST_F(NativeStateFileTest, MigratesStepByStepWithoutWritingBack) {
  std::vector<std::int64_t> seen;
  // Notes the version each step is handed and adds a "+" to the name, so both the order and the
  // number of steps show in the result. The -1 tells a missing key from a stored 0.
  const auto step = [&](JSONObject d) {
    seen.push_back(decoding::integerValue(d["schemaVersion"]).value_or(-1));
    d["name"] = JSONValue(*d["name"].asString() + "+");
    return d;
  };
  const std::string content = R"({"name":"x"})";
  writeText(file, content);
  // Without a key the document starts at 0. The first step sees no version and yields "x+", the
  // loader sets 1, the second step sees 1 and yields "x++", and the loader sets 2.
  const auto probe = load(2, {{0, step}, {1, step}});
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->name, "x++");
  EXPECT_EQ(probe->schemaVersion, 2);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{-1, 1}));  // the key is set after each step
  EXPECT_EQ(readText(file), content);

  writeText(file, R"({"schemaVersion":1,"name":"x"})");
  // The reason names the format where the chain stopped, 2, not the 1 stored in the file.
  EXPECT_FALSE(load(3, {{1, step}}));  // 1 -> 2 exists, 2 -> 3 does not
  EXPECT_TRUE(hasNotice("Probe settings could not be read because there is no upgrade from format 2"
                        ". Vantle started fresh and kept the original as probe.json.corrupt-" + kStamp +
                        " in " + dir.string() + "."));
}

TEST_F(NativeStateFileTest, FailedMoveIsNoticedOnceButReportedEveryLoad) {
  writeText(file, "damaged");
  // A non-empty folder under the new name makes the rename fail, even as root.
  writeText(dir / ("probe.json.corrupt-" + kStamp) / "occupant", "");
  // Both loads meet the same obstacle and produce the same notice text, which is listed once. The
  // status event has no such filter, so the log ends with two lines.
  EXPECT_FALSE(load(1));
  EXPECT_FALSE(load(1));
  EXPECT_TRUE(fs::exists(file));
  const auto all = NativeStateNotices::shared().messages();
  const std::string prefix = "Probe settings could not be read because it was damaged, and it could not be moved aside (";
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [&](const std::string& m) {
                            // The part in parentheses describes the failed move and its wording is
                            // left open; only the text around it is compared.
                            return m.rfind(prefix, 0) == 0 && m.ends_with("). Vantle is using defaults.");
                          }),
            1);
  EXPECT_EQ(eventCount(dir), 2u);
}

TEST_F(NativeStateFileTest, NeverReplacesAnEarlierMovedAsideFile) {
  writeText(file, "first damage");
  EXPECT_FALSE(load(1));
  // Puts a new document under the original name while the first one holds the stamped name. A
  // plain rename would overwrite that first file without a word.
  writeText(file, "second damage");
  EXPECT_FALSE(load(1));  // same millisecond: the second one stays where it is
  EXPECT_EQ(readText(dir / ("probe.json.corrupt-" + kStamp)), "first damage");
  EXPECT_EQ(readText(file), "second damage");
}

TEST_F(NativeStateFileTest, ReportsIntoTheFolderThatHoldsTheDocument) {
  const fs::path index = dir / "hud-assets" / "assets.json";
  // Format 2 is newer than the 1 asked for, which is enough to have the document moved. The event
  // must then land in hud-assets and not in the status folder above it.
  writeText(index, R"({"schemaVersion":2,"assets":[]})");
  EXPECT_FALSE(NativeStateFile::load<Probe>(index, "Dictation bar images", 1, "schemaVersion", {}, {}, kNow));
  EXPECT_TRUE(fs::exists(dir / "hud-assets" / ("assets.json.corrupt-" + kStamp)));
  EXPECT_EQ(eventCount(dir / "hud-assets"), 1u);
  EXPECT_TRUE(fs::exists(dir / "hud-assets" / "current.json"));
  EXPECT_FALSE(fs::exists(dir / "current.json"));
}

TEST_F(NativeStateFileTest, EachOwnerNamesItsDocumentInTheNotice) {
  const struct {
    const char* file;
    const char* label;
    // Wrapping the calls in void functions lets loaders with different result types share one
    // table.
    std::function<void()> load;
  } rows[] = {
      {"dictation-preferences.json", "Dictation preferences", [&] { DictationPreferences::load(dir); }},
      {"audio-input.json", "Microphone choice", [&] { loadAudioInputPreference(dir); }},
      {"runtime-preset.json", "Speech model selection", [&] { loadRuntimePreset(dir); }},
      {"tray-preset.json", "Floating bar style", [&] { loadTrayPreset(dir); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    writeText(dir / row.file, "not json");
    row.load();
    // These loaders are given no time, so the stamp cannot be known here. The notice is matched by
    // the text before and after it, and the folder at the end ties it to this test's directory.
    const std::string start = std::string(row.label) +
                              " could not be read because it was damaged. Vantle started fresh and kept the "
                              "original as " +
                              row.file + ".corrupt-";
    const std::string end = " in " + dir.string() + ".";
    const auto all = NativeStateNotices::shared().messages();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [&](const std::string& m) { return m.starts_with(start) && m.ends_with(end); }),
              1);
  }
}

}  // namespace
}  // namespace stenor
