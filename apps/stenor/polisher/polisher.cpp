#include "polisher/polisher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/output_file.h"
#include "foundation/paths.h"
#include "foundation/text_file.h"
#include "foundation/unicode.h"
#include "foundation/unique_fd.h"
#include "polisher_core/cleanup_template.h"
#include "posix/child_process.h"

namespace polisher {
namespace {

namespace fs = std::filesystem;
using foundation::JSONValue;
using foundation::PlatformError;
using foundation::UniqueFd;

using Options = std::map<std::string, std::string>;

// Arguments after the program's path, taken in key/value pairs; a later key
// wins and an unpaired last word is ignored.
Options parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  for (size_t i = 1; i + 1 < arguments.size(); i += 2) options[arguments[i]] = arguments[i + 1];
  return options;
}

std::optional<std::string> option(const Options& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

struct Input {
  std::string source;
  std::string context;
};

// As much as stenor's --text-file takes: far more than any dictation, and a
// bound on what a wrong file costs.
constexpr std::size_t kMaxInputBytes = 1 << 20;

// A context document is an object with "vantleContextVersion" 1 and a string
// "source"; anything else, including text that is not JSON, is the plain
// transcript. Any readable file but a folder is read, a pipe or /dev/stdin
// included (the user names it; like any program reading a file it is given,
// a FIFO nobody writes to holds the run), never past the bound.
Input readInput(const fs::path& path) {
  std::string text = foundation::readUTF8File(path, kMaxInputBytes, foundation::NotUTF8Text::couldNotReadAsUTF8);
  std::optional<JSONValue> document;
  try {
    document = foundation::parseJSON(text);
  } catch (const foundation::JSONError&) {
  }
  const JSONValue* version = document ? document->member("vantleContextVersion") : nullptr;
  const JSONValue* source = document ? document->member("source") : nullptr;
  const bool isVersionOne = version && ((version->asInt() && *version->asInt() == 1) ||
                                        (version->asDouble() && *version->asDouble() == 1.0));
  if (!isVersionOne || !source || !source->asString()) return {std::move(text), ""};

  Input input{*source->asString(), ""};
  if (const JSONValue* context = document->member("context")) {
    if (!context->asObject() && !context->asArray())
      throw PlatformError(foundation::domains::kSystem, 3851,
                          "The context of " + path.string() + " must be a JSON object or array.");
    input.context = foundation::writeJSON(*context, {.pretty = false, .escapeSlashes = true});
  }
  return input;
}

// The completion tool beside the path the program was started by, as given
// (a link is not followed: a folder of links to the programs keeps its own
// tool beside them). A bare name was found through PATH, so the program
// itself is looked beside: never a program of that name in the folder the
// user stands in.
fs::path defaultBinary(const std::string& invocation) {
  if (invocation.find('/') != std::string::npos) return fs::path(invocation).parent_path() / "llama-completion";
  const fs::path self = foundation::paths::executablePath();
  if (self.empty())
    throw PlatformError(foundation::domains::kSystem, foundation::codes::kFileNoSuchFile,
                        "polisher could not find its own program to look for llama-completion beside it; "
                        "give the completion tool with --binary.");
  return self.parent_path() / "llama-completion";
}

constexpr const char* kUsage =
    "usage: polisher --model <file> --input <file> --output <file> [option <value>]...\n"
    "  --model <file>      the language model, handed to the completion tool\n"
    "  --input <file>      the transcript: plain UTF-8 text or a context document, at most 1 MiB;\n"
    "                      any readable file but a folder, a pipe or /dev/stdin too\n"
    "  --output <file>     the file that receives the cleaned text\n"
    "  --mode <mode>       \"Literal Transcript\" keeps the words as spoken; anything else cleans up\n"
    "  --template <word>   the prompt format: qwen3 (default), chatml or gemma4\n"
    "  --binary <path>     the completion tool (default: llama-completion beside the path polisher was\n"
    "                      started by, links not followed; started by a bare name, beside the program\n"
    "                      itself; never one in the current folder)\n";

// The signals relayed to the tool: the service manager's stop, a
// terminal's Ctrl+C and its hang-up. The tool leads a session of its own,
// so a terminal no longer reaches it directly.
constexpr int kRelayedSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the running relay's pipe (-1 when none) and the first
// signal relayed (0: none): all the handler touches, both safe in a handler.
std::atomic<int> gRelayPipe{-1};
std::atomic<int> gRelayed{0};

extern "C" void noteTermination(int signal) {
  const int saved = errno;
  const int pipe = gRelayPipe.load();
  if (pipe >= 0) {
    int none = 0;
    gRelayed.compare_exchange_strong(none, signal);
    const char byte = 1;
    (void)!::write(pipe, &byte, 1);
  }
  errno = saved;
}

void setRelayedSignalsTo(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kRelayedSignals) ::sigaction(signal, &action, nullptr);
}

// The mask of the calling thread with the relayed signals added, restored
// when it goes.
class BlockedTermination {
 public:
  BlockedTermination() {
    sigset_t relayed;
    sigemptyset(&relayed);
    for (const int signal : kRelayedSignals) sigaddset(&relayed, signal);
    ::pthread_sigmask(SIG_BLOCK, &relayed, &previous_);
  }
  // A signal that came while blocked is delivered now.
  ~BlockedTermination() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  BlockedTermination(const BlockedTermination&) = delete;
  BlockedTermination& operator=(const BlockedTermination&) = delete;

