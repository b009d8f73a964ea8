/*
 * Tests the microphone choice, the building of records from a server listing, and the storing of
 * the preference. The choice is checked mostly with fixed records passed straight to
 * resolveAudioInput. The storage tests use directories under a temporary home, with a fake source
 * in place of the sound server and the lid, whose hardware can be changed between calls.
 */
#include "stenor/dictation/audio_input_devices.h"

#include <gtest/gtest.h>

#include "foundation/paths.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using microphone::resolveAudioInput;
using support::readText;
using support::writeText;

// Built-in by its id alone, since builtIn keeps its default of false. kInternalPulse is the
// opposite case: its id lacks the matching text, so only the flag marks it. Together they cover
// both halves of isBuiltIn.
const AudioInputDeviceRecord kBuiltIn{1, "BuiltInMicrophoneDevice", "MacBook Microphone"};
const AudioInputDeviceRecord kHeadset{2, "usb-headset-1", "Headset"};
const AudioInputDeviceRecord kInternalPulse{3, "alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio", true};
const AudioInputDeviceRecord kDesk{4, "usb-desk-2", "Desk Mic"};

// Spelled out again because the implementation's constants sit in an unnamed namespace; a change
// of wording there has to be repeated here.
constexpr const char* kLidClosed = "No usable microphone is available. Open the laptop lid or connect a microphone.";
constexpr const char* kNone = "No microphone is available. Connect one to begin dictation.";

std::string preferredWarning(const std::string& name) {
  return "Preferred microphone unavailable. Using " + name + "; the preferred microphone will resume when available.";
}
std::string defaultWarning(const std::string& name) {
  return "System default microphone unavailable. Using " + name + ".";
}

TEST(AudioInputChoice, FallsBackInOrderWithItsTexts) {
  // Each row expects either `chosen` or `reason`, never both, and `warning` only beside `chosen`.
  struct Row {
    std::string name;
    std::vector<AudioInputDeviceRecord> records;
    std::optional<uint32_t> defaultDevice;
    std::optional<std::string> preferred;
    bool lidClosed;
    std::optional<std::string> chosen;
    std::optional<std::string> warning;
    std::optional<std::string> reason;
  };
  // In "preferred but lid closed on the built-in", the lid removes record 1, so the preference is
  // not found. Default index 2 then picks the headset, yet the warning is about the preference,
  // not the default. In the last row no record has index 99, so defaultId stays absent and the
  // only record is taken with the default warning.
  const std::vector<Row> rows = {
      {"lid closed, only the built-in", {kBuiltIn}, 1, std::nullopt, true, std::nullopt, std::nullopt, kLidClosed},
      {"lid closed, only a Pulse internal mic", {kInternalPulse}, 3, std::nullopt, true, std::nullopt, std::nullopt,
       kLidClosed},
      {"no devices, lid closed", {}, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, kNone},
      {"no devices", {}, std::nullopt, "usb-headset-1", false, std::nullopt, std::nullopt, kNone},
      {"lid closed, built-in default, headset attached", {kHeadset, kBuiltIn}, 1, std::nullopt, true,
       "usb-headset-1", defaultWarning("Headset"), std::nullopt},
      {"preferred headset unplugged, built-in default", {kBuiltIn}, 1, "usb-headset-1", false,
       "BuiltInMicrophoneDevice", preferredWarning("MacBook Microphone"), std::nullopt},
      {"preferred headset back", {kHeadset, kBuiltIn}, 1, "usb-headset-1", false, "usb-headset-1", std::nullopt,
       std::nullopt},
      {"preferred but lid closed on the built-in", {kHeadset, kBuiltIn}, 2, "BuiltInMicrophoneDevice", true,
       "usb-headset-1", preferredWarning("Headset"), std::nullopt},
      {"no preference, default usable", {kDesk, kHeadset}, 2, std::nullopt, false, "usb-headset-1", std::nullopt,
       std::nullopt},
      {"no preference, no default: built-in first", {kDesk, kInternalPulse}, std::nullopt, std::nullopt, false,
       "alsa_input.pci-0000_00_1f.3.analog-stereo", defaultWarning("Built-in Audio"), std::nullopt},
      {"no preference, no default, no built-in: the first", {kDesk, kHeadset}, std::nullopt, std::nullopt, false,
       "usb-desk-2", defaultWarning("Desk Mic"), std::nullopt},
      {"default id not among the records", {kDesk}, 99, std::nullopt, false, "usb-desk-2", defaultWarning("Desk Mic"),
       std::nullopt},
  };
  for (const Row& row : rows) {
    // Puts the row's name into a failure message, as all rows run through the same expectations.
    SCOPED_TRACE(row.name);
    const auto r = resolveAudioInput(row.records, row.defaultDevice, row.preferred, row.lidClosed);
    EXPECT_EQ(r.device ? std::optional(r.device->id) : std::nullopt, row.chosen);
    EXPECT_EQ(r.warning, row.warning);
    EXPECT_EQ(r.unavailableReason, row.reason);
    // The records come back whole, including those the closed lid made unusable.
    EXPECT_EQ(r.records, row.records);
    EXPECT_EQ(r.preferredId, row.preferred);
  }
}

