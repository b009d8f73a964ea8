// The desktop documents of the contract: the selected-text rules on plain
// strings, the focused context from a scripted desktop, the microphone list
// from scripted hardware, the identity, and the displays of a real X server.
#include "stenor/service/native_context_values.h"

#include <gtest/gtest.h>

#include "support/json_printing.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

TEST(NativeContextValues, VolumeBandsAreWidenedInOrder) {
  EXPECT_EQ(volumeBandsValue({0.5f, 0.25f, 0}), JSONValue(JSONArray{0.5, 0.25, 0.0}));
  // 0.1 has no exact binary form, so 0.1f widened to double is not the literal 0.1, and the
  // expected value has to be cast the same way. The bands above, 0.5 and 0.25, are exact in both
  // types.
  EXPECT_EQ(volumeBandsValue({0.1f}).asArray()->front(), JSONValue(static_cast<double>(0.1f)));
}

TEST(NativeContextValues, BoundedFocusedTextTrimsAndCutsWholeCharacters) {
  // Text of nothing but white space is absent, not an empty string.
  EXPECT_EQ(boundedFocusedText(" \n\t ", 4000), std::nullopt);
  EXPECT_EQ(boundedFocusedText("  hi there \n", 4000), "hi there");
  EXPECT_EQ(boundedFocusedText(std::string(5000, 'a'), 4000), std::string(4000, 'a'));
  // "e" with a combining acute accent is one character: it is never split.
  EXPECT_EQ(boundedFocusedText("e\xCC\x81" "e\xCC\x81", 1), "e\xCC\x81");
}

