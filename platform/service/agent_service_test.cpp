/*
 * Checks the texts that registration writes, without an AgentService object or a call to
 * systemctl. The unit, environment file and autostart entry are compared as strings, with inputs
 * full of the characters that systemd, the shell or a launcher treats specially. Two tests go
 * further and hand the result to its real reader: systemd's generator and verifier for the entry,
 * /bin/sh for the start script. Those two work on files below a temporary home, and the generator
 * test skips itself where its tools are absent.
 */
#include "service/agent_service.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// The whole unit is compared, so a directive added, dropped or reordered in userUnitText fails
// here. The empty error path and the defaulted environment file must leave no line at all.
TEST(UserUnit, ProgramArgumentsArriveUnchanged) {
  // The last argument is /r/100%$HOME"\x once C++ has read it. unitWord doubles "%" and "$" and
  // puts a backslash before the quote and the backslash, giving /r/100%%$$HOME\"\\x.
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
  // Unlike in ExecStart, "$" stays single in Environment=, where systemd does not expand it; a
  // doubled one would reach the agent as two characters.
  EXPECT_NE(userUnitText("a%b$c\"d", {"/a"}, true, "", "").find("Environment=\"XPC_SERVICE_NAME=a%%b$c\\\"d\"\n"),
            std::string::npos);
}

// Paths that systemd reads whole keep a "%" (a specifier) only doubled.
TEST(UserUnit, PathsWithAPercentSignArriveUnchanged) {
  const std::string text = userUnitText("l", {"/a"}, true, "/h/50%/o.log", "/h/%h/e.log", "/h/%20/l.env");
  // Each line is searched with a line end on both sides, so it must match from its first character
  // to its last; stray quotes around a path would fail.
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
  // The first two rows name no program. In the others a line end would close the directive early:
  // "/log\nUser=root" would add User=root as a setting of its own.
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
  // The first four rows break the name rule (letters, digits and "_", no leading digit, not
  // empty), the last two the value rule. A lone "\r" counts as a line end too.
  for (const Row& row : {Row{"A\nB", "v"}, Row{"1A", "v"}, Row{"A-B", "v"}, Row{"", "v"},
                         Row{"A", "x\nB=y"}, Row{"A", "x\ry"}}) {
    SCOPED_TRACE(row.name + "=" + row.value);
    EXPECT_THROW(environmentFileText("h", {{row.name, row.value}}), foundation::PlatformError);
  }
  // With no variables given, only the check on the heading can throw: its second line would
  // otherwise leave the "#" comment and become an assignment.
  EXPECT_THROW(environmentFileText("h\nA=b", {}), foundation::PlatformError);
}

