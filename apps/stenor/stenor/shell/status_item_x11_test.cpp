// The agent's status item as a panel sees it: on a private session bus with
// a stand-in StatusNotifierWatcher (there is no panel here), `stenor serve`
// registers its item, the menu it exports over com.canonical.dbusmenu is the
// agent's menu, and clicking its items reaches the agent; Quit ends the
// agent in order.
#include <signal.h>

#include <regex>

#include <gtest/gtest.h>

#include "stenor/service/agent_process_test_support.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

// A dbus-daemon of the test's own, stopped by its process id.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const support::ChildResult run =
        support::runChild({"/usr/bin/dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
    const auto newline = run.standardOutput.find('\n');
    address_ = run.standardOutput.substr(0, newline);
    pid_ = std::stoi(run.standardOutput.substr(newline + 1));
  }
  ~PrivateSessionBus() { ::kill(pid_, SIGTERM); }
  const std::string& address() const { return address_; }

  // gdbus on this bus; the output, or absent when the call failed. In a
  // UTF-8 locale whatever the test's is: in another, gdbus prints "…" as "?".
  std::optional<std::string> call(const std::string& dest, const std::string& path, const std::string& method,
                                  const std::vector<std::string>& arguments = {}) const {
    std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--address", address_, "--dest", dest,
                                     "--object-path", path, "--method", method, "--"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const support::ChildResult run = support::runChild(argv, {{"LC_ALL", "C.UTF-8"}});
    if (run.exitStatus != 0) return std::nullopt;
    return run.standardOutput;
  }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return "";
  return match[1];
}

TEST(StatusItemX11, RegistersExportsTheMenuAndItsItemsReachTheAgent) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) GTEST_SKIP() << "no display";
  support::TempHome home;
  PrivateSessionBus bus;
  support::Child watcher({(support::binaryDirectory() / "fakes" / "status-notifier-watcher").string()},
                         {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  const std::string watcherPath = "/StatusNotifierWatcher";
  const std::string properties = "org.freedesktop.DBus.Properties.Get";
  support::waitUntil([&] {
    return bus.call("org.kde.StatusNotifierWatcher", watcherPath, properties,
                    {"org.kde.StatusNotifierWatcher", "ProtocolVersion"})
        .has_value();
  });

  const fs::path status = home.root() / "status";
  const fs::path socket = home.root() / "run" / "agent.sock";
  testing::AgentProcess agent({"--socket", socket.string(), "--status-dir", status.string()},
                              {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                               {"DISPLAY", display},
                               {"VANTLE_STENOR_DISABLE_HOTKEY", "1"}});

  // The item registers with the watcher: "<sender>/org/ayatana/NotificationItem/...".
  std::string item;
  support::waitUntil([&] {
    const auto items = bus.call("org.kde.StatusNotifierWatcher", watcherPath, properties,
                                {"org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
    item = items ? firstMatch(*items, "'([^']+)'") : "";
    return !item.empty();
  });
  const std::string sender = item.substr(0, item.find('/'));
  const std::string itemPath = item.substr(item.find('/'));
  const auto menuProperty = bus.call(sender, itemPath, properties, {"org.kde.StatusNotifierItem", "Menu"});
  ASSERT_TRUE(menuProperty);
  const std::string menuPath = firstMatch(*menuProperty, "objectpath '([^']+)'");
  ASSERT_FALSE(menuPath.empty()) << *menuProperty;
  const auto title = bus.call(sender, itemPath, properties, {"org.kde.StatusNotifierItem", "Title"});
  ASSERT_TRUE(title);
  EXPECT_NE(title->find("Vantle"), std::string::npos);

  // The exported menu is the agent's, in its order.
  std::string layout;
  support::waitUntil([&] {
    const auto got = bus.call(sender, menuPath, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
    layout = got.value_or("");
    return layout.find("'Quit Vantle'") != std::string::npos;
  });
  std::size_t at = 0;
  for (const std::string label : {"'Choose Dictation Shortcut", "'Microphone'", "'Cleanup'", "'Recent'",
                                  "'No dictations yet'", "'Paste Last Dictation'", "'Placement'", "'Start Dictation'",
                                  "'Open Vantle'", "'Quit Vantle'"}) {
    const std::size_t found = layout.find(label, at);
    EXPECT_NE(found, std::string::npos) << label << " missing or out of order in " << layout;
    if (found != std::string::npos) at = found;
  }
  // The key equivalents go out as dbusmenu shortcuts, for panels that draw them.
  for (const auto& [label, key] : std::vector<std::pair<std::string, std::string>>{
           {"Open Vantle", "o"}, {"Settings…", "comma"}, {"Quit Vantle", "q"}}) {
    SCOPED_TRACE(label);
    const std::string exported = "'shortcut': <[['Control', '" + key + "']]>, 'label': <'" + label + "'>";
    EXPECT_NE(layout.find(exported), std::string::npos) << layout;
  }

  auto click = [&](const std::string& label) {
    // Items get new ids whenever the menu changes (a microphone comes or
    // goes): read the layout afresh until the click lands on a current id.
    // Quit may end the agent before its answer to the click goes out.
    support::waitUntil([&] {
      if (!agent.running()) return true;
      layout = bus.call(sender, menuPath, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"}).value_or("");
      const std::string id = firstMatch(layout, "\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
      return !id.empty() && bus.call(sender, menuPath, "com.canonical.dbusmenu.Event", {id, "clicked", "<int32 0>", "0"});
    });
  };
  // A placement picked in the panel's menu reaches the bar, which stores it.
  click("Notch");
  support::waitUntil([&] {
    std::error_code ignored;
    return fs::exists(status / "dictation-bar-placement.json", ignored) &&
           support::readText(status / "dictation-bar-placement.json").find("\"notch\"") != std::string::npos;
  });
  // The exported menu follows: the same item now carries the check mark.
  support::waitUntil([&] {
    layout = bus.call(sender, menuPath, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"}).value_or("");
    return std::regex_search(layout, std::regex("'toggle-state': <1>[^}]*'label': <'Notch'>"));
  });
  // Quit ends the agent through its shutdown: it exits by itself, its
  // socket is gone and no child of it is left.
  click("Quit Vantle");
  support::waitUntil([&] { return !agent.running(); });
  const support::ChildResult ended = agent.running() ? agent.stop(SIGKILL) : agent.wait();
  EXPECT_EQ(ended.exitStatus, 0) << ended.standardError;
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(testing::connectTo(socket), std::nullopt);
}

}  // namespace
}  // namespace stenor