TEST(NativeContextValues, SelectedTextFromTheElement) {
  // Ranges count UTF-16 units: "say " takes 0 to 3, the emoji 4 and 5, the space 6, so "hello"
  // starts at 7. Counted in bytes it would start at 9, and in code points at 6.
  const std::string value = "say \xF0\x9F\x98\x80 hello";  // the emoji is two UTF-16 units
  struct Row {
    std::string name;
    FocusedElementText element;
    std::optional<std::string> expected;
  } rows[] = {
      {"selected text", {.selectedText = " picked ", .value = value, .selectedRange = {{0, 3}}}, "picked"},
      {"blank selection falls through to the range", {.selectedText = "  ", .value = value, .selectedRange = {{0, 3}}}, "say"},
      {"range after a surrogate pair", {.value = value, .selectedRange = {{7, 5}}}, "hello"},
      {"range longer than the text", {.value = value, .selectedRange = {{7, 50}}}, "hello"},
      {"empty range", {.value = value, .selectedRange = {{2, 0}}}, std::nullopt},
      {"location at the end", {.value = value, .selectedRange = {{13, 1}}}, std::nullopt},
      {"location past the end", {.value = value, .selectedRange = {{14, 1}}}, std::nullopt},
      {"negative location", {.value = value, .selectedRange = {{-1, 2}}}, std::nullopt},
      {"no range", {.value = value}, std::nullopt},
      {"no value", {.selectedRange = {{0, 2}}}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(selectedTextFromElement(row.element), row.expected);
  }
}

TEST(NativeContextValues, FocusedContextOfTheFrontApplication) {
  // Counts the calls of focusedElement, to show that the element is not read while the agent is
  // untrusted.
  int elementAsked = 0;
  bool trusted = true;
  std::optional<FrontmostApplication> front = FrontmostApplication{.pid = 42, .bundleIdentifier = "gedit"};
  // The callbacks capture by reference, so changing `front` or `trusted` below changes what the
  // same source reports at the next call.
  FocusedContextSource source{
      .frontmostApplication = [&] { return front; },
      .accessibilityTrusted = [&] { return trusted; },
      .focusedElement = [&](int pid) {
        ++elementAsked;
        EXPECT_EQ(pid, 42);
        return std::optional<FocusedElementText>(FocusedElementText{.selectedText = "draft"});
      },
  };
  EXPECT_EQ(focusedContextValue(source),
            JSONValue(JSONObject{{"appName", "Unknown app"}, {"bundleIdentifier", "gedit"},
                                 {"selectedText", "draft"}, {"accessibilityTrusted", true}}));
  // Without trust the application is still named but its text is null, and a missing bundle
  // identifier is written as null rather than left out.
  trusted = false;
  front->localizedName = "Text Editor";
  front->bundleIdentifier.reset();
  EXPECT_EQ(focusedContextValue(source),
            JSONValue(JSONObject{{"appName", "Text Editor"}, {"bundleIdentifier", nullptr},
                                 {"selectedText", nullptr}, {"accessibilityTrusted", false}}));
  // Still 1 after two calls: the second, untrusted one never reached focusedElement.
  EXPECT_EQ(elementAsked, 1);
  front.reset();
  EXPECT_EQ(focusedContextValue(source), JSONValue(nullptr));
}

// read() hands out a copy of the public `hardware`, so a test fills that in before it takes a
// snapshot.
class ScriptedMicrophones : public AudioInputSource {
 public:
  AudioInputHardware read() const override { return hardware; }
  AudioInputHardware hardware;
};

TEST(NativeContextValues, MicrophoneSnapshotWritesAbsentValuesAsNull) {
  // A data folder of its own: the user's microphone document is not read.
  const support::TempHome home;
  ScriptedMicrophones none;
  JSONValue empty = audioInputDeviceSnapshotValue(std::nullopt, none);
  EXPECT_EQ(*empty.member("devices"), JSONValue(JSONArray{}));
  EXPECT_EQ(*empty.member("selectedDeviceId"), JSONValue(nullptr));
  EXPECT_EQ(*empty.member("warning"), JSONValue(nullptr));
  EXPECT_EQ(empty.member("unavailableReason")->kind(), JSONValue::Kind::string);

  ScriptedMicrophones one;
  one.hardware.records = {{.audioObjectId = 3, .id = "usb-mic", .name = "USB Mic"}};
  // The default is given as the number 3, which matches the record's audioObjectId; the snapshot
  // then names it by its text id, "usb-mic". With no preference passed in, the default is also the
  // selected and the active device.
  one.hardware.defaultDeviceId = 3;
  JSONValue snapshot = audioInputDeviceSnapshotValue(std::nullopt, one);
  EXPECT_EQ(*snapshot.member("devices"),
            JSONValue(JSONArray{JSONObject{{"id", "usb-mic"}, {"name", "USB Mic"}, {"isDefault", true}, {"isSelected", true}}}));
  EXPECT_EQ(*snapshot.member("activeDeviceId"), JSONValue("usb-mic"));
  EXPECT_EQ(*snapshot.member("unavailableReason"), JSONValue(nullptr));
  // The five members are the ones read in this test; none is left out when its value is null.
  EXPECT_EQ(snapshot.asObject()->size(), 5u);
}

TEST(NativeContextValues, IdentityTakesOnlyTextBundleKeys) {
  // The build is a JSON number, not text, so `build` comes out null while the version is kept.
  const JSONObject info{{"CFBundleShortVersionString", "1.4.0"}, {"CFBundleVersion", 140}};
  EXPECT_EQ(jsonValue(agentIdentity(77, "/opt/vantle/bin/stenor", info)),
            JSONValue(JSONObject{{"pid", 77}, {"executable", "/opt/vantle/bin/stenor"}, {"version", "1.4.0"}, {"build", nullptr}}));
  EXPECT_EQ(*jsonValue(agentIdentity(1, "x", std::nullopt)).member("version"), JSONValue(nullptr));
  EXPECT_EQ(launchedAgentIdentity().pid, getpid());
  // Same address on both calls: the identity is one shared object, not made anew by each call.
  EXPECT_EQ(&launchedAgentIdentity(), &launchedAgentIdentity());
}

TEST(NativeContextValuesX11, DisplaysOfTheXServer) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
  JSONValue displays = nativeDisplaysValue();
  ASSERT_GE(displays.asArray()->size(), 1u) << testing::PrintToString(displays);
  const JSONValue& first = displays.asArray()->front();
  EXPECT_EQ(first.member("id")->kind(), JSONValue::Kind::string);
  EXPECT_GT(*first.member("frame")->member("width")->asInt(), 0);
  int mains = 0;
  // Each bool adds 0 or 1, so the sum is the number of main displays.
  for (const auto& d : *displays.asArray()) mains += *d.member("isMain")->asBool();
  EXPECT_EQ(mains, 1);
}

}  // namespace
}  // namespace stenor