TEST(AudioInputChoice, SnapshotMarksDefaultAndChosenAndKeepsThePreference) {
  // Index 1 makes the built-in the default, and the absent preference makes it the fallback too,
  // so one entry carries both marks while selectedDeviceId still names the missing device.
  const auto r = resolveAudioInput({kBuiltIn, kHeadset}, 1, "absent-usb", false);
  EXPECT_EQ(r.defaultId, "BuiltInMicrophoneDevice");
  const AudioInputDeviceSnapshot expected{
      .devices = {{"BuiltInMicrophoneDevice", "MacBook Microphone", true, true},
                  {"usb-headset-1", "Headset", false, false}},
      .selectedDeviceId = "absent-usb",
      .activeDeviceId = "BuiltInMicrophoneDevice",
      .warning = preferredWarning("MacBook Microphone")};
  EXPECT_EQ(r.snapshot(), expected);

  const auto none = resolveAudioInput({}, std::nullopt, std::nullopt, false).snapshot();
  EXPECT_TRUE(none.devices.empty());
  EXPECT_FALSE(none.activeDeviceId);
  EXPECT_EQ(none.unavailableReason, kNone);
}

TEST(AudioInputRecords, FromTheServersSources) {
  support::TempHome home;
  // Name order depends on the locale, so it is fixed before the records are built; in plain byte
  // order "É" would come after every ASCII letter.
  home.setEnv("LC_ALL", "en_US.UTF-8");
  audio::PulseSourceList list;
  // Seven sources give five records: 8 is a monitor and 9 has no name. The laptop is recognised as
  // internal by its port, the dock by its form factor.
  list.sources = {
      {.index = 7, .name = "zeta", .description = "usb mic"},
      {.index = 8, .name = "speakers.monitor", .description = "Monitor of Speakers", .monitorOfSink = 1},
      {.index = 9, .name = "", .description = "No name"},
      {.index = 10, .name = "alpha", .description = "USB Mic"},  // same name ignoring case: stays after "zeta"
      {.index = 11, .name = "laptop", .description = "", .activePort = std::string("analog-input-internal-mic")},
      {.index = 12, .name = "dock", .description = "Dock", .formFactor = "internal"},
      {.index = 13, .name = "eclair", .description = "Éclair Mic"},  // sorts with the E's, not after "usb"
  };
  // Sorted by the displayed name, not the source name: the empty description becomes "Audio input"
  // and so comes first, and "zeta" stays ahead of "alpha" because their descriptions differ only
  // in case.
  const std::vector<AudioInputDeviceRecord> expected = {
      {11, "laptop", "Audio input", true},
      {12, "dock", "Dock", true},
      {13, "eclair", "Éclair Mic", false},
      {7, "zeta", "usb mic", false},
      {10, "alpha", "USB Mic", false},
  };
  EXPECT_EQ(microphone::audioInputDeviceRecords(list), expected);
}

