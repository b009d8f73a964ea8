/*
 * Checks which files the cleanup removes, that the transcribe-llama command runs it, and how a pid
 * is read from a socket name. The fixture makes real socket files in the private temporary folder
 * of a temporary home and gets a dead pid by running a short child to its end.
 */
#include "stenor/runtimes/abandoned_server_sockets.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "foundation/paths.h"
#include "foundation/unique_fd.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

class AbandonedServerSockets : public support::TempHomeTest {
 protected:
  fs::path folder() const { return foundation::paths::privateTemporaryDirectory(); }

  // A socket file as a server leaves it when it is killed.
  void leaveSocket(const std::string& name) {
    // bind() creates the file, and closing the descriptor on return does not remove it. What stays
    // is a socket file that nobody serves, just as after a kill.
    const foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder() / name).string();
    // The address starts zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  }
  // The pid of a process that has ended.
  static pid_t endedPid() {
    support::Child child({"/bin/true"});
    const pid_t pid = child.pid();
    // The child has to be waited for before its pid is used: until then it still exists as a
    // zombie, and kill(pid, 0) would find it.
    child.wait();
    return pid;
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder())) found.insert(entry.path().filename().string());
    return found;
  }
};

TEST_F(AbandonedServerSockets, OnlySocketsOfEndedRunsAreRemoved) {
  const std::string ended = std::to_string(endedPid());
  const std::string mine = std::to_string(::getpid());
  leaveSocket("vantle-speech-once-" + ended + ".sock");  // a killed transcribe-llama
  leaveSocket("vantle-cleanup-1.sock");                  // pid 1 is another program
  leaveSocket("vantle-speech-" + mine + ".sock");        // a run of this program at work
  leaveSocket("vantle-speech-x" + ended + ".sock");      // not a name we give
  support::writeText(folder() / ("vantle-speech-" + ended + ".sock"), "a file, not a socket");

  removeAbandonedServerSockets();
  // Two of the five are gone: the ended run's socket and the one for pid 1. The plain file has a
  // valid name but fails the socket check, and "x" before the digits stops the pid from parsing,
  // so that name has no owner.
  EXPECT_EQ(names(), (std::set<std::string>{"vantle-speech-" + ended + ".sock", "vantle-speech-" + mine + ".sock",
                                               "vantle-speech-x" + ended + ".sock"}));
}

TEST_F(AbandonedServerSockets, TranscribeLlamaRemovesThemAsItStarts) {
  const std::string left = "vantle-speech-once-" + std::to_string(endedPid()) + ".sock";
  leaveSocket(left);
  // Neither the clip nor the model folder is created, so the command fails with status 1. The
  // socket must still be gone, which means the cleanup does not depend on a successful
  // transcription.
  const auto run = support::runChild({(support::binaryDirectory() / "stenor").string(), "transcribe-llama", "--audio",
                                      (tempHome.root() / "clip.wav").string(), "--model-dir",
                                      (tempHome.root() / "none").string()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(fs::exists(folder() / left));
}

TEST(ServerSocketNames, CarryTheirOwnersPid) {
  // An owner of 0 stands for a refused name: no digits, an empty role, text after ".sock", another
  // prefix, a capital in the role, or pid 0 itself.
  struct Row {
    const char* name;
    pid_t owner;
  } rows[] = {
      {"vantle-speech-once-4242.sock", 4242}, {"vantle-cleanup-7.sock", 7}, {"vantle-speech-.sock", 0},
      {"vantle--42.sock", 0},                 {"vantle-speech-42.sock.lock", 0}, {"other-speech-42.sock", 0},
      {"vantle-Speech-42.sock", 0},           {"vantle-speech-0.sock", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(serverSocketOwner(row.name), row.owner) << row.name;
}

}  // namespace
}  // namespace stenor
