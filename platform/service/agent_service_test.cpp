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
            "[Unit]\nDescription=io.quorb.vantle.stenor\n"
            "PartOf=graphical-session.target\nAfter=graphical-session.target\n\n[Service]\n"
            "ExecStart=\"/opt/V a/stenor\" \"serve\" \"--socket\" \"/r/100%%$$HOME\\\"\\\\x\"\n"
            "Environment=\"XPC_SERVICE_NAME=io.quorb.vantle.stenor\"\n"
            "Restart=always\nUMask=0077\nStandardOutput=append:/log/o\n\n"
            "[Install]\nWantedBy=graphical-session.target\n");
  EXPECT_NE(userUnitText("l", {"/a"}, false, "", "").find("Restart=no\n"), std::string::npos);
  EXPECT_NE(userUnitText("a%b$c\"d", {"/a"}, true, "", "").find("Environment=\"XPC_SERVICE_NAME=a%%b$c\\\"d\"\n"),
            std::string::npos);
}

// Paths that systemd reads whole keep a "%" (a specifier) only doubled.
TEST(UserUnit, PathsWithAPercentSignArriveUnchanged) {
  const std::string text = userUnitText("l", {"/a"}, true, "/h/50%/o.log", "/h/%h/e.log", "/h/%20/l.env");
  for (const char* line : {"StandardOutput=append:/h/50%%/o.log", "StandardError=append:/h/%%h/e.log",
                           "EnvironmentFile=-/h/%%20/l.env"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << text;
  }
  EXPECT_EQ(userUnitText("l", {"/a"}, true, "", "").find("EnvironmentFile="), std::string::npos);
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
  EXPECT_THROW(userUnitText("l", {"/a"}, true, "", "", "/l.env\nUser=root"), foundation::PlatformError);
}

TEST(EnvironmentFile, RefusesWhatItCannotCarry) {
  struct Row {
    std::string name;
    std::string value;
  };
  for (const Row& row : {Row{"A\nB", "v"}, Row{"1A", "v"}, Row{"A-B", "v"}, Row{"", "v"},
                         Row{"A", "x\nB=y"}, Row{"A", "x\ry"}}) {
    SCOPED_TRACE(row.name + "=" + row.value);
    EXPECT_THROW(environmentFileText("h", {{row.name, row.value}}), foundation::PlatformError);
  }
  EXPECT_THROW(environmentFileText("h\nA=b", {}), foundation::PlatformError);
}

TEST(AutostartEntry, ExecSurvivesBothUnescapings) {
  EXPECT_EQ(
      autostartEntryText("io.quorb.vantle.stenor", {"/opt/V a/stenor", "serve", "50%$x\"`\\"}),
      "[Desktop Entry]\nType=Application\nName=io.quorb.vantle.stenor\n"
      "Exec=\"/opt/V a/stenor\" \"serve\" \"50%%\\\\$x\\\\\"\\\\`\\\\\\\\\"\n"
      "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_THROW(autostartEntryText("l", {"/a", "b\nc"}), foundation::PlatformError);
  EXPECT_THROW(autostartEntryText("l", {"/a"}, "/e\nExec=x"), foundation::PlatformError);
}

}  // namespace
}  // namespace service
