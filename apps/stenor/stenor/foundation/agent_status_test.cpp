/*
 * Pins the words and JSON shape that the status and microphone records show to the outside. The
 * status tests pass lambdas or empty functions as probes, so their results do not hang on the
 * machine's microphone or display; the one call with the system's own probes checks only a key
 * that is there whatever they answer. The last test drives the stored microphone preference
 * through files in a temporary home.
 */
#include "stenor/foundation/agent_status.h"

#include <gtest/gtest.h>

#include "stenor/foundation/audio_input_preference.h"
#include "stenor/foundation/json_value.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

TEST(AgentStatus, AdvertisesTheFixedStatesAndLists) {
  const AgentStatus status = buildAgentStatus({[] { return MicrophoneAuthorization::notDetermined; },
                                               [] { return true; }});
  EXPECT_EQ(status.schemaVersion, 1);
  EXPECT_EQ(status.agentState, "ready");
  EXPECT_EQ(status.captureState, "idle");
  EXPECT_EQ(status.trayState, "ready");
  EXPECT_EQ(status.microphonePermission, "not-determined");
  EXPECT_TRUE(status.accessibilityTrusted);
  // The desktop application relies on every word, in this order.
  auto joined = [](const std::vector<std::string>& words) {
    std::string out;
    // The space goes before each word but the first, so one string comparison checks spelling and
    // order together.
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
  };
  // ASSERT ends the test at a wrong count, before the long strings are compared.
  ASSERT_EQ(status.capabilities.size(), 19u);
  EXPECT_EQ(joined(status.capabilities),
            "agent-status dictate-once recover-last tray-preview native-tray native-mode-switcher "
            "native-display-placement native-tray-redocking native-tray-capture-controls desktop-client-presence "
            "native-permission-prompt native-audio-input-selection launch-agent-plist install-launch-agent "
            "uninstall-launch-agent validate-launch-agent package-manifest copy paste");
  ASSERT_EQ(status.requiredNativeMethods.size(), 37u);
  EXPECT_EQ(joined(status.requiredNativeMethods),
            "getNativeAgentStatus getCaptureSnapshot startCapture stopCapture cancelCapture transcribeLatest "
            "loadLatestMeetingReview listAsrModels listHistory getMeetingReview saveMeetingReview "
            "relabelMeetingSpeaker exportMeetingReview listVocabulary setVocabularyEntryEnabled "
            "deleteVocabularyEntry upsertVocabularyEntry listModels setModelPreset getLocalDataSummary "
            "previewDelete deleteSession applyAudioRetention previewClearHistory clearHistory configureTray "
            "configureDictation readDictation readAppIcon getTrayPreset showCommandPalette setDesktopClientState "
            "requestPermissions resetAccessibilityPermission listDisplays listAudioInputDevices "
            "setAudioInputDevice");

  const JSONValue json = status.toJSON();
  // A fresh status has no error, so the key must be missing altogether, not present with a null
  // value.
  EXPECT_EQ(json.member("lastError"), nullptr);
  EXPECT_EQ(AgentStatus::fromJSON(json), status);
  // The spaces on both sides of the colon belong to the pretty-printed form, so this also pins the
  // spacing.
  EXPECT_NE(prettyJSON(agentStatusReport()).find("\"requiredNativeMethods\" : ["), std::string::npos);
}

TEST(AgentStatus, MapsEveryAuthorisationToAWord) {
  struct Row {
    MicrophoneAuthorization authorization;
    const char* word;
  };
  const Row rows[] = {{MicrophoneAuthorization::notDetermined, "not-determined"},
                      {MicrophoneAuthorization::restricted, "restricted"},
                      {MicrophoneAuthorization::denied, "denied"},
                      {MicrophoneAuthorization::authorized, "authorized"},
                      {MicrophoneAuthorization::unknown, "unknown"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(buildAgentStatus({[&] { return row.authorization; }, [] { return false; }}).microphonePermission,
              row.word);
  }
  // Both functions are empty here. Calling an empty std::function throws std::bad_function_call,
  // so a status can only come back if the missing probe is noticed first.
  EXPECT_EQ(buildAgentStatus({}).microphonePermission, "unknown");
}

TEST(AgentStatus, AsksTheProbesOnEveryCall) {
  bool trusted = false;
  // The second lambda holds trusted by reference, so the assignment below changes its next answer;
  // a cached first answer would fail the last expectation.
  const PermissionProbes probes{[] { return MicrophoneAuthorization::authorized; }, [&] { return trusted; }};
  EXPECT_FALSE(buildAgentStatus(probes).accessibilityTrusted);
  trusted = true;
  EXPECT_TRUE(buildAgentStatus(probes).accessibilityTrusted);
}

TEST(AgentStatus, DecodingNeedsEveryKeyButLastError) {
  // The object is copied out of the temporary JSON value, which is gone at the end of this
  // statement.
  JSONObject o = *buildAgentStatus({}).toJSON().asObject();
  o["lastError"] = "boom";
  EXPECT_EQ(AgentStatus::fromJSON(o).lastError, "boom");
  // lastError is still set, so the exception can only come from the missing trayState.
  o.erase("trayState");
  EXPECT_THROW(AgentStatus::fromJSON(o), DecodingError);
}

TEST(AudioInputDeviceSnapshot, EncodesOnlyPresentOptionalKeys) {
  const AudioInputDeviceSnapshot empty{.unavailableReason =
                                           "No microphone is available. Connect one to begin dictation."};
  EXPECT_EQ(empty.toJSON(), foundation::parseJSON(R"({"devices":[],
      "unavailableReason":"No microphone is available. Connect one to begin dictation."})"));

  // The default and the selected microphone differ on purpose, so a round trip that mixed up the
  // two flags would not compare equal.
  const AudioInputDeviceSnapshot two{.devices = {{"built-in", "Built-in", true, false}, {"usb", "USB", false, true}},
                                     .selectedDeviceId = "usb",
                                     .activeDeviceId = "usb"};
  EXPECT_EQ(AudioInputDeviceSnapshot::fromJSON(two.toJSON()), two);
  // Only isSelected is missing here; in the next case it is devices.
  EXPECT_THROW(AudioInputDevice::fromJSON(foundation::parseJSON(R"({"id":"a","name":"A","isDefault":true})")),
               DecodingError);
  EXPECT_THROW(AudioInputDeviceSnapshot::fromJSON(foundation::parseJSON(R"({"activeDeviceId":"a"})")),
               DecodingError);
}

TEST(AudioInputPreference, LoadsFormatZeroOnly) {
  support::TempHome home;
  const fs::path dir = home.root() / "status";
  // A file without schemaVersion counts as format 0 and is loaded.
  support::writeText(dir / "audio-input.json", R"({"deviceId":"usb-1"})");
  EXPECT_EQ(loadAudioInputPreference(dir)->deviceId, "usb-1");
  // Format 1 is newer than the loader is asked for: the result is absent and the file no longer
  // stands under its name.
  support::writeText(dir / "audio-input.json", R"({"schemaVersion":1,"deviceId":"usb-1"})");
  EXPECT_FALSE(loadAudioInputPreference(dir));
  EXPECT_FALSE(fs::exists(dir / "audio-input.json"));
}

}  // namespace
}  // namespace stenor
