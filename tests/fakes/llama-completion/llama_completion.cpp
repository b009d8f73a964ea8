// Stand-in for `llama-completion`. What it does is set by the environment:
//   FAKE_COMPLETION_ARGS    file that receives every argument, each followed by a NUL
//   FAKE_COMPLETION_OUTPUT  text written to standard output (the model's answer)
//   FAKE_COMPLETION_STDERR  text written to standard error
//   FAKE_COMPLETION_EXIT    exit status (default 0)
//   FAKE_COMPLETION_READY   with FAKE_COMPLETION_HANG=1: file created once running
//                           (it holds the tool's pid), after which the tool waits
//                           until it is signalled
//   FAKE_COMPLETION_TERM    with FAKE_COMPLETION_HANG=1, what a SIGTERM does:
//                           "finish" ends the tool with the exit status as if it
//                           had finished, "ignore" is ignored (only SIGKILL ends it)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (const char* argsFile = std::getenv("FAKE_COMPLETION_ARGS")) {
    std::ofstream out(argsFile, std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\0';
  }
  if (const char* text = std::getenv("FAKE_COMPLETION_STDERR")) std::fputs(text, stderr);
  if (const char* text = std::getenv("FAKE_COMPLETION_OUTPUT")) std::fputs(text, stdout);
  std::fflush(stdout);
  const char* status = std::getenv("FAKE_COMPLETION_EXIT");
  const int exitStatus = status ? std::atoi(status) : 0;
  const char* hang = std::getenv("FAKE_COMPLETION_HANG");
  if (hang && std::string(hang) == "1") {
    const char* term = std::getenv("FAKE_COMPLETION_TERM");
    const std::string onTerm = term ? term : "";
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    if (onTerm == "ignore") ::signal(SIGTERM, SIG_IGN);
    if (onTerm == "finish") ::sigprocmask(SIG_BLOCK, &terminate, nullptr);
    if (const char* ready = std::getenv("FAKE_COMPLETION_READY")) std::ofstream(ready) << ::getpid();
    if (onTerm == "finish") {
      int received = 0;
      ::sigwait(&terminate, &received);
      return exitStatus;
    }
    for (;;) ::pause();
  }
  return exitStatus;
}
