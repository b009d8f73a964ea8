/*
 * Runs the agent's login-item command as a child process in a temporary home with a fake
 * systemctl, and checks it from outside by exit status, JSON report, files left behind and the log
 * of tool calls. A test puts an application folder in place, sets the state word or a
 * FAKE_SYSTEMCTL_ variable, runs an action and reads the results back. Files, state and variables
 * outlive a run within a test, so the loops reset what a row must not inherit, and some rows build
 * on the one before. With a user service manager the login item is a systemd unit, without one it
 * is an autostart entry, and both routes share one settings file.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "stenor/shell/lifecycle_test_support.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using foundation::JSONValue;
using foundation::parseJSON;

// Adds the state word of the fake systemctl to the shared lifecycle fixture; the temporary
// folders, the installed application and the call log come from the base class.
class LoginItemCommand : public testing::LifecycleTest {
 protected:
  // Overwrites the whole file with one word and a line end, so the last call before a run decides
  // which unit state that run starts from, such as "enabled", "masked" or "static".
  void setState(const std::string& word) {
    support::writeText(root() / "systemctl.state", word + "\n");
  }
};

// Being the installed application takes both the identifier and the .app extension: one folder
// here has the wrong identifier, one the wrong extension, and the built program has no such folder
// around it. Three programs times four actions give twelve runs with the same refusal.
TEST_F(LoginItemCommand, ABuildOutsideTheInstalledApplicationTouchesNothing) {
  // A legacy file is put in place so that register and unregister would have something to delete
  // if the refusal came too late.
  support::writeText(legacyPlist(), "legacy");
  const fs::path wrongIdentifier = installApp("io.quorb.other", true, "Other.app");
  const fs::path wrongExtension = installApp("io.quorb.vantle.desktop", true, "Vantle.bundle");
  for (const fs::path& program : {builtStenor(), wrongIdentifier, wrongExtension}) {
    for (const char* action : {"status", "register", "unregister", "open-settings"}) {
      SCOPED_TRACE(program.string() + " " + action);
      const auto run = stenor({"login-item", action}, program);
      EXPECT_EQ(run.exitStatus, 1);
      const JSONValue report = parseJSON(run.standardOutput);
      EXPECT_EQ(*report.member("ok")->asBool(), false);
      EXPECT_EQ(text(report, "action"), action);
      EXPECT_EQ(text(report, "status"), "not-found");
      EXPECT_EQ(
          text(report, "message"),
          "Launch at login needs the installed Vantle.app; this agent is not running from it.");
      // The folder reported is the one two levels above the executable: for <folder>/bin/stenor it
      // is <folder>, even though that folder was refused.
      EXPECT_EQ(text(report, "bundlePath"), program.parent_path().parent_path().string());
      // The member is absent rather than filled with false values, since the action is refused
      // before it gets to the legacy agent.
      EXPECT_EQ(report.member("legacyLaunchAgent"), nullptr);
    }
  }
  // Checked after all twelve runs, as are the two empty call logs, so one run that acted would be
  // enough to fail here.
  EXPECT_TRUE(fs::exists(legacyPlist()));
  EXPECT_TRUE(toolCalls("launchctl").empty());
  EXPECT_TRUE(toolCalls("systemctl").empty());
}

TEST_F(LoginItemCommand, AMissingOrUnknownActionWordIsAParseError) {
  // One list lacks the action word and the other has a word that is not an action; both end in the
  // same message.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"login-item"}, std::vector<std::string>{"login-item", "enable"}}) {
    const auto run = stenor(words);
    EXPECT_EQ(run.exitStatus, 1);
    // A parse error comes before there is any report, so a caller that reads JSON from standard
    // output gets nothing and has to look at the exit status.
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError,
              "stenor failed: missing required argument login-item "
              "<status|register|unregister|open-settings>\n");
  }
}

// Pairs each action with the unit state it starts from. The reported status is the one after the
// action: register from "disabled" reports "enabled", unregister from "enabled" reports
// "not-registered".
TEST_F(LoginItemCommand, EachActionReportsTheStatusItLeaves) {
  const fs::path agent = installApp();
  struct Row {
    const char* action;
    // The word given to setState before the run, in systemctl's vocabulary; the status field below
    // holds the agent's own word for the outcome.
    const char* stateBefore;
    bool ok;
    const char* status;
    const char* message;
    std::vector<std::string> serviceCalls;  // systemctl verbs that change something
  };
  // The order matters, because the unit file is kept from row to row: the second register finds
  // the unit the first one wrote and so makes no enable call. A masked unit is not enabled either;
  // the report is still ok and asks for approval. A state the agent has no word for, here
  // "static", becomes "unknown" without failing the command.
  const Row rows[] = {
      {"status", "disabled", true, "not-registered", "Vantle does not start at login.", {}},
      {"status", "enabled", true, "enabled", "Vantle starts at login.", {}},
      {"status", "static", true, "unknown", "Login item is unknown.", {}},
      {"register", "disabled", true, "enabled", "Vantle starts at login.", {"enable"}},
      // Enabled with the unit the row before wrote: nothing to do.
      {"register", "enabled", true, "enabled", "Vantle starts at login.", {}},
      {"register",
       "masked",
       true,
       "requires-approval",
       "Allow Vantle in Settings → General → Login Items.",
       {}},
      {"unregister",
       "enabled",
       true,
       "not-registered",
       "Vantle does not start at login.",
       {"disable"}},
      {"unregister", "disabled", true, "not-registered", "Vantle does not start at login.", {}},
      {"open-settings", "enabled", true, "enabled", "Login item is enabled.", {}},
      {"open-settings", "disabled", true, "not-registered", "Login item is not-registered.", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.action) + " from " + row.stateBefore);
    setState(row.stateBefore);
    // The log grows with each run, so it is removed first to leave the calls of this row alone in
    // it.
    fs::remove(root() / "systemctl.log");
    const auto run = stenor({"login-item", row.action}, agent);
    EXPECT_EQ(run.exitStatus, row.ok ? 0 : 1) << run.standardError;
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(*report.member("ok")->asBool(), row.ok);
    EXPECT_EQ(text(report, "status"), row.status);
    EXPECT_EQ(text(report, "message"), row.message);
    EXPECT_EQ(text(report, "bundlePath"), appFolder().string());
    // The two actions that change something carry the legacy result even when no legacy agent was
    // found; status and open-settings leave the member out.
    const bool changes =
        std::string(row.action) == "register" || std::string(row.action) == "unregister";
    EXPECT_EQ(report.member("legacyLaunchAgent") != nullptr, changes);
    std::vector<std::string> verbs;
    for (const auto& call : toolCalls("systemctl")) {
      // Cuts the verb out after the seven characters of "--user ". In "--user enable --now ..."
      // the next space is at 13, so 13 - 7 = 6 characters give "enable". In "--user daemon-reload"
      // there is no further space, and the huge count that results makes substr run to the end of
      // the string.
      const std::string verb = call.substr(7, call.find(' ', 7) - 7);
      // Whole words are compared, so the "is-enabled" queries are not counted as changes.
      if (verb == "enable" || verb == "disable") verbs.push_back(verb);
    }
    EXPECT_EQ(verbs, row.serviceCalls);
  }
}

// Checks the unit's text and the exact order of the systemctl calls on a first registration, then
// that unregister deletes the unit again.
TEST_F(LoginItemCommand, RegisterWritesTheUserUnitFromTheApplicationsDefinition) {
  const fs::path agent = installApp();
  const auto run = stenor({"login-item", "register"}, agent);
  // The rest reads the unit file, which has no meaning if the registration failed, so the test
  // stops here in that case.
  ASSERT_EQ(run.exitStatus, 0) << run.standardOutput << run.standardError;
  const std::string unit = support::readText(unitFile());
  const std::string data = dataHome().string();
  // Each argument stands in its own double quotes, which keeps a path with a space in it one
  // argument when systemd splits the line.
  EXPECT_NE(unit.find("ExecStart=\"" + agent.string() + "\" \"serve\" \"--socket\" \"" + data +
                      "/Vantle/Stenor/run/agent.sock\""),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Restart=always\n"), std::string::npos);
  // The service manager makes no folders for the logs it opens.
  EXPECT_EQ(fs::status(root() / "state/Vantle").permissions(), fs::perms::owner_all);
  // With "append:" systemd adds to the log at each start, so the errors of an earlier run are
  // still there after a restart.
  EXPECT_NE(unit.find("StandardError=append:" + (root() / "state/Vantle/stenor.err.log").string()),
            std::string::npos);
  // The state is queried first, then daemon-reload makes systemd read the new unit, and enable
  // comes after that, since it would otherwise act on what systemd had loaded before. The last
  // is-enabled follows the change and shows the state that was left. A check that the manager is
  // running goes before each is-enabled query and before the reload.
  EXPECT_EQ(toolCalls("systemctl"),
            (std::vector<std::string>{"--user is-system-running",
                                      "--user is-enabled io.quorb.vantle.stenor.service",
                                      "--user is-system-running",
                                      "--user daemon-reload",
                                      "--user is-system-running",
                                      "--user is-enabled io.quorb.vantle.stenor.service",
                                      "--user enable --now io.quorb.vantle.stenor.service",
                                      "--user is-system-running",
                                      "--user is-enabled io.quorb.vantle.stenor.service"}));

  const auto off = stenor({"login-item", "unregister"}, agent);
  EXPECT_EQ(off.exitStatus, 0) << off.standardOutput;
  // Unregistering takes the unit file away as well as disabling the service.
  EXPECT_FALSE(fs::exists(unitFile()));
}

// The entry runs a start script beside the settings file, which status
// names too; unregistering takes both away.
TEST_F(LoginItemCommand, WithoutAUserServiceManagerTheLoginItemIsAnAutostartEntry) {
  const fs::path agent = installApp();
  // Stays set to the end of the test, so each run below finds no user service manager.
  tempHome.setEnv("FAKE_SYSTEMCTL_NO_BUS", "1");
  const fs::path entry = configHome() / "autostart" / "io.quorb.vantle.stenor.desktop";
  // The script lies in the systemd user folder although systemd has no part in this route.
  const fs::path script = configHome() / "systemd" / "user" / "io.quorb.vantle.stenor.start.sh";
  struct Step {
    const char* action;
    const char* status;
    // Whether the entry and its start script are there after the step; the two are expected to
    // come and go together.
    bool entryAfter;
  };
  // The steps share one home and run in order. The second register finds the entry already there
  // and has to leave the same result, and the last step returns to the state of the first.
  for (const Step& step :
       {Step{"status", "not-registered", false}, Step{"register", "enabled", true},
        Step{"register", "enabled", true}, Step{"status", "enabled", true},
        Step{"unregister", "not-registered", false}}) {
    SCOPED_TRACE(step.action);
    const auto run = stenor({"login-item", step.action}, agent);
    EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(text(report, "status"), step.status);
    EXPECT_EQ(fs::exists(entry), step.entryAfter);
    EXPECT_EQ(fs::exists(script), step.entryAfter);
    const JSONValue* route = report.member("route");
    // The report names a route while the login item is registered and leaves the member out
    // otherwise.
    EXPECT_EQ(route != nullptr, step.entryAfter) << run.standardOutput;
    // EXPECT does not end the test, so a missing route is caught here before it is dereferenced.
    if (!step.entryAfter || !route) continue;
    EXPECT_EQ(text(*route, "kind"), "autostart-entry");
    EXPECT_EQ(text(*route, "file"), entry.string());
    EXPECT_EQ(text(*route, "startScript"), script.string());
    // The line ends in the search text pin Exec to a whole line. The entry starts a shell with the
    // script's path, not the agent itself.
    EXPECT_NE(support::readText(entry).find("\nExec=/bin/sh \"" + script.string() + "\"\n"), std::string::npos);
    // The script quotes the agent and its arguments singly, and exec puts the agent in the shell's
    // place, so no shell stays behind as its parent.
    EXPECT_NE(support::readText(script).find("\nexec '" + agent.string() + "' 'serve' '--socket' "),
              std::string::npos)
        << support::readText(script);
    EXPECT_EQ(fs::status(script).permissions(), fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(unitFile()));
  // The log holds all five steps. "enable" is also part of "is-enabled", so this rules out the
  // state query as well as the change.
  for (const auto& call : toolCalls("systemctl")) EXPECT_EQ(call.find("enable"), std::string::npos) << call;

  // An entry the user hid counts as switched off.
  support::writeText(entry, "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
  EXPECT_EQ(text(parseJSON(stenor({"login-item", "status"}, agent).standardOutput), "status"),
            "not-registered");
}

// register names the route it took and the settings file that route
// reads, which holds the speech settings of the registering shell, is the
// user's alone, and stays when the shell sets none.
TEST_F(LoginItemCommand, RegisterNamesItsRouteAndKeepsTheSpeechSettingsForIt) {
  const fs::path agent = installApp();
  // Both routes use this one path beside the unit, so the settings outlive a change from one route
  // to the other.
  const fs::path settings = configHome() / "systemd" / "user" / "io.quorb.vantle.stenor.env";
  const fs::path entry = configHome() / "autostart" / "io.quorb.vantle.stenor.desktop";
  // Holds spaces, braces and a redirection sign, so the value comes back whole only if it is
  // written in quotes.
  const std::string command = "/usr/bin/pocketsphinx_continuous -infile {audio} > {output}";
  // One registration: whether a manager answers, what the shell sets, and the settings file before
  // and after it.
  struct Row {
    const char* name;
    bool withManager;
    support::Environment environment;  // of the registering shell
    const char* fileBefore;            // the settings file's text before, if any
    const char* kind;
    const char* fileAfter;             // nullptr: no file afterwards
  };
  // The rows cover both routes with and without settings. In the second one OLD=1 is in the file
  // and the shell sets the runtime id: the old line stays first and the new one follows it. In the
  // third the shell sets nothing, and the earlier file is kept as it was.
  const Row rows[] = {
      {"settings, a manager", true,
       {{"VANTLE_STENOR_ASR_COMMAND", command}, {"VANTLE_STENOR_ASR_MODEL_ID", "m"}}, nullptr, "user-unit",
       "VANTLE_STENOR_ASR_COMMAND=\"/usr/bin/pocketsphinx_continuous -infile {audio} > {output}\"\n"
       "VANTLE_STENOR_ASR_MODEL_ID=\"m\"\n"},
      {"settings, no manager", false, {{"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"}}, "OLD=1\n",
       "autostart-entry", "OLD=1\nVANTLE_STENOR_ASR_RUNTIME_ID=\"whisper.cpp\"\n"},
      {"no settings, an earlier file", true, {}, "VANTLE_STENOR_ASR_MODEL_ID=\"kept\"\n", "user-unit",
       "VANTLE_STENOR_ASR_MODEL_ID=\"kept\"\n"},
      {"no settings, no file", false, {}, nullptr, "autostart-entry", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setState("disabled");
    // The settings file and the entry are removed so that a row without fileBefore starts with no
    // file and no entry left by an earlier row.
    fs::remove(settings);
    fs::remove(entry);
    if (row.fileBefore) support::writeText(settings, row.fileBefore);
    // nullopt takes the variable out of the environment, which brings the manager back after a row
    // that ran without one.
    tempHome.setEnv("FAKE_SYSTEMCTL_NO_BUS", row.withManager ? std::nullopt : std::optional<std::string>("1"));
    std::vector<std::string> argv{agent.string(), "login-item", "register"};
    const auto run = support::runChild(argv, row.environment);
    ASSERT_EQ(run.exitStatus, 0) << run.standardOutput;
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(text(report, "message"), "Vantle starts at login.");
    const JSONValue* route = report.member("route");
    ASSERT_NE(route, nullptr) << run.standardOutput;
    EXPECT_EQ(text(*route, "kind"), row.kind);
    // The file named is the one that starts the agent, the unit or the entry; the settings file
    // has its own member.
    EXPECT_EQ(text(*route, "file"), (row.withManager ? unitFile() : entry).string());
    if (!row.fileAfter) {
      // Without a settings file the member is still there and holds JSON null, so a reader can
      // tell "no file" from a report that has no such member.
      EXPECT_TRUE(route->member("environmentFile")->isNull());
      EXPECT_FALSE(fs::exists(settings));
      continue;
    }
    EXPECT_EQ(text(*route, "environmentFile"), settings.string());
    std::string written = support::readText(settings);
    // A file the registration makes begins with a comment line, which is cut up to and including
    // its line end. A file that was there before has no such line in these rows and is compared
    // whole.
    if (written.rfind("#", 0) == 0) written.erase(0, written.find('\n') + 1);  // its heading
    EXPECT_EQ(written, row.fileAfter);
    // The mode is checked where the shell had settings, because the registration then wrote the
    // file; a file it merely kept was written by the test.
    if (!row.environment.empty()) {
      // Mode 0600, as a speech command or its settings may hold something private to the user.
      EXPECT_EQ(fs::status(settings).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    // The unit reads the settings itself, the entry through its start script.
    const std::string routeFile =
        support::readText(row.withManager ? unitFile() : fs::path(text(*route, "startScript")));
    EXPECT_NE(routeFile.find(settings.string()), std::string::npos) << routeFile;
  }
  // Back to the unit route, which the registrations below depend on.
  tempHome.setEnv("FAKE_SYSTEMCTL_NO_BUS", std::nullopt);

  // Already registered: the settings still reach the file, and the unit
  // stays as it is while it is the one the definition gives.
  setState("disabled");
  // Sets up a registered agent with the current unit; the run after it is the one under test.
  ASSERT_EQ(stenor({"login-item", "register"}, agent).exitStatus, 0);
  // Drops the enable call of the setup run, which would otherwise fail the check of the log below.
  fs::remove(root() / "systemctl.log");
  const auto again = support::runChild({agent.string(), "login-item", "register"},
                                       {{"VANTLE_STENOR_ASR_MODEL_ID", "again"}});
  EXPECT_EQ(again.exitStatus, 0) << again.standardOutput;
  EXPECT_NE(support::readText(settings).find("VANTLE_STENOR_ASR_MODEL_ID=\"again\"\n"), std::string::npos);
  EXPECT_EQ(text(*parseJSON(again.standardOutput).member("route"), "kind"), "user-unit");
  // The space at the end matters: "enable " matches "enable --now" but not "is-enabled ", which
  // the status query is free to log.
  for (const auto& call : toolCalls("systemctl")) EXPECT_EQ(call.find("enable "), std::string::npos) << call;
  // A unit an earlier build wrote, which reads no settings, is written again.
  support::writeText(unitFile(), "[Service]\nExecStart=\"" + agent.string() + "\" \"serve\"\n");
  ASSERT_EQ(stenor({"login-item", "register"}, agent).exitStatus, 0);
  // The "-" before the path tells systemd to start the service even when the settings file is not
  // there, as after a registration without settings.
  EXPECT_NE(support::readText(unitFile()).find("\nEnvironmentFile=-" + settings.string() + "\n"),
            std::string::npos);

  // A setting no environment file can carry fails the registration.
  setState("disabled");
  // The value is the letter a, a line end and the letter b. It is refused instead of being cut or
  // split over two lines.
  const auto broken = support::runChild({agent.string(), "login-item", "register"},
                                        {{"VANTLE_STENOR_ASR_COMMAND", "a\nb"}});
  EXPECT_EQ(broken.exitStatus, 1);
  const JSONValue report = parseJSON(broken.standardOutput);
  EXPECT_EQ(text(report, "message"),
            "The login item definition cannot be used: the value of VANTLE_STENOR_ASR_COMMAND holds a line end");
  // The failure leaves nothing registered, and the report then names no route.
  EXPECT_EQ(text(report, "status"), "not-registered");
  EXPECT_EQ(report.member("route"), nullptr);
}

// A registration from a shell that holds only some of the settings
// changes only their lines: what the file held otherwise (the speech
// command, hand edits, comments) stays, a setting made empty goes, and a
// value continued onto further lines or written as an "export" line is
// replaced whole by a plain line. The report names what it wrote and
// warns, still ok, for each "export" line systemd skips and for each of
// the speech command and its ids that neither the file, as systemd reads
// it, nor the selected model gives. A file whose last value does not end
// within it fails the registration and stays as it is; a file kept as a
// link stays one.
TEST_F(LoginItemCommand, RegisteringAgainMergesTheShellsSettingsIntoTheFile) {
  const fs::path agent = installApp();
  const fs::path settings = configHome() / "systemd" / "user" / "io.quorb.vantle.stenor.env";
  // Lies outside the configuration folder, as a settings file does when it is kept elsewhere and
  // linked into place.
  const fs::path linked = root() / "dotfiles" / "vantle.env";
  // Holds the selected model, the second source from which the speech command and its ids can come
  // besides the settings file.
  const fs::path preset = dataHome() / "Vantle" / "Stenor" / "status" / "runtime-preset.json";
  // Has a comment, a foreign variable, an "export" line and one variable set twice, so that a
  // merge has something to keep and something to collapse.
  const std::string handEdits =
      "# my own notes\n"
      "VANTLE_STENOR_ASR_COMMAND=\"/usr/bin/pocketsphinx_continuous -infile {audio} > {output}\"\n"
      "export VANTLE_STENOR_ASR_MODEL_ID='old'\n"
      "MY_OWN=1\n"
      "VANTLE_STENOR_CLEANUP_MODEL_ID=\"a\"\n"
      "VANTLE_STENOR_CLEANUP_MODEL_ID=\"a twice\"\n";
  const std::string ids = "VANTLE_STENOR_ASR_MODEL_ID=m\nVANTLE_STENOR_ASR_RUNTIME_ID=r\n";
  // Builds the warning for one variable that neither the file nor the selection gives.
  const auto missing = [&](const char* name) {
    return "the agent will not dictate: " + std::string(name) + " is not set in " + settings.string();
  };
  const auto exportLine = [&](int line, const char* name) {
    return settings.string() + " line " + std::to_string(line) + ": systemd ignores 'export' lines; write " + name +
           "=value";
  };
  // Puts "; " between the causes and none before the first, so {a, b} gives "a; b"; the order of
  // the causes is part of what is compared.
  const auto joined = [](std::initializer_list<std::string> causes) {
    std::string out;
    for (const std::string& cause : causes) out += (out.empty() ? "" : "; ") + cause;
    return out;
  };
  const std::string command = "VANTLE_STENOR_ASR_COMMAND", model = "VANTLE_STENOR_ASR_MODEL_ID",
                    runtime = "VANTLE_STENOR_ASR_RUNTIME_ID";
  const std::string noIds = joined({missing(model.c_str()), missing(runtime.c_str())});
  const std::string nothing = joined({missing(command.c_str()), missing(model.c_str()), missing(runtime.c_str())});
  // withCommand selects a model whose runtime supplies the command too; idsOnly gives the two ids
  // and leaves the command to the settings file.
  enum class Selected { none, withCommand, idsOnly };  // the runtime preset, if any
  enum class Kept { file, link };                      // how the settings file is there before
  // One merge: the file and the shell's settings before, the file's exact text after, and what the
  // report says about it.
  struct Row {
    const char* name;
    std::optional<std::string> fileBefore;
    support::Environment environment;  // of the registering shell
    Selected selected;
    // Compared when the row has a fileBefore; without one the file must not exist afterwards and
    // this text is not read.
    std::string fileAfter;
    std::vector<std::string> written, removed;
    // nullopt means that the report has no warning at all. Rows with an error end before this is
    // looked at.
    std::optional<std::string> warning;
    std::optional<std::string> error = std::nullopt;  // the registration fails with it, the file unchanged
    Kept kept = Kept::file;
  };
  const Row rows[] = {
      {"one setting replaced, one removed", handEdits,
       {{"VANTLE_STENOR_CLEANUP_MODEL_ID", "b"}, {model, ""}}, Selected::none,
       "# my own notes\n"
       "VANTLE_STENOR_ASR_COMMAND=\"/usr/bin/pocketsphinx_continuous -infile {audio} > {output}\"\n"
       "MY_OWN=1\n"
       "VANTLE_STENOR_CLEANUP_MODEL_ID=\"b\"\n",
       {"VANTLE_STENOR_CLEANUP_MODEL_ID"}, {model}, noIds},
      {"a new setting after the others", "MY_OWN=1", {{command, "asr {audio} {output}"}}, Selected::none,
       "MY_OWN=1\nVANTLE_STENOR_ASR_COMMAND=\"asr {audio} {output}\"\n", {command}, {}, noIds},
      {"the speech command removed, an export line kept", handEdits, {{command, ""}}, Selected::none,
       "# my own notes\nexport VANTLE_STENOR_ASR_MODEL_ID='old'\nMY_OWN=1\n"
       "VANTLE_STENOR_CLEANUP_MODEL_ID=\"a\"\nVANTLE_STENOR_CLEANUP_MODEL_ID=\"a twice\"\n",
       {}, {command}, joined({exportLine(2, model.c_str()), nothing})},
      {"export lines warn, each, and give nothing",
       "MY_OWN=1\nexport VANTLE_STENOR_ASR_COMMAND=\"asr {audio} {output}\"\n  export\tVANTLE_STENOR_ASR_MODEL_ID=m\n"
       "export VANTLE_STENOR_OTHER=1\nexport MY_EXPORT=1\nVANTLE_STENOR_ASR_RUNTIME_ID=r\n",
       {}, Selected::none,
       "MY_OWN=1\nexport VANTLE_STENOR_ASR_COMMAND=\"asr {audio} {output}\"\n  export\tVANTLE_STENOR_ASR_MODEL_ID=m\n"
       "export VANTLE_STENOR_OTHER=1\nexport MY_EXPORT=1\nVANTLE_STENOR_ASR_RUNTIME_ID=r\n",
       {}, {},
       joined({exportLine(2, command.c_str()), exportLine(3, model.c_str()), exportLine(4, "VANTLE_STENOR_OTHER"),
               missing(command.c_str()), missing(model.c_str())})},
      {"an export line of a variable set becomes a plain line in its place",
       "export VANTLE_STENOR_ASR_COMMAND=\"old {audio}\"\n" + ids, {{command, "asr {audio} {output}"}},
       Selected::none, "VANTLE_STENOR_ASR_COMMAND=\"asr {audio} {output}\"\n" + ids, {command}, {}, std::nullopt},
      {"continued values replaced whole",
       "VANTLE_STENOR_ASR_COMMAND=\"asr \\\n  {audio} {output}\"\nVANTLE_STENOR_ASR_MODEL_ID=m\\\n  ore\nMY_OWN=\\\n1\n"
       "VANTLE_STENOR_ASR_RUNTIME_ID='r\nr'\n",
       {{command, "new {audio} {output}"}, {model, "n"}, {runtime, ""}}, Selected::none,
       "VANTLE_STENOR_ASR_COMMAND=\"new {audio} {output}\"\nVANTLE_STENOR_ASR_MODEL_ID=\"n\"\nMY_OWN=\\\n1\n",
       {command, model}, {runtime}, missing(runtime.c_str())},
      {"ids set empty go and are warned of; one without a line is not removed",
       "VANTLE_STENOR_ASR_COMMAND=\"asr {audio} {output}\"\n" + ids,
       {{model, ""}, {runtime, ""}, {"VANTLE_STENOR_LLAMA_SERVER", ""}}, Selected::none,
       "VANTLE_STENOR_ASR_COMMAND=\"asr {audio} {output}\"\n", {}, {model, runtime}, noIds},
      {"no command, a selected model", "MY_OWN=1\n",
       {{"VANTLE_STENOR_AURELO_BINARY", (support::binaryDirectory() / "sonobench").string()}}, Selected::withCommand,
       "MY_OWN=1\nVANTLE_STENOR_AURELO_BINARY=\"" + (support::binaryDirectory() / "sonobench").string() + "\"\n",
       {"VANTLE_STENOR_AURELO_BINARY"}, {}, std::nullopt},
      {"the file's command, the selection's ids", "VANTLE_STENOR_ASR_COMMAND=\"asr {audio} {output}\"\n", {},
       Selected::idsOnly, "VANTLE_STENOR_ASR_COMMAND=\"asr {audio} {output}\"\n", {}, {}, std::nullopt},
      {"nothing set, no file", std::nullopt, {}, Selected::none, "", {}, {}, nothing},
      {"a quote open at the end", "MY_OWN=1\nVANTLE_STENOR_ASR_COMMAND=\"asr {audio}\n\n", {{model, "m"}},
       Selected::none, "MY_OWN=1\nVANTLE_STENOR_ASR_COMMAND=\"asr {audio}\n\n", {}, {}, std::nullopt,
       settings.string() + " line 2: the value's quote is still open at the end of the file"},
      {"a value continued past the end, nothing set", "# mine\nMY_OWN='a'\\\n", {}, Selected::none,
       "# mine\nMY_OWN='a'\\\n", {}, {}, std::nullopt,
       settings.string() + " line 2: the value continues past the end of the file"},
      {"a file kept as a link", "MY_OWN=1\n", {{model, "m"}}, Selected::none,
       "MY_OWN=1\nVANTLE_STENOR_ASR_MODEL_ID=\"m\"\n", {model}, {}, joined({missing(command.c_str()),
       missing(runtime.c_str())}), std::nullopt, Kept::link},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setState("disabled");
    // For a link this removes the link and leaves its target, which is why the folder of the
    // target is removed on its own next.
    fs::remove(settings);
    fs::remove_all(linked.parent_path());
    // A selection left by an earlier row would supply ids and silence warnings the next row
    // expects.
    fs::remove(preset);
    if (row.fileBefore && row.kept == Kept::file) support::writeText(settings, *row.fileBefore);
    if (row.fileBefore && row.kept == Kept::link) {
      support::writeText(linked, *row.fileBefore);
      // Starts the target at mode 0644, so that the 0600 found after the run must come from the
      // registration.
      fs::permissions(linked, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
      // A relative link is resolved from the folder it lies in: three steps up from systemd/user
      // lead past the configuration folder to root(). create_symlink makes no folders and fails if
      // the name is taken, so the removal above has to come first.
      fs::create_symlink("../../../dotfiles/vantle.env", settings);
    }
    // The artifact path is root(), which exists. It goes into the JSON text unescaped, so it must
    // hold no quote or backslash.
    if (row.selected == Selected::withCommand)
      support::writeText(preset, R"({"schemaVersion": 2, "selection": {"asrModelId": "m", "asrRuntimeId": "aurelo",)"
                                 R"( "asrArtifactPath": ")" + root().string() + "\"}}");
    if (row.selected == Selected::idsOnly)
      support::writeText(preset, R"({"schemaVersion": 2, "selection": {"asrModelId": "m", "asrRuntimeId": "r"}})");
    const auto run = support::runChild({agent.string(), "login-item", "register"}, row.environment);
    EXPECT_EQ(run.exitStatus, row.error ? 1 : 0) << run.standardOutput << run.standardError;
    ASSERT_FALSE(run.standardOutput.empty()) << run.standardError;  // a failed registration reports too
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(*report.member("ok")->asBool(), !row.error);
    EXPECT_EQ(text(report, "message"), row.error.value_or("Vantle starts at login."));
    // For a row with an error fileAfter repeats fileBefore, so this also checks that a failed
    // registration left the file alone.
    if (row.fileBefore) {
      EXPECT_EQ(support::readText(settings), row.fileAfter);
    } else {
      EXPECT_FALSE(fs::exists(settings));
    }
    // Replacing the file by a rename over its own name would turn the link into a plain file; the
    // new text and the tighter mode have to reach the target instead.
    if (row.kept == Kept::link) {
      EXPECT_TRUE(fs::is_symlink(settings));
      EXPECT_EQ(fs::status(linked).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    // A failed registration reports no route and no lists of settings, so the checks below do not
    // apply to it.
    if (row.error) {
      EXPECT_EQ(text(report, "status"), "not-registered");
      EXPECT_EQ(report.member("route"), nullptr);
      EXPECT_EQ(report.member("settingsWritten"), nullptr);
      continue;
    }
    // Returns the names in a list of the report. A missing member gives "<absent>" and not an
    // empty vector, so a row that expects {} passes only if the report really has an empty list.
    const auto names = [&](const char* key) {
      std::vector<std::string> out;
      const JSONValue* list = report.member(key);
      if (!list || !list->asArray()) return std::vector<std::string>{"<absent>"};
      for (const auto& name : *list->asArray()) out.push_back(*name.asString());
      return out;
    };
    EXPECT_EQ(names("settingsWritten"), row.written);
    EXPECT_EQ(names("settingsRemoved"), row.removed);
    EXPECT_EQ(text(report, "warning"), row.warning.value_or("<absent>"));
  }

  // A new file says in its heading how a registration changes it.
  fs::remove(settings);
  ASSERT_EQ(support::runChild({agent.string(), "login-item", "register"}, {{"VANTLE_STENOR_ASR_MODEL_ID", "m"}})
                .exitStatus,
            0);
  const std::string written = support::readText(settings);
  // The heading is a single line: after the first line end the setting is all there is.
  EXPECT_EQ(written.substr(written.find('\n') + 1), "VANTLE_STENOR_ASR_MODEL_ID=\"m\"\n");
  EXPECT_NE(written.find("removes the line of one it sets to the empty string"), std::string::npos) << written;
}

// The legacy service has the same unit name as the current one, so its removal must come before
// the new registration writes its unit.
TEST_F(LoginItemCommand, TheLegacyAgentIsDisabledAndDeletedWhateverSystemctlSays) {
  const fs::path agent = installApp();
  struct Row {
    const char* action;
    const char* knob;  // a variable of the fake systemctl set for the run, if any
    const char* value;
    // Whether the service counts as unloaded. This does not decide the outcome: the files go and
    // the command succeeds either way.
    bool bootedOut;
  };
  // A unit systemctl does not know counts as unloaded, since there is nothing left to stop. A
  // refused disable and a missing manager do not, yet "removed" is true in all four rows.
  const Row rows[] = {
      {"register", nullptr, nullptr, true},
      {"unregister", "FAKE_SYSTEMCTL_NO_UNIT", "1", true},
      {"register", "FAKE_SYSTEMCTL_REFUSE", "disable", false},
      {"unregister", "FAKE_SYSTEMCTL_NO_BUS", "1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.action) + " " + (row.knob ? row.knob : "plain"));
    setState("disabled");
    support::writeText(legacyPlist(), "legacy");
    // Stands for the legacy unit beside the legacy file; both are to be deleted together.
    support::writeText(unitFile(), "[Service]\nExecStart=/bin/true\n");
    if (row.knob) tempHome.setEnv(row.knob, std::string(row.value));
    fs::remove(root() / "systemctl.log");
    const auto run = stenor({"login-item", row.action}, agent);
    // Cleared right after the run, or the next row would run with this row's fault as well as its
    // own.
    if (row.knob) tempHome.setEnv(row.knob, std::nullopt);
    EXPECT_EQ(run.exitStatus, 0) << run.standardOutput;
    const JSONValue report = parseJSON(run.standardOutput);
    const JSONValue* legacy = report.member("legacyLaunchAgent");
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(*legacy->member("path")->asString(), legacyPlist().string());
    EXPECT_EQ(*legacy->member("found")->asBool(), true);
    EXPECT_EQ(*legacy->member("bootedOut")->asBool(), row.bootedOut);
    EXPECT_EQ(*legacy->member("removed")->asBool(), true);
    EXPECT_FALSE(fs::exists(legacyPlist()));
    // Checked for unregister alone, because register may have written a new unit under the same
    // name by now.
    if (std::string(row.action) == "unregister") {
      EXPECT_FALSE(fs::exists(unitFile()));
    }
    const std::vector<std::string> calls = toolCalls("systemctl");
    // The two calls are indexed below, so a shorter log has to end the test here.
    ASSERT_GE(calls.size(), 2u);
    // The legacy service is stopped while its unit is still known to systemd; the reload comes
    // next, so that systemd forgets the deleted unit before anything else is asked of it.
    EXPECT_EQ(calls[0], "--user disable --now io.quorb.vantle.stenor.service");
    EXPECT_EQ(calls[1], "--user daemon-reload");
  }
  EXPECT_TRUE(toolCalls("launchctl").empty());

  // The rows above deleted the legacy agent, so this run finds none: the result is still reported,
  // with each flag false, and no disable is sent.
  fs::remove(root() / "systemctl.log");
  const auto none = stenor({"login-item", "register"}, agent);
  const JSONValue report = parseJSON(none.standardOutput);
  const JSONValue* legacy = report.member("legacyLaunchAgent");
  ASSERT_NE(legacy, nullptr);
  for (const char* key : {"found", "bootedOut", "removed"})
    EXPECT_EQ(*legacy->member(key)->asBool(), false) << key;
  for (const auto& call : toolCalls("systemctl")) EXPECT_EQ(call.find("disable"), std::string::npos) << call;
}

// Three failures at different points: disabling, enabling, and deleting the legacy file before
// either. Each still gives a JSON report, with the status that holds after the failure and a
// message that carries the cause.
TEST_F(LoginItemCommand, FailuresBecomeReportsThatAreNotOk) {
  const fs::path agent = installApp();
  {
    SCOPED_TRACE("systemctl refuses to disable");
    setState("enabled");
    tempHome.setEnv("FAKE_SYSTEMCTL_REFUSE", "disable");
    const auto run = stenor({"login-item", "unregister"}, agent);
    tempHome.setEnv("FAKE_SYSTEMCTL_REFUSE", std::nullopt);
    EXPECT_EQ(run.exitStatus, 1);
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(*report.member("ok")->asBool(), false);
    EXPECT_EQ(text(report, "action"), "unregister");
    // The service is still enabled after the refusal, and the report says so instead of naming the
    // state that was asked for.
    EXPECT_EQ(text(report, "status"), "enabled");
    // The text after the colon is the reason systemctl gave, passed on to the user.
    EXPECT_EQ(text(report, "message"),
              "The login item could not be unregistered: Failed to disable unit: Access denied");
    // The legacy step was over before the disable failed, so its result is kept in the report.
    EXPECT_NE(report.member("legacyLaunchAgent"), nullptr);
  }
  {
    SCOPED_TRACE("systemctl refuses to enable");
    setState("disabled");
    tempHome.setEnv("FAKE_SYSTEMCTL_REFUSE", "enable");
    const auto run = stenor({"login-item", "register"}, agent);
    tempHome.setEnv("FAKE_SYSTEMCTL_REFUSE", std::nullopt);
    EXPECT_EQ(run.exitStatus, 1);
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(text(report, "status"), "not-registered");
    EXPECT_EQ(text(report, "message"),
              "The login item could not be registered: Failed to enable unit: Access denied");
    // The unit is written before enable is tried, so a refusal has to take it back; otherwise a
    // failed registration would leave a unit behind.
    EXPECT_FALSE(fs::exists(unitFile()));
    // A link the refused enable may have made goes before the unit does.
    const std::vector<std::string> calls = toolCalls("systemctl");
    // Looks for the whole command line, so neither an is-enabled query nor the later disable can
    // match it.
    const auto enable = std::find(calls.begin(), calls.end(), "--user enable --now io.quorb.vantle.stenor.service");
    ASSERT_NE(enable, calls.end());
    // The search starts at the enable call, so a disable logged earlier would not satisfy it. What
    // is looked for here has no "--now": it takes away links and stops nothing.
    EXPECT_NE(std::find(enable, calls.end(), "--user disable io.quorb.vantle.stenor.service"), calls.end());
  }
  {
    SCOPED_TRACE("the legacy file cannot be deleted");
    // Puts a folder with something in it where the file should be. A plain remove fails on a
    // folder that is not empty, and does so whatever rights the user running the test has.
    fs::create_directories(legacyPlist() / "keeps-it-from-going");
    fs::remove(root() / "systemctl.log");
    const auto run = stenor({"login-item", "register"}, agent);
    EXPECT_EQ(run.exitStatus, 1);
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(*report.member("ok")->asBool(), false);
    EXPECT_EQ(text(report, "status"), "not-registered");
    EXPECT_NE(text(report, "message").find(legacyPlist().string()), std::string::npos)
        << run.standardOutput;
    // The deletion failed before there was a result to report, unlike the refused disable above,
    // where the member is present.
    EXPECT_EQ(report.member("legacyLaunchAgent"), nullptr);
    // After the legacy unload there is no reload and no enable, just the two queries for the
    // status: the registration ends at the failed deletion.
    EXPECT_EQ(toolCalls("systemctl"),
              (std::vector<std::string>{"--user disable --now io.quorb.vantle.stenor.service",
                                        "--user is-system-running",
                                        "--user is-enabled io.quorb.vantle.stenor.service"}));
    fs::remove_all(legacyPlist());
  }
}

// Uses the build's real install step instead of installApp, so it fails if the installed layout or
// its definition no longer matches what the agent looks for.
TEST_F(LoginItemCommand, AnInstallToAPrefixIsTheInstalledApplication) {
  // The .app ending is needed: a prefix without it would not be taken for the application folder.
  const fs::path prefix = root() / "opt" / "Vantle.app";
  // Installs from the build folder as it stands, so the targets have to be built before this test
  // runs.
  const auto install = support::runChild({support::cmakeCommand().string(), "--install",
                                          support::buildDirectory().string(), "--prefix", prefix.string()});
  ASSERT_EQ(install.exitStatus, 0) << install.standardOutput << install.standardError;
  const fs::path agent = prefix / "bin" / "stenor";

  // Status is asked before register, to show that installing alone does not turn on launch at
  // login.
  const auto status = stenor({"login-item", "status"}, agent);
  EXPECT_EQ(status.exitStatus, 0) << status.standardOutput;
  const JSONValue report = parseJSON(status.standardOutput);
  EXPECT_EQ(text(report, "status"), "not-registered");
  EXPECT_EQ(text(report, "message"), "Vantle does not start at login.");
  EXPECT_EQ(text(report, "bundlePath"), prefix.string());

  const auto on = stenor({"login-item", "register"}, agent);
  EXPECT_EQ(on.exitStatus, 0) << on.standardOutput;
  EXPECT_EQ(text(parseJSON(on.standardOutput), "status"), "enabled");
  // The definition names the installed agent and this user's folders.
  EXPECT_NE(support::readText(unitFile())
                .find("ExecStart=\"" + agent.string() + "\" \"serve\" \"--socket\" \"" + dataHome().string()),
            std::string::npos)
      << support::readText(unitFile());
}

// The identifier and extension are right here, but the definition is left out of the folder. The
// status word is the same as for a program outside the application, so the message is what tells
// the two cases apart.
TEST_F(LoginItemCommand, AnApplicationWithoutItsDefinitionIsNotFound) {
  const fs::path agent = installApp("io.quorb.vantle.desktop", false);
  // register fails with the same status as status does, as it has no definition to make a unit
  // from.
  for (const char* action : {"status", "register"}) {
    SCOPED_TRACE(action);
    const auto run = stenor({"login-item", action}, agent);
    EXPECT_EQ(run.exitStatus, 1);
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(text(report, "status"), "not-found");
    EXPECT_EQ(*report.member("ok")->asBool(), false);
  }
  const JSONValue report = parseJSON(stenor({"login-item", "status"}, agent).standardOutput);
  EXPECT_EQ(text(report, "message"),
            "Vantle.app is missing its login item definition "
            "(Contents/Library/LaunchAgents/io.quorb.vantle.stenor.plist).");
}

}  // namespace
}  // namespace stenor
