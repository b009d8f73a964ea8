// posix_reaper_probe: a parent whose one child is recorded with the reaper.
//   posix_reaper_probe parent   starts "posix_reaper_probe child", records
//                               it, prints the child's pid and a line feed,
//                               then exits normally when its input closes
//   posix_reaper_probe idle     ignores SIGHUP, records nothing, prints 0 and
//                               exits normally when its input closes
//   posix_reaper_probe child    waits until a signal ends it
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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
  if (argc < 2 || std::strcmp(argv[1], "parent") != 0) {
    std::fprintf(stderr, "usage: posix_reaper_probe parent|idle|child\n");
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
