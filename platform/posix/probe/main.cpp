// posix_reaper_probe: a parent whose one child is recorded with the reaper.
//   posix_reaper_probe parent   starts "posix_reaper_probe child", records
//                               it, prints the child's pid and a line feed,
//                               then exits normally when its input closes
//   posix_reaper_probe idle     ignores SIGHUP, records nothing, prints 0 and
//                               exits normally when its input closes
//   posix_reaper_probe orphan dies|outlives
//                               starts "posix_reaper_probe child" from a
//                               thread that ends at once, the child dying
//                               with the probe or not, prints its pid and a
//                               line feed, then waits until its input closes
//   posix_reaper_probe group    starts a shell in a group that dies with
//                               the probe, which starts a child of its own
//                               and prints that child's pid and a line feed,
//                               then waits
//                               until its input closes
//   posix_reaper_probe child    waits until a signal ends it
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "posix/child_process.h"
#include "posix/child_reaper.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "child") == 0) {
    for (;;) ::pause();
  }
  char byte;
  if (argc >= 2 && std::strcmp(argv[1], "idle") == 0) {
    ::signal(SIGHUP, SIG_IGN);
    std::printf("0\n");
    std::fflush(stdout);
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "orphan") == 0) {
    posix::SpawnOptions options;
    options.input = posix::Stdio::null();
    options.output = posix::Stdio::null();
    options.diesWithParent = std::strcmp(argv[2], "dies") == 0;
    pid_t pid = 0;
    // The starting thread ends before the probe does: the child must not go with it.
    std::thread([&] { pid = posix::ChildProcess::spawn("/proc/self/exe", {"child"}, options).pid(); }).join();
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "group") == 0) {
    posix::SpawnOptions options;
    options.input = posix::Stdio::null();
    options.output = posix::Stdio::pipe();
    options.groupDiesWithParent = true;
    foundation::UniqueFd output;
    std::thread([&] {
      output = posix::ChildProcess::spawn("/bin/sh", {"-c", "sleep 300 & echo $!; wait"}, options).takeOutputPipe();
    }).join();
    // Relayed once the spawn is complete, the group watched.
    std::string line;
    while (::read(output.get(), &byte, 1) == 1 && byte != '\n') line += byte;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
  }
  if (argc < 2 || std::strcmp(argv[1], "parent") != 0) {
    std::fprintf(stderr, "usage: posix_reaper_probe parent|idle|orphan dies|outlives|group|child\n");
    return 2;
  }
  posix::SpawnOptions options;
  options.input = posix::Stdio::null();
  options.output = posix::Stdio::null();
  posix::ChildProcess child = posix::ChildProcess::spawn("/proc/self/exe", {"child"}, options);
  posix::ChildReaper::shared().record("probe", child.pid());
  std::printf("%d\n", static_cast<int>(child.pid()));
  std::fflush(stdout);
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
