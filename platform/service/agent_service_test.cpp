#include "service/agent_service.h"

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace service {
namespace {

namespace fs = std::filesystem;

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

// Exec holds no escape and no quote inside a quoted word, which dex
// refuses: the start script's path quoted where every launcher reads it
// alike, else its name run from its folder.
TEST(AutostartEntry, ExecRunsTheStartScriptWithoutEscapes) {
  struct Row {
    const char* script;
    const char* exec;  // the lines from Exec= on
  };
  const Row rows[] = {
      {"/home/a b/.config/l.start.sh", "Exec=\"/home/a b/.config/l.start.sh\"\n"},
      {"/home/it's (mine)/l.start.sh", "Exec=\"/home/it's (mine)/l.start.sh\"\n"},
      {"/home/100% a/l.start.sh", "Exec=/bin/sh ./l.start.sh\nPath=/home/100% a\n"},
      {"/home/$x \"y\" `z`/l.start.sh", "Exec=/bin/sh ./l.start.sh\nPath=/home/$x \"y\" `z`\n"},
      {"/home/a\\b/l.start.sh", "Exec=/bin/sh ./l.start.sh\nPath=/home/a\\\\b\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    EXPECT_EQ(autostartEntryText("io.quorb.vantle.stenor", row.script),
              std::string("[Desktop Entry]\nType=Application\nName=io.quorb.vantle.stenor\n") + row.exec +
                  "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
  }
  EXPECT_THROW(autostartEntryText("l", "/a\nExec=x"), foundation::PlatformError);
  EXPECT_THROW(autostartEntryText("l\nExec=x", "/a"), foundation::PlatformError);
}

// The POSIX shell runs the script: the settings file's variables reach the
// program, which gets its arguments as they are and runs in the home folder.
TEST(StartScript, RunsTheProgramWithTheFilesSettingsInTheHomeFolder) {
  support::TempHome home;
  const fs::path settings = home.root() / "it's a %d $x" / "l.env";
  const std::vector<std::string> arguments{"/bin/sh", "-c", "printf '%s|' \"$PWD\" \"$VANTLE_X\" \"$@\"", "zero",
                                           "it's", "a \"b\" $c %d \\e `f`"};
  const fs::path script = home.root() / "l.start.sh";
  support::writeText(script, startScriptText(arguments, settings.string()));
  const std::string expectedArguments = "it's|a \"b\" $c %d \\e `f`|";
  {
    SCOPED_TRACE("no settings file");
    const auto run = support::runChild({"/bin/sh", script.string()});
    EXPECT_EQ(run.standardOutput, home.home().string() + "||" + expectedArguments) << run.standardError;
  }
  support::writeText(settings, environmentFileText("h", {{"VANTLE_X", "from the \"file\" $HOME"}}));
  const auto run = support::runChild({"/bin/sh", script.string()});
  EXPECT_EQ(run.standardOutput, home.home().string() + "|from the \"file\" $HOME|" + expectedArguments)
      << run.standardError;
  EXPECT_EQ(run.standardError, "");
  EXPECT_THROW(startScriptText({"/a", "b\nc"}, ""), foundation::PlatformError);
  EXPECT_THROW(startScriptText({"/a"}, "/e\nrm x"), foundation::PlatformError);
  EXPECT_THROW(startScriptText({}, ""), foundation::PlatformError);
}

}  // namespace
}  // namespace service
