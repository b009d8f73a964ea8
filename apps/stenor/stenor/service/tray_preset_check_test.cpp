// The checks a floating-bar preset passes before "configureTray" stores it:
// each check's boundary both ways, and their order.
#include "stenor/service/tray_preset_check.h"

#include <gtest/gtest.h>

namespace stenor {
namespace {

// The stored form of the built-in preset with one change applied.
ContractParams withPreset(const std::function<void(JSONObject& preset, JSONObject& appearance)>& change) {
  JSONObject preset = *TrayPreset{}.toJSON().asObject();
  JSONObject appearance = *preset["appearance"].asObject();
  change(preset, appearance);
  preset["appearance"] = appearance;
  return JSONObject{{"preset", preset}};
}

std::string outcome(const ContractParams& params) {
  try {
    decodeTrayPreset(params);
    return "ok";
  } catch (const foundation::Error& e) {
    return e.description();
  }
}

TEST(DecodeTrayPreset, ChecksEachFieldAtItsBounds) {
  using P = JSONObject;
  struct Row {
    std::string name;
    std::function<void(P&, P&)> change;
    std::string expected;
  } rows[] = {
      {"built-in", [](P&, P&) {}, "ok"},
      {"width 240", [](P&, P& a) { a["width"] = 240; }, "ok"},
      {"width 240.5", [](P&, P& a) { a["width"] = 240.5; }, "tray preset geometry is out of range"},
      {"width 48", [](P&, P& a) { a["width"] = 48; }, "ok"},
      {"height 23.9", [](P&, P& a) { a["height"] = 23.9; }, "tray preset geometry is out of range"},
      {"offset -2000", [](P& p, P&) { p["offset"] = P{{"x", -2000}, {"y", 2000}}; }, "ok"},
      {"offset 2000.1", [](P& p, P&) { p["offset"] = P{{"x", 0}, {"y", -2000.1}}; },
       "tray preset geometry is out of range"},
      {"schema 2", [](P& p, P& a) { p["schemaVersion"] = 2; a["width"] = 1000; }, "unsupported tray preset schema"},
      {"anchor", [](P& p, P&) { p["anchor"] = "middle"; }, "unsupported tray anchor"},
      {"mode dictate", [](P& p, P&) { p["mode"] = "dictate"; }, "unsupported tray mode"},
      {"mode absent", [](P& p, P&) { p.erase("mode"); }, "ok"},
      {"mode notes", [](P& p, P&) { p["mode"] = "notes"; }, "ok"},
      {"opacity", [](P&, P& a) { a["shadowStrength"] = 1.01; }, "tray appearance opacity is out of range"},
      {"opacity absent", [](P&, P& a) { a.erase("shellOpacity"); }, "ok"},
      {"border 4", [](P&, P& a) { a["borderWidth"] = 4; }, "ok"},
      {"border 4.1", [](P&, P& a) { a["borderWidth"] = 4.1; }, "tray border width is out of range"},
      {"feedback 0.4", [](P&, P& a) { a["resultFeedbackDuration"] = 0.4; }, "ok"},
      {"feedback 0.39", [](P&, P& a) { a["resultFeedbackDuration"] = 0.39; },
       "tray lifecycle customization is out of range"},
      {"icon 45", [](P&, P& a) { a["actionIconSize"] = 45; }, "tray lifecycle customization is out of range"},
      {"hover", [](P&, P& a) { a["hoverAnimation"] = "wild"; }, "unsupported tray hover animation"},
      // The order of the checks: geometry is reported before opacity.
      {"two faults", [](P&, P& a) { a["width"] = 10; a["borderOpacity"] = 2; }, "tray preset geometry is out of range"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(withPreset(row.change)), row.expected);
  }
}

TEST(DecodeTrayPreset, NeedsAPresetThatDecodes) {
  EXPECT_EQ(outcome(std::nullopt), "configureTray requires a preset");
  EXPECT_EQ(outcome(JSONObject{}), "configureTray requires a preset");
  EXPECT_EQ(outcome(JSONObject{{"other", 1}}), "configureTray requires a preset");
  // A preset that is not a stored document fails with the decoder's own words.
  EXPECT_NE(outcome(JSONObject{{"preset", "bottom"}}).find("couldn't be read"), std::string::npos);
  EXPECT_NE(outcome(JSONObject{{"preset", JSONObject{{"schemaVersion", 1}}}}).find("couldn't be read"),
            std::string::npos);
}

TEST(DecodeTrayPreset, ReturnsTheDecodedPreset) {
  auto params = withPreset([](JSONObject& p, JSONObject& a) {
    p["anchor"] = "top-left";
    a["width"] = 120;
  });
  TrayPreset preset = decodeTrayPreset(params);
  EXPECT_EQ(preset.anchor, "top-left");
  EXPECT_EQ(preset.appearance.width, 120);
}

}  // namespace
}  // namespace stenor