// Exec holds no escape and no quote inside a quoted word, which dex
// refuses: the shell runs the start script's path quoted where every
// launcher reads it alike, else its name from its folder.
TEST(AutostartEntry, ExecRunsTheStartScriptWithoutEscapes) {
  struct Row {
    const char* script;
    const char* exec;  // the lines from Exec= on
  };
  const Row rows[] = {
      {"/home/a b/.config/l.start.sh", "Exec=/bin/sh \"/home/a b/.config/l.start.sh\"\n"},
      {"/home/it's (mine)/l.start.sh", "Exec=/bin/sh \"/home/it's (mine)/l.start.sh\"\n"},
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

// systemd's autostart generator, which a desktop session run by a user
// manager starts the entries with, makes a unit of the entry that the
// manager loads: Exec's program is the shell, whose name systemd accepts,
// while a script's path holding a quote it refuses.
TEST(AutostartEntry, SystemdsGeneratorMakesAUnitTheManagerLoads) {
  const fs::path generator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
  const fs::path analyze = "/usr/bin/systemd-analyze";
  if (::access(generator.c_str(), X_OK) != 0 || ::access(analyze.c_str(), X_OK) != 0)
    GTEST_SKIP() << "systemd's autostart generator or systemd-analyze is not installed";
  support::TempHome home;
  // The getenv result goes straight into a path, so XDG_RUNTIME_DIR has to be set by now; a null
  // pointer there is undefined behaviour.
  fs::create_directories(std::getenv("XDG_RUNTIME_DIR"));
  for (const char* folder : {"a home", "zoë's home"}) {
    SCOPED_TRACE(folder);
    const fs::path script = home.root() / folder / "l.start.sh";
    support::writeText(script, startScriptText({"/bin/true"}, ""));
    fs::permissions(script, fs::perms::owner_all);  // as registering writes it
    const fs::path autostart = fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart";
    // Entries and units from the previous folder are cleared, so the unit checked below can only
    // come from this round.
    fs::remove_all(autostart);
    support::writeText(autostart / "l.desktop", autostartEntryText("l", script));
    const fs::path units = home.root() / "units";
    fs::remove_all(units);
    fs::create_directories(units);
    // The generator takes three output folders (normal, early and late); passing the same one
    // three times puts the unit there whichever it picks.
    const auto generated = support::runChild({generator.string(), units.string(), units.string(), units.string()});
    ASSERT_EQ(generated.exitStatus, 0) << generated.standardError;
    const fs::path unit = units / "app-l@autostart.service";
    ASSERT_TRUE(fs::exists(unit)) << generated.standardError;
    const auto verified = support::runChild({analyze.string(), "--user", "verify", "--man=no", unit.string()});
    EXPECT_EQ(verified.exitStatus, 0) << verified.standardError << support::readText(unit);
  }
}

// The POSIX shell runs the script: the settings file's variables reach the
// program, which gets its arguments as they are and runs in the home folder.
TEST(StartScript, RunsTheProgramWithTheFilesSettingsInTheHomeFolder) {
  support::TempHome home;
  // Only the path is built here. The file is written after the first run, so that one script is
  // tried both without and with its settings.
  const fs::path settings = home.root() / "it's a %d $x" / "l.env";
  // After -c and its command, the shell takes "zero" as $0, so it is missing from "$@" and from
  // the output. printf repeats its format for each argument, which ends every field with "|".
  const std::vector<std::string> arguments{"/bin/sh", "-c", "printf '%s|' \"$PWD\" \"$VANTLE_X\" \"$@\"", "zero",
                                           "it's", "a \"b\" $c %d \\e `f`"};
  const fs::path script = home.root() / "l.start.sh";
  support::writeText(script, startScriptText(arguments, settings.string()));
  const std::string expectedArguments = "it's|a \"b\" $c %d \\e `f`|";
  {
    SCOPED_TRACE("no settings file");
    const auto run = support::runChild({"/bin/sh", script.string()});
    // VANTLE_X is unset in this run, which gives the empty field between the two bars.
    EXPECT_EQ(run.standardOutput, home.home().string() + "||" + expectedArguments) << run.standardError;
  }
  support::writeText(settings, environmentFileText("h", {{"VANTLE_X", "from the \"file\" $HOME"}}));
  const auto run = support::runChild({"/bin/sh", script.string()});
  // The variable is expanded by the program, a new shell started through exec, so it arrives only
  // because the script exports what it reads (set -a). $HOME stays literal since environmentValue
  // escaped its "$".
  EXPECT_EQ(run.standardOutput, home.home().string() + "|from the \"file\" $HOME|" + expectedArguments)
      << run.standardError;
  // A settings line that the shell could not parse or took for a command would leave a message
  // here.
  EXPECT_EQ(run.standardError, "");
  EXPECT_THROW(startScriptText({"/a", "b\nc"}, ""), foundation::PlatformError);
  EXPECT_THROW(startScriptText({"/a"}, "/e\nrm x"), foundation::PlatformError);
  EXPECT_THROW(startScriptText({}, ""), foundation::PlatformError);
}

}  // namespace
}  // namespace service
