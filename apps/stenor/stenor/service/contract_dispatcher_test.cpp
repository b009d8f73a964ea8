// The method dispatcher with a scripted runtime state, scripted microphones,
// a real temporary store and status directory: method matching, the
// parameter rules of the small methods, preferences, the floating-bar
// preset, icons, permissions and the store's routes.
#include "stenor/service/contract_dispatcher.h"

#include <gtest/gtest.h>

#include "dispatch/serial_queue.h"
#include "stenor/bar/native_tray_controller.h"
#include "stenor/bar/native_tray_test_fixture.h"
#include "stenor/foundation/dictation_preferences.h"
#include "stenor/foundation/tray_preset.h"
#include "stenor/runtimes/aurelo_model_repository.h"
#include "stenor/runtimes/resident_llama_server.h"
#include "stenor/service/contract_test_support.h"
#include "stenor/store/local_store.h"
#include "support/json_printing.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using contract_testing::DispatcherTest;
using contract_testing::ScriptedRuntime;

TEST_F(DispatcherTest, UnknownMethodsAreErrorsWithTheNameAsSent) {
  for (const std::string name : {"startCapture", "stopCapture", "transcribeLatest", "listAsrModels", "getstatus",
                                 "GetStatus", "subscribe", ""}) {
    SCOPED_TRACE(name);
    ContractResponse r = call(name);
    EXPECT_EQ(r, ContractResponse::failure("unsupported method: " + name, "r"));
  }
}

TEST_F(DispatcherTest, EveryOtherAdvertisedMethodIsHandled) {
  const std::set<std::string> unhandled{"startCapture", "stopCapture", "transcribeLatest", "listAsrModels"};
  for (const auto& name : requiredNativeMethods()) {
    if (unhandled.count(name)) continue;
    SCOPED_TRACE(name);
    ContractResponse r = call(name);
    EXPECT_NE(r.error.value_or(""), "unsupported method: " + name);
  }
}