 private:
  sigset_t previous_;
};

// Relays SIGTERM, SIGINT or SIGHUP to the tool's whole process group, from a
// thread of its own, so that a wrapper's children get it too. Once one was
// relayed the run fails however the tool ends, and whatever of the group
// still runs kKillGrace later (a tool that ignores the signal, or a child
// holding the output pipe) is killed. Made with those signals blocked; the
// watching thread keeps them blocked, so the handler runs on the thread that
// waits for the tool.
class TerminationRelay {
 public:
  static constexpr std::chrono::seconds kKillGrace{5};

  explicit TerminationRelay(posix::ChildProcess& child) {
    int relay[2], ended[2];
    if (::pipe2(relay, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(ended, O_CLOEXEC) != 0)
      throw PlatformError::fromErrno(errno, "pipe", "for the termination relay");
    relayRead_.reset(relay[0]);
    relayWrite_.reset(relay[1]);
    endedRead_.reset(ended[0]);
    endedWrite_.reset(ended[1]);
    gRelayed.store(0);
    gRelayPipe.store(relayWrite_.get());
    watcher_ = std::thread([this, &child] { watch(child); });
    setRelayedSignalsTo(noteTermination);
  }
  ~TerminationRelay() { end(); }
  TerminationRelay(const TerminationRelay&) = delete;
  TerminationRelay& operator=(const TerminationRelay&) = delete;

  // Once the tool has ended: the relayed signals are ignored from here on
  // and the watch stops. The signal relayed, 0 when none was.
  int end() {
    if (watcher_.joinable()) {
      setRelayedSignalsTo(SIG_IGN);
      gRelayPipe.store(-1);
      const char byte = 1;
      (void)!::write(endedWrite_.get(), &byte, 1);
      watcher_.join();
    }
    return gRelayed.load();
  }

 private:
  void watch(posix::ChildProcess& child) {
    if (!relayCame()) return;
    child.signalGroup(gRelayed.load());
    if (endedWithin(kKillGrace)) return;
    child.signalGroup(SIGKILL);
    endedWithin(std::nullopt);
  }

  // Waits for a relay; false when the run ends first.
  bool relayCame() const {
    for (;;) {
      pollfd fds[2] = {{relayRead_.get(), POLLIN, 0}, {endedRead_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      return fds[1].revents == 0;
    }
  }

  // Waits for the end of the run, at most `limit` (none: for as long as it takes).
  bool endedWithin(std::optional<std::chrono::milliseconds> limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
      int timeout = -1;
      if (limit) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      pollfd ended{endedRead_.get(), POLLIN, 0};
      const int ready = ::poll(&ended, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  }

  UniqueFd relayRead_, relayWrite_, endedRead_, endedWrite_;
  std::thread watcher_;
};

}  // namespace

Completion runCompletion(const fs::path& binary, const std::vector<std::string>& args,
                         const std::function<void()>& afterSpawn) {
  std::optional<posix::ChildProcess> child;
  std::optional<TerminationRelay> relay;
  {
    // SIGTERM waits from before the spawn until the relay is in place: one
    // arriving in between would end us by its default action and leave the
    // tool running with nobody to stop it. (The tool starts with an empty mask.)
    const BlockedTermination blocked;
    // In a session of its own the tool (or what a wrapper starts) never
    // stops on the terminal we were started from, whose background job it
    // would otherwise be; its group still dies with us, however we end.
    child.emplace(posix::ChildProcess::spawn(binary, args,
                                             {.input = posix::Stdio::null(),
                                              .output = posix::Stdio::pipe(),
                                              .error = posix::Stdio::inherit(),
                                              .groupDiesWithParent = true}));
    if (afterSpawn) afterSpawn();
    relay.emplace(*child);
  }
  UniqueFd readEnd = child->takeOutputPipe();

  Completion completion;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (completion.output.size() + static_cast<size_t>(n) > kMaxAnswerBytes) {
      // No answer is this long: stop the tool rather than keep what it prints.
      completion.tooLong = true;
      child->signalGroup(SIGTERM);
      readEnd.reset();  // a tool that ignores SIGTERM ends on its next write
      break;
    }
    completion.output.append(buffer, static_cast<size_t>(n));
  }
  completion.status = child->wait();
  if (const int relayed = relay->end()) completion.status = relayedSignalCode(relayed);
  return completion;
}

int relayedSignalCode(int signal) {
  // SIGTERM keeps its own number; SIGINT's 2 and SIGHUP's 1 are the codes of
  // a rejected answer and of missing options, so those two take the shell's
  // 128 + signal.
  return signal == SIGTERM ? SIGTERM : 128 + signal;
}

std::string errorSentence(const std::string& domain, int code, const std::string& message) {
  return (message.empty() ? std::string("the completion tool failed") : message) + " (" + domain + " error " +
         std::to_string(code) + ")";
}

std::string PolisherError::description() const { return errorSentence("Polisher", code_, message_); }

void run(const std::vector<std::string>& arguments) {
  const Options options = arguments.size() < 3 ? Options{} : parseOptions(arguments);
  const auto model = option(options, "--model");
  const auto inputPath = option(options, "--input");
  const auto outputPath = option(options, "--output");
  if (!model || !inputPath || !outputPath) throw PolisherError(1, "Expected --model, --input and --output");

  const Input input = readInput(*inputPath);
  const bool literal = option(options, "--mode") == std::optional<std::string>("Literal Transcript");
  const auto cleanupTemplate = CleanupTemplate::fromRawValue(option(options, "--template").value_or("qwen3"));
  if (!cleanupTemplate) throw PolisherError(3, "Unsupported cleanup model template");

  const std::string prompt = cleanupTemplate->prompt(input.source, input.context, literal);
  const auto binary = option(options, "--binary");
  const int outputTokens = cleanupOutputTokens(input.source);
  const int contextSize = cleanupContextSize(prompt, outputTokens);

  const Completion completion = runCompletion(
      binary ? fs::path(*binary) : defaultBinary(arguments.at(0)), {"-m", *model, "-p", prompt, "-n", std::to_string(outputTokens), "-c", std::to_string(contextSize),
               "--temp", "0", "--simple-io", "--no-display-prompt", "--no-warmup", "-no-cnv"});
  if (completion.tooLong) throw CleanupTemplate::invalidResponse();
  if (completion.status != 0) throw PolisherError(completion.status);

  const std::string answer = foundation::isValidUTF8(completion.output) ? completion.output : std::string();
  const std::string cleaned = cleanupTemplate->output(answer, input.source);
  // Cleaned dictation: the user's alone. A device or FIFO named as the
  // output is written into, not replaced.
  foundation::writeOutputFile(*outputPath, cleaned, foundation::kPrivateFileMode, foundation::kPrivateFolderMode);
}

int polisherMain(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.empty()) arguments.push_back("polisher");
  if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "-h")) {
    std::fputs(kUsage, stderr);
    return 0;
  }
  try {
    run(arguments);
    return 0;
  } catch (const foundation::Error& error) {
    // The cleanup core's own failures share the domain but not the class.
    const bool own = error.domain() == "Polisher" && !dynamic_cast<const PolisherError*>(&error);
    const std::string line =
        "polisher: " + (own ? errorSentence(error.domain(), error.code(), error.description()) : error.description()) +
        "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "polisher: %s\n", error.what());
  }
  return 1;
}

}  // namespace polisher
