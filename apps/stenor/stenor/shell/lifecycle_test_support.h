#pragma once
// Shared set-up of the install-lifecycle command tests: the built stenor run
// as a child in a temporary home, with the outside tools replaced by the
// recording stand-ins of tests/fakes, and an installed desktop application
// folder made on request.

#include <unistd.h>

#include <cctype>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace stenor::testing {

namespace fs = std::filesystem;

// Checks `unit` the way systemd would load it, with `runtime` as the user's
// runtime folder: nothing to say, nothing wrong. False, with nothing
// checked, where systemd-analyze (Debian's systemd package) is not installed.
inline bool verifyUnit(const fs::path& unit, const fs::path& runtime) {
  const fs::path verifier = "/usr/bin/systemd-analyze";
  if (::access(verifier.c_str(), X_OK) != 0) return false;
  const auto verify = support::runChild({verifier.string(), "verify", "--user", unit.string()},
                                        {{"XDG_RUNTIME_DIR", runtime.string()}});
  EXPECT_EQ(verify.exitStatus, 0) << verify.standardError;
  EXPECT_EQ(verify.standardError, "");
  return true;
}

class LifecycleTest : public support::TempHomeTest {
 protected:
  LifecycleTest() {
    for (const char* tool : {"launchctl", "defaults", "tccutil", "systemctl"}) {
      std::string upper;
      for (const char* c = tool; *c; ++c) upper.push_back(static_cast<char>(std::toupper(*c)));
      tempHome.setEnv("VANTLE_TOOL_" + upper,
                      (support::sourceDirectory() / "tests" / "fakes" / tool / tool).string());
      tempHome.setEnv("FAKE_" + upper + "_LOG", (root() / (std::string(tool) + ".log")).string());
    }
    tempHome.setEnv("FAKE_SYSTEMCTL_STATE", (root() / "systemctl.state").string());
  }

  fs::path root() const { return tempHome.root(); }
  fs::path home() const { return tempHome.home(); }
  fs::path dataHome() const { return root() / "data"; }
  fs::path configHome() const { return root() / "config"; }
  fs::path builtStenor() const { return support::binaryDirectory() / "stenor"; }
  fs::path legacyPlist() const {
    return configHome() / "systemd" / "user" / "io.quorb.vantle.stenor.plist";
  }
  // The agent's user unit: the login item's, and the one beside the legacy file.
  fs::path unitFile() const {
    return configHome() / "systemd" / "user" / "io.quorb.vantle.stenor.service";
  }

  // A text member of a report, or "<absent>".
  static std::string text(const foundation::JSONValue& report, const char* key) {
    const foundation::JSONValue* value = report.member(key);
    return value && value->asString() ? *value->asString() : "<absent>";
  }

  // Runs `program` (the built stenor unless given) with `words` after it.
  support::ChildResult stenor(std::vector<std::string> words, const fs::path& program = {}) {
    words.insert(words.begin(), (program.empty() ? builtStenor() : program).string());
    return support::runChild(words);
  }

  // The lines a fake tool logged, one per call.
  std::vector<std::string> toolCalls(const std::string& tool) const {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!fs::exists(root() / (tool + ".log"), ec)) return lines;
    const std::string text = support::readText(root() / (tool + ".log"));
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos;
         begin = end + 1)
      lines.push_back(text.substr(begin, end - begin));
    return lines;
  }

  // The stages of the status events in `statusDir`, in order.
  std::vector<std::string> stages(const fs::path& statusDir) const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(statusDir / "events.jsonl", ec)) return out;
    const std::string log = support::readText(statusDir / "events.jsonl");
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1)
      out.push_back(
          *foundation::parseJSON(log.substr(begin, end - begin)).member("stage")->asString());
    return out;
  }

  // An installed desktop application folder whose bin/stenor is the built
  // agent (a hard link, else a copy), with its Info.plist and, unless
  // `withDefinition` is false, its login item definition. Returns the agent.
  fs::path installApp(const std::string& identifier = "io.quorb.vantle.desktop",
                      bool withDefinition = true, const std::string& folder = "Vantle.app") {
    const fs::path app = root() / "Applications" / folder;
    fs::create_directories(app / "bin");
    const fs::path agent = app / "bin" / "stenor";
    std::error_code ec;
    fs::create_hard_link(builtStenor(), agent, ec);
    if (ec) fs::copy_file(builtStenor(), agent);
    support::writeText(app / "Contents" / "Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                       "<dict><key>CFBundleIdentifier</key><string>" +
                           identifier + "</string></dict>\n</plist>\n");
    if (withDefinition) {
      const auto plist = stenor({"launch-agent-plist", "--binary", agent.string()});
      support::writeText(
          app / "Contents" / "Library" / "LaunchAgents" / "io.quorb.vantle.stenor.plist",
          plist.standardOutput);
    }
    return agent;
  }
  fs::path appFolder() const { return root() / "Applications" / "Vantle.app"; }
};

}  // namespace stenor::testing
