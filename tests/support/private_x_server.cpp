#include "support/private_x_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

extern "C" char** environ;

namespace support {

PrivateXServer::PrivateXServer(std::vector<std::string> arguments) : arguments_(std::move(arguments)) { start(-1); }

PrivateXServer::~PrivateXServer() {
  stop();
  releaseNumber();
}

void PrivateXServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  holdNumber();
}

void PrivateXServer::restart() {
  stop();
  releaseNumber();
  start(number_);
}

void PrivateXServer::restart(std::vector<std::string> arguments) {
  stop();
  arguments_ = std::move(arguments);
  restart();
}

// An X server listens on the abstract socket "/tmp/.X11-unix/X<N>" as well
// as on the file of that name, and one that cannot bind it takes another
// number. Bound without listening, it keeps the number out of other servers'
// reach while a client connecting to it is refused, as with no server.
void PrivateXServer::holdNumber() {
  if (number_ < 0 || hold_ >= 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(number_);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  hold_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (hold_ >= 0 && ::bind(hold_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(hold_);
    hold_ = -1;
  }
}

void PrivateXServer::releaseNumber() {
  if (hold_ < 0) return;
  ::close(hold_);
  hold_ = -1;
}

void PrivateXServer::start(int number) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  std::vector<std::string> words{"/usr/bin/Xvfb"};
  if (number >= 0) words.push_back(":" + std::to_string(number));
  for (const char* word : {"-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"})
    words.push_back(word);
  words.insert(words.end(), arguments_.begin(), arguments_.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  std::string line;
  char c;
  while (spawned == 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(ready[0]);
  ASSERT_EQ(spawned, 0) << "cannot start Xvfb";
  ASSERT_FALSE(line.empty()) << "Xvfb did not start";
  number_ = std::stoi(line);
}

void addCookie(const std::string& file, const std::string& display, const std::string& secret) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  const auto run = runChild({"/usr/bin/xauth", "-q", "-f", file, "add", display, ".", secret});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
}

}  // namespace support
