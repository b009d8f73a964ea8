// peak_memory FILE PROGRAM [ARGUMENT]...: runs PROGRAM with the arguments,
// the same environment and streams, writes into FILE the peak resident
// memory in KiB of PROGRAM and the descendants it waited for, and ends as
// PROGRAM ended (its exit status, or the same signal).
//
// A test measures a child through it because a child's peak includes the
// memory of the process that started it, up to its exec: started straight
// from a test process that other tests made large, a small program looks
// large. Started from this small program, it is measured alone.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_memory FILE PROGRAM [ARGUMENT]...\n");
    return 125;
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
  if (spawned != 0) {
    std::fprintf(stderr, "peak_memory: %s: %s\n", argv[2], std::strerror(spawned));
    return 127;
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 126;
  }
  if (FILE* out = std::fopen(argv[1], "w")) {
    std::fprintf(out, "%ld\n", usage.ru_maxrss);
    std::fclose(out);
  }
  if (WIFSIGNALED(status)) {
    const struct rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(WTERMSIG(status), SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, WTERMSIG(status));
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
