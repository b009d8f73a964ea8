#pragma once
// The agent log: when the agent runs in the background, its standard output
// and standard error go to "stenor.log" in the log directory, which is
// rotated into "stenor.1.log" (newest) to "stenor.3.log" (oldest) once it
// reaches 5 MiB, checked every 60 s.
//
// Several agents may share one log for a while (a second `serve` installs
// the log before it finds the first one running, a successor waits for its
// predecessor). Each holds a read lock on the log file it writes, and only
// an agent that can turn its own lock into a write lock, so no other agent
// has the file open, rotates it. Each rotation check also reopens the log
// when the file at its path is no longer the one the streams write to
// (moved or deleted by someone else).
//
// When standard error is a terminal at install (a `serve` started by hand
// from the installed application), the terminal keeps a copy: standard
// error, and standard output when it is a terminal too, write into a pipe
// whose reader thread appends everything to the log and copies it to the
// terminal without ever waiting for it (a terminal that does not take the
// copy at once misses that part; the log has it all). What is still in the
// pipe when the process exits normally is copied out first.
//
// AgentLog::shared() is the process-wide log (created on first use, never
// uninstalled). install() runs on the main thread at service start; the
// rotation check runs on the log's timer thread while other threads keep
// writing, and the streams' own locking orders those writes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/clock.h"
#include "dispatch/thread_annotations.h"
#include "dispatch/timer.h"
#include "foundation/time_stamp.h"
#include "foundation/unique_fd.h"

namespace stenor {

namespace fs = std::filesystem;

class AgentLog {
 public:
  static constexpr std::uint64_t kRotationBytes = 5'242'880;
  static constexpr int kKeptCopies = 3;
  static constexpr std::chrono::seconds kCheckInterval{60};

  // The process-wide log, timed by the system clock.
  static AgentLog& shared();

  // A log timed by `clock`, which must outlive it. Nothing is redirected
  // until install().
  explicit AgentLog(dispatch::Clock& clock);
  ~AgentLog();  // stops the timer; the streams stay where they point
  AgentLog(const AgentLog&) = delete;
  AgentLog& operator=(const AgentLog&) = delete;

  // Creates `directory` 0700 (a failure is ignored; an existing folder keeps
  // its mode), sets aside an oversized log of a previous run, points both
  // streams at "stenor.log" (made 0600), starts the
  // rotation timer and writes the start line to standard error. Never throws.
  void install(const fs::path& directory);

  // Points standard output (line-buffered) and standard error (unbuffered)
  // at the current log file in append mode (those feeding the terminal
  // copy stay on its pipe, which is copied into the file) and takes the
  // read lock on it.
  // When the file cannot be opened the streams stay where they were.
  void reopen();

  // The current log file; absent until installed.
  std::optional<fs::path> log() const;

  // One timer firing: flush both streams; reopen when the file at the path
  // is not the one written to; else rotate when due and no other agent
  // holds the file, and reopen if rotated.
  void checkRotation();

 private:
  // Rotates `file` when it is due and no other agent holds it open.
  bool rotateUnlessShared(const fs::path& file);

  // Whether what the streams write reaches the file `path` names.
  bool writesTo(const fs::path& path);

  // Points the streams into the terminal copy's pipe when standard error
  // is a terminal; install() starts its thread once the log is open.
  void startTerminalCopy();

 public:
  struct TerminalCopy;

 private:
  std::shared_ptr<TerminalCopy> copy_;  // set once by install(), shared with its thread
  bool stdoutCopied_ = false;           // standard output feeds the copy too

  dispatch::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<fs::path> log_ GUARDED_BY(mu_);
  foundation::UniqueFd held_ GUARDED_BY(mu_);  // carries our read lock on the log written to
  std::unique_ptr<dispatch::Timer> timer_;  // set once by install()
};

// Rotates `file` when it is at least `maxBytes` long: drops copy `keep`,
// shifts copies n to n+1 and moves the file to copy 1 ("stenor.1.log"),
// ignoring individual failures. True when it rotated. Never throws.
bool rotateLogIfNeeded(const fs::path& file, std::uint64_t maxBytes, int keep);

// "<YYYY-MM-DDTHH:MM:SSZ> stenor <version> started (pid <pid>)\n".
std::string agentLogStartLine(foundation::SystemTime now, long pid);

// Writes "<YYYY-MM-DDTHH:MM:SSZ> <text>" and a line feed to standard error in
// one write, `text` without the blanks and line breaks it ends in: the log
// when the agent runs in the background, else where the agent was started
// from. For what a user must be able to find afterwards, such as a
// dictation that failed. Any thread; never throws.
void writeAgentLogLine(std::string_view text, foundation::SystemTime now);

// The version shown in the start line: the text of "VantleDisplayVersion"
// in the Info.plist of the application the agent runs from (the installed
// tree's), else "development".
std::string agentDisplayVersion();

// Where the background log goes: VANTLE_STENOR_LOG_DIR when set and not
// empty; else "Vantle" in the user's logs folder when `installedApp` names
// the installed desktop application the agent runs from; else absent.
std::optional<fs::path> agentLogDirectory(const std::map<std::string, std::string>& environment,
                                          const std::optional<fs::path>& installedApp);

// Installs the shared log in agentLogDirectory(...), or does nothing. The
// user's logs folder's "Vantle" is made 0700 first; a folder named by
// VANTLE_STENOR_LOG_DIR keeps its mode.
// `installedVantleApp` answers whether the agent runs from inside the
// installed desktop application (empty: it does not).
void installAgentLogIfBackground(const std::map<std::string, std::string>& environment,
                                 const std::function<std::optional<fs::path>()>& installedVantleApp = {});

}  // namespace stenor