class FakeAudioInputSource final : public AudioInputSource {
 public:
  // Returns a copy of the public field, so a test can plug devices in or out by assigning to it
  // between calls.
  AudioInputHardware read() const override { return hardware; }
  AudioInputHardware hardware;
};

class AudioInputPreferenceTest : public support::TempHomeTest {
 protected:
  fs::path statusDir() const { return tempHome.root() / "status"; }
};

TEST_F(AudioInputPreferenceTest, SavesLoadsAndFeedsTheChoice) {
  FakeAudioInputSource source;
  source.hardware = {.records = {kBuiltIn}, .defaultDeviceId = 1};
  // Nothing is stored yet, so the default with index 1 is chosen.
  EXPECT_EQ(resolveAudioInput(statusDir(), source).device, kBuiltIn);

  microphone::saveAudioInputPreference("usb-headset-1", statusDir());
  EXPECT_EQ(readText(statusDir() / "audio-input.json"), R"({"deviceId":"usb-headset-1"})");
  EXPECT_EQ(microphone::loadAudioInputPreference(statusDir()), "usb-headset-1");
  // The headset is preferred but not attached, so the built-in steps in with a warning. Once the
  // headset is added to the records below, the same call picks it without another save, because
  // the source and the document are read again each time.
  auto r = resolveAudioInput(statusDir(), source);
  EXPECT_EQ(r.warning, preferredWarning("MacBook Microphone"));
  source.hardware.records = {kHeadset, kBuiltIn};
  r = resolveAudioInput(statusDir(), source);
  EXPECT_EQ(r.device, kHeadset);
  EXPECT_FALSE(r.warning);

  // Clearing the preference leaves a file holding an empty object instead of deleting it.
  microphone::saveAudioInputPreference(std::nullopt, statusDir());
  EXPECT_EQ(readText(statusDir() / "audio-input.json"), "{}");
  EXPECT_FALSE(microphone::loadAudioInputPreference(statusDir()));
}

TEST_F(AudioInputPreferenceTest, ADocumentOfALaterFormatIsSetAside) {
  writeText(statusDir() / "audio-input.json", R"({"schemaVersion": 1, "deviceId": "x"})");
  EXPECT_FALSE(microphone::loadAudioInputPreference(statusDir()));
  // Loading has an effect on disk here: the rejected document must no longer be at its path.
  EXPECT_FALSE(fs::exists(statusDir() / "audio-input.json"));
  // Valid JSON that is not an object must also read as no preference.
  writeText(statusDir() / "audio-input.json", "[1]");
  EXPECT_FALSE(microphone::loadAudioInputPreference(statusDir()));
}

TEST_F(AudioInputPreferenceTest, WithoutADirectoryTheStandardStatusFolder) {
  const fs::path standard =
      foundation::paths::applicationSupportDirectory() / "Vantle" / "Stenor" / "status" / "audio-input.json";
  EXPECT_EQ(microphone::audioInputPreferenceURL(std::nullopt), standard);
  microphone::saveAudioInputPreference("usb-desk-2", std::nullopt);
  EXPECT_EQ(readText(standard), R"({"deviceId":"usb-desk-2"})");
  EXPECT_EQ(microphone::loadAudioInputPreference(std::nullopt), "usb-desk-2");

  // A plain file where a directory is needed makes creating the status directory fail, and that
  // error must reach the caller.
  writeText(tempHome.root() / "plain", "");
  EXPECT_THROW(microphone::saveAudioInputPreference("x", tempHome.root() / "plain" / "status"), foundation::Error);
}


}  // namespace
}  // namespace stenor
