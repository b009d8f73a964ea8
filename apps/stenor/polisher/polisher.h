#pragma once
// polisher: one cleanup of one transcript. Reads the transcript (plain text
// or a context document), builds the cleanup prompt, runs the completion
// tool once as a child, checks its answer and writes the cleaned text to the
// output file atomically. No state between runs, no network.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace polisher {

// The program's own failures, domain "Polisher". A child's non-zero exit is
// carried as its status with no message.
class PolisherError : public foundation::Error {
 public:
  PolisherError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  explicit PolisherError(int code) : code_(code) {}

  std::string description() const override;
  std::string domain() const override { return "Polisher"; }
  int code() const override { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

// The sentence of a failure in the program's own domain: its message, then
// its domain and code, "Expected --model, --input and --output (Polisher
// error 1)"; without a message it is the completion tool's exit status,
// "the completion tool failed (Polisher error 3)".
std::string errorSentence(const std::string& domain, int code, const std::string& message);

// An answer is at most 4,096 tokens; a tool printing more than this is
// broken, and what it prints is not kept.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

struct Completion {
  std::string output;     // at most kMaxAnswerBytes
  int status = 0;         // exit status, or the signal number of a signalled child
  bool tooLong = false;   // the tool printed more than kMaxAnswerBytes and was stopped
};

// Runs the completion tool with stdin on /dev/null, stdout into a pipe and
// stderr shared, as the leader of a session (and process group) of its own
// without a controlling terminal, whose group dies with us. A SIGTERM,
// SIGINT or SIGHUP to us from the spawn on is relayed to that group while
// the tool runs; once one was, the status is relayedSignalCode() of the first
// however the tool ends, and whatever of the group still runs 5 s after the
// relay is killed. Past kMaxAnswerBytes of output the group gets SIGTERM and
// the output pipe is closed. `afterSpawn` (for tests) runs between the spawn
// and the relay's installation. Throws the spawn's PlatformError.
Completion runCompletion(const std::filesystem::path& binary, const std::vector<std::string>& args,
                         const std::function<void()>& afterSpawn = {});

// The code a run ends with after `signal` was relayed: 15 for SIGTERM, 130
// for SIGINT, 129 for SIGHUP, none of them a code of another failure.
int relayedSignalCode(int signal);

// One whole run over the program's arguments (argv[0] included). Throws on
// the first failure; nothing is written to the output file unless it succeeds.
void run(const std::vector<std::string>& arguments);

// Entry point: run(), then 0, or "polisher: " and the failure's description
// on standard error and 1. "--help" or "-h" as the only argument prints the
// usage on standard error and exits 0.
int polisherMain(int argc, char** argv);

}  // namespace polisher