TEST_F(DispatcherTest, TheGateComesFirst) {
  ContractResponse r = dispatcher.response({.id = "x", .method = "listHistory"});
  EXPECT_EQ(r.error, "Request is missing the protocol version. This Vantle agent speaks protocol version 1.");
  r = dispatcher.response({.version = 1, .method = "startDictation",
                           .params = JSONObject{{"commandTemplate", "rm -rf ~"}}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(runtime.calls.empty());
}

TEST_F(DispatcherTest, CopyAndInsertPasteUnlessToldFalse) {
  struct Row {
    std::string method, params;
    std::optional<std::string> text;
    bool paste;
  } rows[] = {
      {"copyText", "", std::nullopt, true},
      {"copyText", R"({"text": "hi"})", "hi", true},
      {"insertText", R"({"latestText": "later", "paste": false})", "later", false},
      {"copyText", R"({"text": "a", "latestText": "b", "paste": true})", "a", true},
      {"copyText", R"({"text": 5, "paste": "yes"})", std::nullopt, false},
      {"insertText", R"({"paste": 1})", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.params);
    EXPECT_EQ(result(row.method, row.params), runtime.answer);
    EXPECT_EQ(runtime.lastText, row.text);
    EXPECT_EQ(runtime.lastPaste, row.paste);
  }
}

TEST_F(DispatcherTest, CaptureOperationsAnswerWithTheRuntimesResult) {
  EXPECT_EQ(result("stopDictation", R"({"latestText": "draft"})"), runtime.answer);
  EXPECT_EQ(runtime.lastText, "draft");
  EXPECT_EQ(result("stopMeeting"), runtime.answer);
  EXPECT_EQ(result("cancelCapture"), runtime.answer);
  EXPECT_EQ(runtime.calls, (std::vector<std::string>{"stopDictation", "stopMeeting", "cancelCapture"}));
}

TEST_F(DispatcherTest, DesktopClientStateNeedsAClientId) {
  EXPECT_EQ(error("setDesktopClientState"), "setDesktopClientState requires clientId");
  EXPECT_EQ(error("setDesktopClientState", R"({"clientId": ""})"), "setDesktopClientState requires clientId");
  EXPECT_EQ(error("setDesktopClientState", R"({"clientId": 3})"), "setDesktopClientState requires clientId");
  EXPECT_EQ(result("setDesktopClientState", R"({"clientId": "w1", "visible": 1, "focused": true})"),
            JSONValue(JSONObject{{"status", "saved"}, {"message", "Desktop interaction state updated."}, {"recordId", "w1"}}));
  const auto& client = presence.clients().at("w1");
  EXPECT_FALSE(client.visible);
  EXPECT_TRUE(client.focused);
  EXPECT_EQ(client.refreshedAt, clock.wallNow());
}

TEST_F(DispatcherTest, ChoosingAMicrophone) {
  runtime.captureState_ = "recording";
  EXPECT_EQ(error("setAudioInputDevice", R"({"deviceId": "usb-mic"})"),
            "Stop the current recording before changing microphones.");
  runtime.captureState_ = "processing";  // allowed
  EXPECT_EQ(error("setAudioInputDevice", R"({"deviceId": "   "})"), "The selected microphone is no longer available.");
  EXPECT_EQ(error("setAudioInputDevice", R"({"deviceId": "gone"})"), "The selected microphone is no longer available.");
  JSONValue chosen = result("setAudioInputDevice", R"({"deviceId": " usb-mic\n"})");
  EXPECT_EQ(*chosen.member("selectedDeviceId"), JSONValue("usb-mic"));
  EXPECT_EQ(*chosen.member("activeDeviceId"), JSONValue("usb-mic"));
  EXPECT_EQ(microphone::loadAudioInputPreference(statusDir), "usb-mic");
  JSONValue standard = result("setAudioInputDevice");
  EXPECT_EQ(*standard.member("selectedDeviceId"), JSONValue(nullptr));
  EXPECT_EQ(*standard.member("activeDeviceId"), JSONValue("builtin"));
  EXPECT_EQ(result("listAudioInputDevices"), standard);
}

TEST_F(DispatcherTest, ASaveFailureOfTheMicrophoneIsAnError) {
  support::writeText(tempHome.root() / "plain", "x");
  context.statusDir = tempHome.root() / "plain" / "status";
  EXPECT_EQ(error("setAudioInputDevice", R"({"deviceId": "usb-mic"})").rfind("Microphone selection could not be saved: ", 0), 0u);
}

TEST_F(DispatcherTest, DictationPreferencesRoundTrip) {
  EXPECT_EQ(result("readDictation"), JSONValue(JSONObject{{"preferences", nullptr}}));
  EXPECT_EQ(result("configureDictation"),
            JSONValue(JSONObject{{"status", "blocked"}, {"message", "Missing dictation preferences"}, {"recordId", "dictation-preferences"}}));
  JSONValue invalid = result("configureDictation", R"({"preferences": {"cleanup": "loud"}})");
  EXPECT_EQ(*invalid.member("status"), JSONValue("blocked"));
  EXPECT_FALSE(message(invalid).empty());
  JSONValue tooLong = result("configureDictation", R"({"preferences": {"maxRecordingSeconds": 999}})");
  EXPECT_EQ(*tooLong.member("status"), JSONValue("blocked"));
  EXPECT_EQ(mainQueue.drain(), 0u);

  EXPECT_EQ(result("configureDictation", R"({"preferences": {"cleanup": "off", "memory": "release"}})"),
            JSONValue(JSONObject{{"status", "saved"}, {"message", "Dictation preferences saved."}, {"recordId", "dictation-preferences"}}));
  EXPECT_EQ(mainQueue.drain(), 3u);  // the model cache and both resident servers take the new policy
  JSONValue read = result("readDictation");
  EXPECT_EQ(*read.member("preferences")->member("cleanup"), JSONValue("off"));
  EXPECT_EQ(*read.member("preferences")->member("memory"), JSONValue("release"));
}

TEST_F(DispatcherTest, FloatingBarPresetIsCheckedThenStored) {
  JSONObject preset = *TrayPreset{}.toJSON().asObject();
  preset["anchor"] = "sideways";
  JSONValue refused = dispatcher.response({.version = 1, .method = "configureTray", .params = JSONObject{{"preset", preset}}}).result.value();
  EXPECT_EQ(refused, JSONValue(JSONObject{{"status", "blocked"},
                                          {"message", "Native tray configuration failed: unsupported tray anchor"},
                                          {"recordId", "native-tray"}}));
  EXPECT_FALSE(std::filesystem::exists(statusDir / "tray-preset.json"));
  EXPECT_EQ(message(result("configureTray")), "Native tray configuration failed: configureTray requires a preset");

  preset["anchor"] = "top-left";
  JSONValue saved = dispatcher.response({.version = 1, .method = "configureTray", .params = JSONObject{{"preset", preset}}}).result.value();
  EXPECT_EQ(message(saved), "Native floating tray configured.");
  EXPECT_EQ(*result("getTrayPreset").member("anchor"), JSONValue("top-left"));
}

TEST_F(DispatcherTest, BarPlacementWithoutABar) {
  const JSONValue notRunning(JSONObject{{"status", "blocked"}, {"message", "The dictation bar is not running."}, {"recordId", "hud-placement"}});
  EXPECT_EQ(message(result("setHUDPlacement", R"({"placement": "Notch"})")), "Unknown bar placement.");
  EXPECT_EQ(message(result("setHUDPlacement")), "Unknown bar placement.");
  EXPECT_EQ(result("setHUDPlacement", R"({"placement": "bottom-pill"})"), notRunning);
  EXPECT_EQ(message(result("setHUDOrientation", R"({"orientation": "diagonal"})")), "Unknown bar orientation.");
  EXPECT_EQ(result("setHUDOrientation", R"({"orientation": "vertical"})"), notRunning);
  // Without a bar the palette opens nothing, and still answers.
  EXPECT_EQ(result("showCommandPalette"),
            JSONValue(JSONObject{{"status", "prepared"}, {"message", "Native tray mode switcher opened."},
                                 {"recordId", "native-tray-mode-switcher"}}));
  EXPECT_EQ(desktopOpened, 0);
}

TEST_F(DispatcherTest, BarPlacementWithARunningBar) {
  ::stenor::testing::ManualScheduler scheduler{foundation::SystemTime(std::chrono::seconds(1'780'000'000))};
  ::stenor::testing::ScriptedRuntime barRuntime;
  NativeTrayEnvironment env;
  env.scheduler = &scheduler;
  env.screens = [] { return std::vector<HUDScreen>{::stenor::testing::screen1280x800()}; };
  env.activeScreen = [] { return ::stenor::testing::screen1280x800(); };
  env.makeWindow = [](HUDWindowInput&) { return std::make_unique<::stenor::testing::RecordingWindow>(); };
  env.blockingWarning = [](const std::optional<std::filesystem::path>&) { return std::optional<HUDWarning>(); };
  env.hotkeyHint = [](const std::optional<std::filesystem::path>&) { return std::optional<HUDHotkeyHint>(); };
  NativeTrayController bar(barRuntime, TrayPreset{}, [](const std::string&) {}, std::move(env));
  context.trayController = &bar;

  EXPECT_EQ(message(result("setHUDPlacement", R"({"placement": "notch"})")), "Bar placement set to Notch.");
  EXPECT_EQ(bar.placement().mode, HUDPlacementMode::notch);
  for (const char* word : {"horizontal", "vertical"})
    EXPECT_EQ(message(result("setHUDOrientation", std::string(R"({"orientation": ")") + word + R"("})")),
              "The notch bar is always horizontal.");
  EXPECT_EQ(message(result("setHUDPlacement", R"({"placement": "free"})")), "Bar placement set to Free.");
  EXPECT_EQ(result("setHUDOrientation", R"({"orientation": "vertical"})"),
            JSONValue(JSONObject{{"status", "saved"}, {"message", "The bar is vertical."}, {"recordId", "hud-placement"}}));
  EXPECT_TRUE(bar.placement().vertical);
  EXPECT_EQ(message(result("setHUDPlacement", R"({"placement": "bottom-pill"})")), "Bar placement set to Bottom pill.");
  // With the bar running the palette brings the desktop application forward.
  result("showCommandPalette");
  EXPECT_EQ(desktopOpened, 1);
  context.trayController = nullptr;
}

TEST_F(DispatcherTest, AppIconsNeedAPlainBundleId) {
  for (const std::string& params : {std::string("{}"), std::string(R"({"bundleId": ""})"), std::string(R"({"bundleId": 5})"),
                                   std::string(R"({"bundleId": "org/evil"})"), std::string(R"({"bundleId": "../x"})"),
                                   std::string(R"({"bundleId": "a b"})"),
                                   R"({"bundleId": ")" + std::string(256, 'a') + R"("})"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(error("readAppIcon", params), "readAppIcon needs a bundle id.");
  }
  EXPECT_FALSE(iconAsked);
  EXPECT_EQ(result("readAppIcon", R"({"bundleId": "org.gnome.gedit", "pixels": 32.5})"),
            JSONValue(JSONObject{{"png", "iVBORw=="}}));
  EXPECT_EQ(iconAsked, (std::pair<std::string, std::int64_t>{"org.gnome.gedit", 64}));
  EXPECT_EQ(result("readAppIcon", R"({"bundleId": "Ünïcode_app-2", "pixels": 128})"), JSONValue(JSONObject{{"png", nullptr}}));
  EXPECT_EQ(iconAsked->second, 128);
  EXPECT_TRUE(call("readAppIcon", R"({"bundleId": ")" + std::string(255, 'a') + R"("})").ok);
}

TEST_F(DispatcherTest, PermissionsAndMeter) {
  EXPECT_EQ(result("requestPermissions"),
            JSONValue(JSONObject{{"status", "saved"},
                                 {"message", "System permission prompts were requested. Grant Microphone and Accessibility "
                                             "access, then retry capture."},
                                 {"recordId", "native-permissions"},
                                 {"microphonePermission", "authorized"},
                                 {"accessibilityTrusted", true}}));
  runtime.captureState_ = "recording";
  runtime.liveCapture_ = LiveCaptureView{.liveRunning = true, .capturedFrameCount = 3200, .activeInputId = "usb-mic"};
  JSONValue meter = result("getCaptureMeter");
  EXPECT_EQ(meter.asObject()->size(), 6u);
  EXPECT_EQ(*meter.member("audioInputDeviceId"), JSONValue("usb-mic"));
  EXPECT_EQ(*meter.member("capturedFrameCount"), JSONValue(3200));
  EXPECT_EQ(*meter.member("lastError"), JSONValue(nullptr));
  EXPECT_EQ(runtime.partialRefreshes, 1);
  runtime.liveCapture_.reset();
  EXPECT_EQ(*result("getCaptureMeter").member("audioInputDeviceId"), JSONValue(nullptr));
  EXPECT_EQ(result("getStatus").asObject()->size(), 20u);
  EXPECT_EQ(result("getNativeAgentStatus").asObject()->size(), 20u);
  EXPECT_EQ(result("getCaptureSnapshot").asObject()->size(), 20u);
}

TEST_F(DispatcherTest, HistoryWithoutAStoreIsEmptyAndABrokenOneAnError) {
  context.storeDB.reset();
  EXPECT_EQ(result("listHistory"), JSONValue(JSONArray{}));
  support::writeText(tempHome.root() / "plain", "x");
  context.storeDB = tempHome.root() / "plain" / "vantle.sqlite3";
  EXPECT_EQ(error("listHistory").rfind("History could not be read: ", 0), 0u);
  EXPECT_EQ(result("listModels"), JSONValue(JSONArray{}));
}

TEST_F(DispatcherTest, StoreRoutesReadTheirParameters) {
  {
    LocalStore store(storeDB);
    store.saveDictationSession("d-1", "/audio/d-1.wav", "hello", std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, "microphone", "talk", std::nullopt, std::nullopt, std::nullopt);
  }
  EXPECT_EQ(result("listHistory").asArray()->size(), 1u);
  EXPECT_EQ(*result("previewDelete", R"({"itemId": "d-1"})").member("recordId"), JSONValue("d-1"));
  EXPECT_NE(*result("deleteSession", R"({"itemId": "d-1", "hard": true})").member("status"), JSONValue("blocked"));
  EXPECT_TRUE(result("listHistory").asArray()->empty());
  EXPECT_EQ(*result("setModelPreset", R"({"task": "asr", "preset": "fast", "model_id": "parakeet"})").member("recordId"),
            JSONValue("parakeet"));
  EXPECT_EQ(*result("getMeetingReview", R"({"sessionId": "none"})").member("id"), JSONValue("stenor-meeting-review"));
  EXPECT_EQ(*result("getLocalDataSummary").member("storage"), JSONValue(storeDB.string()));
  EXPECT_EQ(*result("upsertVocabularyEntry", R"({"phrase": "Dorvi", "aliases": ["dorvy", 3]})").member("status"),
            JSONValue("prepared"));
  EXPECT_EQ(result("listVocabulary").asArray()->size(), 1u);
}

TEST_F(DispatcherTest, AppearanceMethodsGoToTheBarsHandlerWhole) {
  std::vector<std::string> seen;
  context.services.hudAppearance = [&](const ContractRequest& request, const std::optional<std::filesystem::path>& dir,
                                       NativeTrayController* bar) {
    seen.push_back(request.method);
    EXPECT_EQ(dir, statusDir);
    EXPECT_EQ(bar, nullptr);
    return ContractResponse{.id = "bar", .ok = true, .result = JSONValue(request.method)};
  };
  for (const std::string name : {"readHUDAppearance", "configureHUDAppearance", "importHUDAsset", "removeHUDAsset"})
    EXPECT_EQ(call(name), (ContractResponse{.id = "bar", .ok = true, .result = JSONValue(name)}));
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(DispatcherTest, TheBarsOwnAppearanceMethodsAnswerWithoutABar) {
  JSONValue snapshot = result("readHUDAppearance");
  EXPECT_NE(snapshot.member("appearance"), nullptr);
  EXPECT_NE(snapshot.member("limits"), nullptr);
  EXPECT_EQ(*result("removeHUDAsset", R"({"assetId": "NOT-AN-ID"})").member("message"),
            JSONValue("removeHUDAsset needs the id of an imported image."));
  EXPECT_EQ(*result("resetAccessibilityPermission").member("recordId"), JSONValue("accessibility-permission"));
}

TEST_F(DispatcherTest, UpdatesAnswerFromTheUpdater) {
  JSONValue status = result("getUpdateStatus");
  EXPECT_EQ(status.member("phase")->kind(), JSONValue::Kind::string);
  JSONValue check = result("checkForUpdates");
  EXPECT_EQ(*check.member("recordId"), JSONValue("updates"));
  JSONValue install = result("installUpdate");
  EXPECT_EQ(*install.member("status"), JSONValue("blocked"));
  EXPECT_EQ(*install.member("recordId"), JSONValue("updates"));
  EXPECT_FALSE(message(install).empty());
}

}  // namespace
}  // namespace stenor
