// Settings documents that are not files: the real `stenor serve` with its
// documents replaced by a FIFO nobody writes to or a link to /dev/zero. The
// agent reads neither (a FIFO would hold it, /dev/zero never ends), moves
// each aside as a damaged document, and its contract keeps answering.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/json.h"
#include "stenor/service/agent_process_test_support.h"

namespace stenor::testing {
namespace {

enum class Kind { fifo, endlessLink };

void makeUnreadable(const fs::path& file, Kind kind) {
  fs::create_directories(file.parent_path());
  if (kind == Kind::fifo) {
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
  } else {
    fs::create_symlink("/dev/zero", file);
  }
}

// The names in `folder` that begin with `name` + ".corrupt-".
std::vector<std::string> movedAside(const fs::path& folder, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string found = entry.path().filename().string();
    if (found.rfind(name + ".corrupt-", 0) == 0) out.push_back(found);
  }
  return out;
}

class UnreadableSettingsDocuments : public support::TempHomeTest {
 protected:
  UnreadableSettingsDocuments() { tempHome.setEnv("VANTLE_STENOR_DISABLE_UI", "1"); }

  fs::path statusDir() const { return tempHome.root() / "status"; }
  fs::path socket() const { return tempHome.root() / "run" / "agent.sock"; }

  // One request; an agent that does not answer within the guard gives an
  // empty answer instead of holding the test.
  foundation::JSONValue call(const std::string& method) {
    auto fd = connectTo(socket());
    if (!fd) return {};
    const timeval guard{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sendAll(fd->get(), "{\"id\":\"u\",\"method\":\"" + method + "\",\"version\":1}\n");
    const std::string line = readLine(fd->get());
    return line.empty() ? foundation::JSONValue() : foundation::parseJSON(line);
  }
};

TEST_F(UnreadableSettingsDocuments, AreMovedAsideAndTheContractKeepsAnswering) {
  const struct {
    fs::path file;
    Kind kind;
    const char* label;
  } rows[] = {
      {statusDir() / "dictation-preferences.json", Kind::fifo, "Dictation preferences"},
      {statusDir() / "audio-input.json", Kind::endlessLink, "Microphone choice"},
      {statusDir() / "tray-preset.json", Kind::endlessLink, "Floating bar style"},
      {statusDir() / "runtime-preset.json", Kind::fifo, "Speech model selection"},
      {statusDir() / "hud-appearance.json", Kind::fifo, "Dictation bar appearance"},
      {statusDir() / "hud-assets" / "assets.json", Kind::endlessLink, "Dictation bar images"},
  };
  for (const auto& row : rows) makeUnreadable(row.file, row.kind);

  AgentProcess agent({"--socket", socket().string(), "--status-dir", statusDir().string(), "--store-db",
                      (tempHome.root() / "store" / "vantle.sqlite3").string()});
  support::waitUntil([&] { return stageCount(statusDir(), "contract-server-listening") > 0; });
  for (const char* method :
       {"getNativeAgentStatus", "readDictation", "listAudioInputDevices", "getTrayPreset", "readHUDAppearance"}) {
    SCOPED_TRACE(method);
    const auto answer = call(method);
    ASSERT_TRUE(answer.member("ok"));
    EXPECT_EQ(*answer.member("ok")->asBool(), true);
  }
  const auto status = call("getNativeAgentStatus");
  const auto* notices = status.member("result") ? status.member("result")->member("stateNotices") : nullptr;
  ASSERT_TRUE(notices && notices->asArray());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file.string());
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(row.file, ec))) << "still in place";
    const auto aside = movedAside(row.file.parent_path(), row.file.filename().string());
    ASSERT_EQ(aside.size(), 1u);
    const std::string notice = std::string(row.label) + " could not be read because it was damaged. Vantle started " +
                               "fresh and kept the original as " + aside[0] + " in " +
                               row.file.parent_path().string() + ".";
    bool noticed = false;
    for (const auto& text : *notices->asArray()) noticed = noticed || *text.asString() == notice;
    EXPECT_TRUE(noticed) << notice;
  }
  EXPECT_EQ(agent.stop(SIGTERM).signal, SIGTERM);
}

// An entry named like an event file of an older layout that is a FIFO or a
// link to /dev/zero is left alone by the first status event's clean-up: the
// agent reaches its socket and answers.
TEST_F(UnreadableSettingsDocuments, AStatusFolderEntryThatIsNotAFileHoldsNothing) {
  const fs::path planted = statusDir() / "1798000000000-ABCDEF12.json";
  for (const Kind kind : {Kind::fifo, Kind::endlessLink}) {
    SCOPED_TRACE(kind == Kind::fifo ? "a FIFO" : "a link to /dev/zero");
    fs::remove_all(statusDir());
    makeUnreadable(planted, kind);
    AgentProcess agent({"--socket", socket().string(), "--status-dir", statusDir().string(), "--store-db",
                        (tempHome.root() / "store" / "vantle.sqlite3").string()});
    support::waitUntil([&] { return stageCount(statusDir(), "contract-server-listening") > 0; });
    if (HasFatalFailure()) return;
    const auto answer = call("getNativeAgentStatus");
    ASSERT_TRUE(answer.member("ok"));
    EXPECT_EQ(*answer.member("ok")->asBool(), true);
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << "the planted entry was removed";
    EXPECT_EQ(agent.stop(SIGTERM).signal, SIGTERM);
  }
}

}  // namespace
}  // namespace stenor::testing
