#include <algorithm>

#include <unistd.h>

#include <gtest/gtest.h>

#include "stenor/shell/lifecycle_test_support.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using foundation::JSONValue;
using foundation::parseJSON;

class LaunchAgentCommands : public testing::LifecycleTest {
 protected:
  fs::path statusDir() const { return root() / "status"; }

  // A property list with the given ProgramArguments body and extra keys.
  static std::string plistWith(const std::string& label, const std::string& arguments,
                               const std::string& rest =
                                   "<key>RunAtLoad</key><true/>"
                                   "<key>KeepAlive</key><true/>"
                                   "<key>StandardOutPath</key><string>/o</string>"
                                   "<key>StandardErrorPath</key><string>/e</string>") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + label +
           "<key>ProgramArguments</key><array>" + arguments + "</array>" + rest + "</dict></plist>";
  }
  // Checks `unit` the way systemd would load it; skips the test where
  // systemd-analyze is not installed.
  void verifyWithSystemd(const fs::path& unit) {
    const fs::path runtime = root() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    if (!testing::verifyUnit(unit, runtime))
      GTEST_SKIP() << "systemd-analyze (Debian's systemd package) is not installed; the unit is not verified";
  }
  static std::string words(std::initializer_list<const char*> list) {
    std::string out;
    for (const char* word : list) out += std::string("<string>") + word + "</string>";
    return out;
  }
};

