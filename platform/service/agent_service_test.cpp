#include "service/agent_service.h"

#include <gtest/gtest.h>

#include "foundation/error.h"

namespace service {
namespace {

TEST(UserUnit, ProgramArgumentsArriveUnchanged) {
  const std::string text = userUnitText(
      "io.quorb.vantle.stenor", {"/opt/V a/stenor", "serve", "--socket", "/r/100%$HOME\"\\x"}, true,
      "/log/o", "");
  EXPECT_EQ(text,
            "[Unit]\nDescription=io.quorb.vantle.stenor\n\n[Service]\n"
            "ExecStart=\"/opt/V a/stenor\" \"serve\" \"--socket\" \"/r/100%%$$HOME\\\"\\\\x\"\n"
            "Environment=\"XPC_SERVICE_NAME=io.quorb.vantle.stenor\"\n"
            "Restart=always\nStandardOutput=append:/log/o\n\n[Install]\nWantedBy=default.target\n");
  EXPECT_NE(userUnitText("l", {"/a"}, false, "", "").find("Restart=no\n"), std::string::npos);
  EXPECT_NE(userUnitText("a%b$c\"d", {"/a"}, true, "", "").find("Environment=\"XPC_SERVICE_NAME=a%%b$c\\\"d\"\n"),
            std::string::npos);
}

TEST(UserUnit, RefusesWhatWouldChangeTheUnitsMeaning) {
  struct Row {
    std::string label;
    std::vector<std::string> arguments;
    std::string standardOut;
  };
  const Row rows[] = {
      {"l", {}, ""},
      {"l", {""}, ""},
      {"l", {"/a", "serve\nExecStartPre=/bin/evil"}, ""},
      {"l\n[Service]", {"/a"}, ""},
      {"l", {"/a"}, "/log\nUser=root"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_THROW(userUnitText(row.label, row.arguments, true, row.standardOut, ""),
                 foundation::PlatformError);
  }
}

TEST(AutostartEntry, ExecSurvivesBothUnescapings) {
  EXPECT_EQ(
      autostartEntryText("io.quorb.vantle.stenor", {"/opt/V a/stenor", "serve", "50%$x\"`\\"}),
      "[Desktop Entry]\nType=Application\nName=io.quorb.vantle.stenor\n"
      "Exec=\"/opt/V a/stenor\" \"serve\" \"50%%\\\\$x\\\\\"\\\\`\\\\\\\\\"\n"
      "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_THROW(autostartEntryText("l", {"/a", "b\nc"}), foundation::PlatformError);
}

}  // namespace
}  // namespace service
