#pragma once
// TerminalSession: a program run on a pseudo-terminal of its own, as a user
// runs it from a terminal window. The program leads the terminal's session
// and is its foreground job: what is typed (Ctrl+C is "\x03") reaches it,
// closing the terminal hangs it up, and a background job of that terminal
// is stopped by it as it would be in a real one. wait() notices such a stop
// among the program's descendants instead of waiting behind it forever.
//
// Not thread-safe; one test thread drives it. The destructor kills (SIGKILL)
// and reaps a program still running, and every stopped process below it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace support {

struct TerminalOptions {
  bool stopOutputOfBackgroundJobs = false;  // "stty tostop"
};

// A process as /proc shows it.
struct ProcessStatus {
  pid_t pid = 0;
  char state = '?';  // 'T': stopped, 'Z': ended and not yet reaped
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::string command;  // the command line, its arguments joined by spaces
};

// Every process now (one that ends meanwhile may be left out).
std::vector<ProcessStatus> allProcesses();
// The processes of group `group` that have not ended (zombies left out).
std::vector<ProcessStatus> livingMembersOfGroup(pid_t group);
// One line per process: "<pid> <state> <command>".
std::string describeProcesses(const std::vector<ProcessStatus>& processes);

// Waits until `file` names a process group (a tool's shell writes its $$
// there) that holds at least two living processes, the shell and a child;
// returns it, or 0 (a failure) when that never came.
pid_t waitForToolGroup(const std::filesystem::path& file);
// Waits until no process of `group` lives; fails, naming and killing what
// is left, when some never end.
void expectGroupEnds(pid_t group);

struct TerminalRun {
  int exitStatus = -1;  // -1 when ended by a signal or stopped
  int signal = 0;
  std::string output;                       // what it wrote on the terminal
  std::vector<ProcessStatus> stoppedBelow;  // not empty: the run was stuck behind these
};

class TerminalSession {
 public:
  // Starts `argv` (argv[0] a path) with the test's environment plus `extra`.
  TerminalSession(const std::vector<std::string>& argv, const Environment& extra = {},
                  TerminalOptions options = {});
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  pid_t pid() const { return pid_; }

  // Types `keys` on the terminal.
  void type(const std::string& keys);
  // Closes the terminal, as closing its window does.
  void hangUp();
  // The processes below the program that are stopped now.
  std::vector<ProcessStatus> stoppedBelow() const;
  // Until the program ends, or until a process below it is stopped, which
  // the run then lists (and the program and those processes are killed).
  TerminalRun wait();

 private:
  void drain();
  void killStuck(const std::vector<ProcessStatus>& stopped);

  pid_t pid_ = -1;
  int master_ = -1;
  bool waited_ = false;
  bool closedByAll_ = false;  // the terminal's other side is closed everywhere
  std::string output_;
};

}  // namespace support
