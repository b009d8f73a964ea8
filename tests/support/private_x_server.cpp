#include "support/private_x_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

extern "C" char** environ;

namespace support {

namespace {

// Servers that choose their own number (-displayfd, as the test run's own
// display and a user's session do) take the lowest free one; the tests'
// servers stay above them.
constexpr int kFirstNumber = 100, kLastNumber = 999;

// Binds an abstract socket name of the tests' own for display `number`: one
// process holds it at a time, and it goes with the process, however that
// ends. -1 when another process holds it.
int reserve(int number) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "vantle-test-display-" + std::to_string(number);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PrivateXServer::PrivateXServer(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
  for (int number = kFirstNumber; number <= kLastNumber; ++number) {
    reservation_ = reserve(number);
    if (reservation_ < 0) continue;
    const Start started = start(number);
    if (started != Start::taken) return;
    // A server outside the tests holds the number.
    ::close(reservation_);
    reservation_ = -1;
  }
  ADD_FAILURE() << "no display number from " << kFirstNumber << " to " << kLastNumber << " is free";
}

PrivateXServer::~PrivateXServer() {
  stop();
  releaseNumber();
  if (reservation_ >= 0) ::close(reservation_);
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
  ASSERT_NE(start(number_), Start::taken) << "Xvfb did not start again on " << name();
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

// Starts Xvfb on `number`: taken when it did not start there (the number is
// another server's).
PrivateXServer::Start PrivateXServer::start(int number) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return Start::failed;
  }
  std::vector<std::string> words{"/usr/bin/Xvfb", ":" + std::to_string(number)};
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
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start Xvfb";
    pid_ = -1;
    return Start::failed;
  }
  if (line.empty()) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return Start::taken;
  }
  number_ = std::stoi(line);
  return Start::started;
}

void addCookie(const std::string& file, const std::string& display, const std::string& secret) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  const auto run = runChild({"/usr/bin/xauth", "-q", "-f", file, "add", display, ".", secret});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
}

}  // namespace support