TEST_F(LaunchAgentCommands, PrintsThePropertyListExactlyWithEscapedValues) {
  const auto run =
      stenor({"launch-agent-plist", "--label", "a&b<c>\"d'&lt;", "--binary", "/opt/V&V/stenor",
              "--socket", "/run/agent.sock", "--status-dir", "/var/status/", "--store-db",
              "/var/db.sqlite3", "--stdout", "/log/o<", "--stderr", "/log/e'"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(run.standardOutput,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>a&amp;b&lt;c&gt;&quot;d&apos;&amp;lt;</string>\n"
            "  <key>AssociatedBundleIdentifiers</key>\n"
            "  <array><string>io.quorb.vantle.desktop</string></array>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "        <string>/opt/V&amp;V/stenor</string>\n"
            "        <string>serve</string>\n"
            "        <string>--socket</string>\n"
            "        <string>/run/agent.sock</string>\n"
            "        <string>--status-dir</string>\n"
            "        <string>/var/status</string>\n"
            "        <string>--store-db</string>\n"
            "        <string>/var/db.sqlite3</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  <key>KeepAlive</key>\n"
            "  <true/>\n"
            "  <key>StandardOutPath</key>\n"
            "  <string>/log/o&lt;</string>\n"
            "  <key>StandardErrorPath</key>\n"
            "  <string>/log/e&apos;</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST_F(LaunchAgentCommands, DefaultsComeFromTheEnvironmentAndTheProgramPath) {
  struct Row {
    std::optional<std::string> socketVariable;
    std::string expectedSocket;
  };
  const std::string standardSocket = (dataHome() / "Vantle/Stenor/run/agent.sock").string();
  for (const Row& row : {Row{std::nullopt, standardSocket}, Row{"", standardSocket},
                         Row{"/elsewhere/a.sock", "/elsewhere/a.sock"}}) {
    SCOPED_TRACE(row.expectedSocket);
    tempHome.setEnv("VANTLE_STENOR_SOCKET", row.socketVariable);
    const auto run = stenor({"launch-agent-plist"});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    const std::string& text = run.standardOutput;
    EXPECT_NE(text.find("<string>" + builtStenor().string() + "</string>"), std::string::npos);
    EXPECT_NE(text.find("<string>" + row.expectedSocket + "</string>"), std::string::npos) << text;
    for (const fs::path& path :
         {dataHome() / "Vantle/Stenor/status", dataHome() / "Vantle/vantle.sqlite3",
          root() / "state/Vantle/stenor.out.log", root() / "state/Vantle/stenor.err.log"})
      EXPECT_NE(text.find("<string>" + path.string() + "</string>"), std::string::npos) << path;
  }
}

TEST_F(LaunchAgentCommands, InstallWritesTheOutputValidatesItAndLeavesLaunchAgentsAlone) {
  const fs::path output = root() / "out" / "agent.plist";
  const std::vector<std::string> options{"--label",      "x.y",
                                         "--status-dir", statusDir().string(),
                                         "--store-db",   (root() / "db/v.sqlite3").string(),
                                         "--stdout",     (root() / "logs/o.log").string(),
                                         "--stderr",     (root() / "logs2/e.log").string()};
  std::vector<std::string> install{"install-launch-agent", "--output", output.string()};
  install.insert(install.end(), options.begin(), options.end());
  const auto run = stenor(install);
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;

  std::vector<std::string> print{"launch-agent-plist"};
  print.insert(print.end(), options.begin(), options.end());
  EXPECT_EQ(support::readText(output) + "\n", stenor(print).standardOutput);
  const JSONValue report = parseJSON(run.standardOutput);
  EXPECT_EQ(*report.member("ok")->asBool(), true);
  EXPECT_EQ(*report.member("label")->asString(), "x.y");
  EXPECT_NE(run.standardOutput.find("\"storeDB\" : \"\\/"), std::string::npos)
      << run.standardOutput;
  EXPECT_EQ(stages(statusDir()), std::vector<std::string>{"launch-agent-validated"});
  for (const char* folder : {"db", "logs", "logs2"})
    EXPECT_TRUE(fs::is_directory(root() / folder)) << folder;
  EXPECT_TRUE(fs::is_directory(statusDir()));
  EXPECT_TRUE(fs::is_regular_file(root() / "out" / "x.y.service"));
  EXPECT_NE(run.standardOutput.find("systemctl --user enable --now x.y.service"), std::string::npos)
      << run.standardOutput;
  EXPECT_FALSE(fs::exists(configHome() / "systemd"));
}

TEST_F(LaunchAgentCommands, InstallWritesAnOutputNamedAtTheFileSystemsLimit) {
  const fs::path folder = root() / "out";
  fs::create_directories(folder);
  const std::size_t limit = static_cast<std::size_t>(::pathconf(folder.c_str(), _PC_NAME_MAX));
  const fs::path output = folder / (std::string(limit - 6, 'p') + ".plist");
  const auto run = stenor({"install-launch-agent", "--output", output.string(), "--status-dir", statusDir().string()});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_NE(support::readText(output).find("<plist"), std::string::npos);
  // Only the definition and its unit: no temporary file is left beside them.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"io.quorb.vantle.stenor.service", output.filename().string()}));
}

TEST_F(LaunchAgentCommands, InstallWithoutOptionsUsesTheStandardPlacesAndEmitsNothing) {
  const auto run = stenor({"install-launch-agent"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const std::string text = support::readText(legacyPlist());
  EXPECT_NE(text.find("<string>" + (dataHome() / "Vantle/Stenor/status").string() + "</string>"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(dataHome() / "Vantle/Stenor/status"));
  // The folders it makes are the user's alone: the logs', the status and the store's.
  for (const fs::path& folder : {root() / "state" / "Vantle", dataHome() / "Vantle/Stenor/status",
                                 dataHome() / "Vantle/Stenor", dataHome() / "Vantle"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  }
  EXPECT_TRUE(stages(dataHome() / "Vantle/Stenor/status").empty());
  EXPECT_FALSE(fs::exists(dataHome() / "Vantle/Stenor/run"));  // the socket folder is not made
}

TEST_F(LaunchAgentCommands, InstallWritesTheUserUnitThatSystemdReads) {
  const auto run = stenor({"install-launch-agent"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const JSONValue report = parseJSON(run.standardOutput);
  EXPECT_EQ(*report.member("nextExternalStep")->asString(),
            "Install with systemctl --user enable --now io.quorb.vantle.stenor.service in a real user "
            "session and confirm the socket stays alive with Electron closed.");
  ASSERT_TRUE(fs::is_regular_file(unitFile()));
  const std::string unit = support::readText(unitFile());
  const std::string data = dataHome().string();
  const std::string logs = (root() / "state" / "Vantle").string();
  for (const std::string& line :
       {"ExecStart=\"" + builtStenor().string() + "\" \"serve\" \"--socket\" \"" + data +
            "/Vantle/Stenor/run/agent.sock\" \"--status-dir\" \"" + data +
            "/Vantle/Stenor/status\" \"--store-db\" \"" + data + "/Vantle/vantle.sqlite3\"",
        std::string("Restart=always"), "StandardOutput=append:" + logs + "/stenor.out.log",
        "StandardError=append:" + logs + "/stenor.err.log", std::string("UMask=0077"),
        std::string("PartOf=graphical-session.target"), std::string("After=graphical-session.target"),
        "EnvironmentFile=-" + (configHome() / "systemd/user/io.quorb.vantle.stenor.env").string(),
        std::string("WantedBy=graphical-session.target")}) {
    SCOPED_TRACE(line);
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << unit;
  }

  verifyWithSystemd(unitFile());
}

// install-launch-agent merges the shell's settings into the file as
// login-item register does, and its report says what it wrote and warns,
// as register does, of "export" lines systemd skips and of what the agent
// is left without.
TEST_F(LaunchAgentCommands, InstallMergesTheShellsSettingsAndReportsThem) {
  const fs::path settings = configHome() / "systemd/user/io.quorb.vantle.stenor.env";
  const std::string runtime = "VANTLE_STENOR_ASR_RUNTIME_ID=r\n";
  support::writeText(settings, "# mine\nVANTLE_STENOR_ASR_COMMAND=\"asr {audio} {output}\"\n"
                               "export VANTLE_STENOR_ASR_MODEL_ID=m\n" + runtime);
  const auto install = [&](const support::Environment& environment) {
    const auto run = support::runChild({builtStenor().string(), "install-launch-agent"}, environment);
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    return parseJSON(run.standardOutput);
  };
  const auto names = [](const JSONValue& report, const char* key) {
    std::vector<std::string> out;
    for (const auto& name : *report.member(key)->asArray()) out.push_back(*name.asString());
    return out;
  };
  JSONValue report = install({{"VANTLE_STENOR_CLEANUP_MODEL_ID", "c"}});
  EXPECT_EQ(support::readText(settings),
            "# mine\nVANTLE_STENOR_ASR_COMMAND=\"asr {audio} {output}\"\nexport VANTLE_STENOR_ASR_MODEL_ID=m\n" +
                runtime + "VANTLE_STENOR_CLEANUP_MODEL_ID=\"c\"\n");
  EXPECT_EQ(names(report, "settingsWritten"), std::vector<std::string>{"VANTLE_STENOR_CLEANUP_MODEL_ID"});
  EXPECT_EQ(*report.member("environmentFile")->asString(), settings.string());
  EXPECT_EQ(text(report, "warning"),
            settings.string() + " line 3: systemd ignores 'export' lines; write VANTLE_STENOR_ASR_MODEL_ID=value; "
                                "the agent will not dictate: VANTLE_STENOR_ASR_MODEL_ID is not set in " +
                settings.string());

  report = install({{"VANTLE_STENOR_ASR_MODEL_ID", "m"}});
  EXPECT_EQ(support::readText(settings), "# mine\nVANTLE_STENOR_ASR_COMMAND=\"asr {audio} {output}\"\n"
                                         "VANTLE_STENOR_ASR_MODEL_ID=\"m\"\n" +
                                             runtime + "VANTLE_STENOR_CLEANUP_MODEL_ID=\"c\"\n");
  EXPECT_EQ(report.member("warning"), nullptr);

  report = install({{"VANTLE_STENOR_ASR_COMMAND", ""}});
  EXPECT_EQ(support::readText(settings),
            "# mine\nVANTLE_STENOR_ASR_MODEL_ID=\"m\"\n" + runtime + "VANTLE_STENOR_CLEANUP_MODEL_ID=\"c\"\n");
  EXPECT_EQ(names(report, "settingsRemoved"), std::vector<std::string>{"VANTLE_STENOR_ASR_COMMAND"});
  EXPECT_EQ(*report.member("ok")->asBool(), true);
  EXPECT_EQ(text(report, "warning"),
            "the agent will not dictate: VANTLE_STENOR_ASR_COMMAND is not set in " + settings.string());

  // A file it cannot merge fails the install, which writes nothing.
  support::writeText(settings, "VANTLE_STENOR_ASR_COMMAND=\"asr {audio}\n");
  fs::remove(unitFile());
  const auto refused = support::runChild({builtStenor().string(), "install-launch-agent"},
                                         {{"VANTLE_STENOR_ASR_MODEL_ID", "m"}});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.standardOutput, "");
  EXPECT_NE(refused.standardError.find(settings.string() +
                                       " line 1: the value's quote is still open at the end of the file"),
            std::string::npos)
      << refused.standardError;
  EXPECT_EQ(support::readText(settings), "VANTLE_STENOR_ASR_COMMAND=\"asr {audio}\n");
  EXPECT_FALSE(fs::exists(unitFile()));
}

// The unit a login item registration wrote (alone, with no property list
// beside it) is replaced by the build's, which the report says; a second
// install replaces only its own, silently.
TEST_F(LaunchAgentCommands, InstallSaysWhenItReplacesTheUnitTheLoginItemWrote) {
  support::writeText(configHome() / "systemd/user/io.quorb.vantle.stenor.env",
                     "VANTLE_STENOR_ASR_COMMAND=\"asr {audio} {output}\"\nVANTLE_STENOR_ASR_MODEL_ID=m\n"
                     "VANTLE_STENOR_ASR_RUNTIME_ID=r\n");
  const fs::path app = installApp();
  const auto registered = stenor({"login-item", "register"}, app);
  ASSERT_EQ(registered.exitStatus, 0) << registered.standardOutput;
  ASSERT_NE(support::readText(unitFile()).find(app.string()), std::string::npos);
  struct Step {
    const char* name;
    bool replaced;
  };
  for (const Step& step : {Step{"over the login item's unit", true}, Step{"over its own", false}}) {
    SCOPED_TRACE(step.name);
    const auto run = stenor({"install-launch-agent"});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    const JSONValue report = parseJSON(run.standardOutput);
    if (step.replaced) {
      EXPECT_EQ(text(report, "replaced"), unitFile().string());
      EXPECT_EQ(text(report, "warning"),
                "replaced the unit login-item register wrote; register again to start the installed agent");
    } else {
      ASSERT_NE(report.member("replaced"), nullptr) << run.standardOutput;
      EXPECT_TRUE(report.member("replaced")->isNull()) << run.standardOutput;
      EXPECT_EQ(report.member("warning"), nullptr) << run.standardOutput;
    }
    EXPECT_NE(support::readText(unitFile()).find(builtStenor().string()), std::string::npos);
  }
}

// A "%" in a folder is a specifier to systemd unless doubled: "%20" makes
// it drop the line, "%h" would send the log to another folder.
TEST_F(LaunchAgentCommands, APercentSignInTheFoldersReachesSystemdUnchanged) {
  const fs::path config = root() / "config 100%20";
  tempHome.setEnv("XDG_CONFIG_HOME", config.string());
  const fs::path logs = root() / "logs %h %20";
  const auto run = stenor({"install-launch-agent", "--stdout", (logs / "o.log").string(), "--stderr",
                           (logs / "e.log").string()});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const fs::path unit = config / "systemd/user/io.quorb.vantle.stenor.service";
  const std::string text = support::readText(unit);
  const std::string doubled = (root() / "logs %%h %%20").string();
  for (const std::string& line :
       {"StandardOutput=append:" + doubled + "/o.log", "StandardError=append:" + doubled + "/e.log",
        "EnvironmentFile=-" + (root() / "config 100%%20/systemd/user/io.quorb.vantle.stenor.env").string()}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << text;
  }
  verifyWithSystemd(unit);
}

TEST_F(LaunchAgentCommands, InstallFailuresAreReportedAndWriteNothing) {
  support::writeText(root() / "plain", "a file");
  struct Row {
    std::vector<std::string> options;
  };
  for (const Row& row : {Row{{"--output", (root() / "plain/agent.plist").string()}},
                         Row{{"--output", (root() / "o.plist").string(), "--stdout",
                              (root() / "plain/logs/o.log").string()}}}) {
    SCOPED_TRACE(row.options[1]);
    std::vector<std::string> words{"install-launch-agent"};
    words.insert(words.end(), row.options.begin(), row.options.end());
    const auto run = stenor(words);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError.rfind("stenor failed: ", 0), 0u) << run.standardError;
    EXPECT_NE(run.standardError.find("Not a directory"), std::string::npos) << run.standardError;
    EXPECT_FALSE(fs::exists(root() / "o.plist"));
  }
  const auto lineEnd = stenor({"install-launch-agent", "--output", (root() / "o.plist").string(), "--label", "a\nb"});
  EXPECT_EQ(lineEnd.exitStatus, 1);
  EXPECT_EQ(lineEnd.standardOutput, "");
  EXPECT_FALSE(fs::exists(root() / "o.plist"));
}

TEST_F(LaunchAgentCommands, ValidationJudgesEachPartOfTheFile) {
  const std::string socket = (root() / "a.sock").string();
  const std::string db = (root() / "v.sqlite3").string();
  const std::string label = "<key>Label</key><string>io.quorb.vantle.stenor</string>";
  const std::string good = words({"/bin/stenor", "serve", "--socket", socket.c_str(),
                                  "--status-dir", "/s", "--store-db", db.c_str()});
  struct Row {
    const char* name;
    std::string plist;
    bool ok;
    bool hasSocket;
    bool binaryPresent;
    bool labelPresent;
  };
  const Row rows[] = {
      {"complete", plistWith(label, good), true, true, true, true},
      {"socket words swapped",
       plistWith(label, words({"/bin/stenor", "serve", socket.c_str(), "--socket", "--status-dir",
                               "/s", "--store-db", db.c_str()})),
       true, true, true, true},
      {"a number among the arguments", plistWith(label, good + "<integer>3</integer>"), false,
       false, false, true},
      {"another socket",
       plistWith(label, words({"/bin/stenor", "serve", "--socket", "/other.sock", "--status-dir",
                               "/s", "--store-db", db.c_str()})),
       false, false, true, true},
      {"no label", plistWith("", good), false, true, true, false},
      {"no logs", plistWith(label, good, "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>"),
       false, true, true, true},
      {"empty binary",
       plistWith(label, words({"", "serve", "--socket", socket.c_str(), "--status-dir", "/s",
                               "--store-db", db.c_str()})),
       false, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path plist = root() / "check.plist";
    support::writeText(plist, row.plist);
    fs::remove_all(statusDir());
    const auto run = stenor({"validate-launch-agent", "--plist", plist.string(), "--socket", socket,
                             "--store-db", db, "--status-dir", statusDir().string()});
    EXPECT_EQ(run.exitStatus, row.ok ? 0 : 1) << run.standardError;
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(*report.member("ok")->asBool(), row.ok);
    EXPECT_EQ(*report.member("hasSocket")->asBool(), row.hasSocket);
    EXPECT_EQ(report.member("binary")->isNull(), !row.binaryPresent);
    EXPECT_EQ(report.member("label")->isNull(), !row.labelPresent);
    EXPECT_EQ(*report.member("socket")->asString(), socket);
    EXPECT_EQ(stages(statusDir()),
              std::vector<std::string>{row.ok ? "launch-agent-validated" : "launch-agent-invalid"});
  }
}

TEST_F(LaunchAgentCommands, UnreadableFilesAndAMissingPlistFail) {
  support::writeText(root() / "array.plist", "<plist version=\"1.0\"><array/></plist>");
  support::writeText(root() / "broken.plist", "<plist version=\"1.0\"><dict><key>a</key></plist>");
  support::writeText(root() / "entity.plist",
                     "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaa\">]>"
                     "<plist version=\"1.0\"><string>&a;</string></plist>");
  struct Row {
    std::vector<std::string> words;
    std::string error;
  };
  const Row rows[] = {
      {{"validate-launch-agent"}, "stenor failed: missing required argument --plist\n"},
      {{"validate-launch-agent", "--plist", (root() / "array.plist").string()},
       "stenor failed: The file “array.plist” couldn’t be opened because it isn’t in the correct "
       "format.\n"},
      {{"validate-launch-agent", "--plist", (root() / "broken.plist").string()},
       "stenor failed: The data couldn't be read because it isn't in the correct format."},
      {{"validate-launch-agent", "--plist", (root() / "entity.plist").string()},
       "stenor failed: The data couldn't be read because it isn't in the correct format."},
      {{"validate-launch-agent", "--plist", (root() / "missing.plist").string()},
       "stenor failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words.back());
    const auto run = stenor(row.words);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError.rfind(row.error, 0), 0u) << run.standardError;
  }
}

TEST_F(LaunchAgentCommands, UninstallRemovesOnlyOutsideADryRun) {
  const fs::path plist = root() / "agents" / "io.quorb.vantle.stenor.plist";
  const fs::path unit = root() / "agents" / "io.quorb.vantle.stenor.service";
  support::writeText(plist, "anything");
  support::writeText(unit, "[Service]\n");
  struct Row {
    bool dryRun;
    bool existedBefore;
    bool removed;
    const char* stage;
  };
  for (const Row& row : {Row{true, true, false, "launch-agent-uninstall-dry-run"},
                         Row{false, true, true, "launch-agent-uninstall-prepared"},
                         Row{false, false, false, "launch-agent-uninstall-prepared"}}) {
    SCOPED_TRACE(row.stage);
    fs::remove_all(statusDir());
    std::vector<std::string> words{"uninstall-launch-agent", "--plist", plist.string(),
                                   "--status-dir", statusDir().string()};
    if (row.dryRun) words.push_back("--dry-run");
    const auto run = stenor(words);
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    const JSONValue report = parseJSON(run.standardOutput);
    EXPECT_EQ(*report.member("ok")->asBool(), true);
    EXPECT_EQ(*report.member("dryRun")->asBool(), row.dryRun);
    EXPECT_EQ(*report.member("plistExisted")->asBool(), row.existedBefore);
    EXPECT_EQ(*report.member("removed")->asBool(), row.removed);
    EXPECT_EQ(*report.member("plist")->asString(), plist.string());
    EXPECT_EQ(fs::exists(plist), row.dryRun);
    EXPECT_EQ(fs::exists(unit), row.dryRun);
    EXPECT_EQ(*report.member("nextExternalStep")->asString(),
              "Run systemctl --user disable --now io.quorb.vantle.stenor.service in a real user session "
              "before or during uninstall validation, then confirm the socket is gone and Electron falls "
              "back cleanly.");
    EXPECT_EQ(stages(statusDir()), std::vector<std::string>{row.stage});
  }
  const auto bare = stenor({"uninstall-launch-agent"});
  EXPECT_EQ(bare.exitStatus, 0);
  EXPECT_EQ(*parseJSON(bare.standardOutput).member("plist")->asString(), legacyPlist().string());
}

TEST_F(LaunchAgentCommands, AStatusEventThatCannotBeWrittenFailsBeforeTheReport) {
  support::writeText(root() / "plain", "a file");
  const std::string blocked = (root() / "plain" / "status").string();
  const fs::path plist = root() / "agent.plist";
  ASSERT_EQ(stenor({"install-launch-agent", "--output", plist.string()}).exitStatus, 0);
  const std::vector<std::string> rows[] = {
      {"validate-launch-agent", "--plist", plist.string(), "--status-dir", blocked},
      {"uninstall-launch-agent", "--plist", plist.string(), "--status-dir", blocked},
      {"uninstall-launch-agent", "--plist", plist.string(), "--status-dir", blocked, "--dry-run"},
      {"package-manifest", "--status-dir", blocked},
  };
  for (const auto& words : rows) {
    SCOPED_TRACE(words.front() + " " + words.back());
    const auto run = stenor(words);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError.rfind("stenor failed: ", 0), 0u) << run.standardError;
  }
}

TEST_F(LaunchAgentCommands, PackageManifestFindsTheShellBesideTheAgentFolder) {
  const fs::path agentFolder = root() / "src" / "apps" / "stenor";
  fs::create_directories(agentFolder);
  fs::create_directories(root() / "src" / "apps" / "ferrow" / "out");
  support::writeText(root() / "not-executable", "#!/bin/sh\n");
  const fs::path previous = fs::current_path();
  fs::current_path(agentFolder);
  const auto run = stenor({"package-manifest", "--status-dir", statusDir().string()});
  fs::current_path(root());
  const auto plain = stenor({"package-manifest", "--binary", (root() / "not-executable").string()});
  fs::current_path(previous);

  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  const JSONValue manifest = parseJSON(run.standardOutput);
  const JSONValue* shell = manifest.member("electronShell");
  EXPECT_EQ(*shell->member("appPath")->asString(), (root() / "src/apps/ferrow/out").string());
  EXPECT_EQ(*shell->member("appExists")->asBool(), true);
  EXPECT_EQ(*manifest.member("nativeAgent")->member("binaryExists")->asBool(), true);
  EXPECT_EQ(*manifest.member("readyForLocalPackagingPrep")->asBool(), true);
  EXPECT_EQ(manifest.member("bundleRequirements")->asArray()->size(), 9u);
  EXPECT_EQ(manifest.member("externalProofRequired")->asArray()->size(), 8u);
  EXPECT_EQ(*manifest.member("packageName")->asString(), "Vantle Mac beta bundle");
  EXPECT_EQ(stages(statusDir()), std::vector<std::string>{"package-manifest-prepared"});

  ASSERT_EQ(plain.exitStatus, 0) << plain.standardError;
  const JSONValue other = parseJSON(plain.standardOutput);
  EXPECT_EQ(*other.member("readyForLocalPackagingPrep")->asBool(), false);
  EXPECT_EQ(*other.member("electronShell")->member("appPath")->asString(),
            (root() / "apps/ferrow/out").string());
}

}  // namespace
}  // namespace stenor
