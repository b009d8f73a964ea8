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

// A context document is an object with "vantleContextVersion" 1 and a string
// "source"; anything else, including text that is not JSON, is the plain
// transcript.
Input readInput(const fs::path& path) {
  std::string text = foundation::readUTF8File(path);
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

// The completion tool beside the program's own invocation path.
fs::path defaultBinary(const std::string& invocation) {
  fs::path self(invocation);
  if (self.is_relative()) self = fs::current_path() / self;
  return self.parent_path() / "llama-completion";
}

constexpr const char* kUsage =
    "usage: polisher --model <file> --input <file> --output <file> [option <value>]...\n"
    "  --model <file>      the language model, handed to the completion tool\n"
    "  --input <file>      the transcript: plain UTF-8 text or a context document\n"
    "  --output <file>     the file that receives the cleaned text\n"
    "  --mode <mode>       \"Literal Transcript\" keeps the words as spoken; anything else cleans up\n"
    "  --template <word>   the prompt format: qwen3 (default), chatml or gemma4\n"
    "  --binary <path>     the completion tool (default: llama-completion beside the path polisher was started by)\n";

// The write end of the running relay's pipe (-1 when none): all the
// handler touches besides the flag, both safe in a signal handler.
std::atomic<int> gRelayPipe{-1};
std::atomic<bool> gRelayed{false};

extern "C" void noteTermination(int) {
  const int saved = errno;
  const int pipe = gRelayPipe.load();
  if (pipe >= 0) {
    gRelayed.store(true);
    const char byte = 1;
    (void)!::write(pipe, &byte, 1);
  }
  errno = saved;
}

// The mask of the calling thread with SIGTERM added, restored when it goes.
class BlockedTermination {
 public:
  BlockedTermination() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &previous_);
  }
  // A SIGTERM that came while blocked is delivered now.
  ~BlockedTermination() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  BlockedTermination(const BlockedTermination&) = delete;
  BlockedTermination& operator=(const BlockedTermination&) = delete;

 private:
  sigset_t previous_;
};

// Relays a SIGTERM to the running tool, from a thread of its own, so the
// signal reaches the tool only while it has not been reaped. Once one was
// relayed the run fails as terminated however the tool ends, and a tool
// still running kKillGrace later (one that ignores SIGTERM) is killed.
// Made with SIGTERM blocked; the watching thread keeps it blocked, so the
// handler runs on the thread that waits for the tool.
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
    gRelayed.store(false);
    gRelayPipe.store(relayWrite_.get());
    watcher_ = std::thread([this, &child] { watch(child); });
    struct sigaction note {};
    note.sa_handler = noteTermination;
    sigemptyset(&note.sa_mask);
    note.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &note, nullptr);
  }
  ~TerminationRelay() { end(); }
  TerminationRelay(const TerminationRelay&) = delete;
  TerminationRelay& operator=(const TerminationRelay&) = delete;

  // Once the tool has ended: SIGTERM is ignored from here on and the watch
  // stops. True when a SIGTERM was relayed.
  bool end() {
    if (watcher_.joinable()) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGTERM, &ignore, nullptr);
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
    child.sendSignal(SIGTERM);
    if (endedWithin(kKillGrace)) return;
    child.sendSignal(SIGKILL);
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
    child.emplace(posix::ChildProcess::spawn(binary, args,
                                             {.input = posix::Stdio::null(),
                                              .output = posix::Stdio::pipe(),
                                              .error = posix::Stdio::inherit(),
                                              .diesWithParent = true}));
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
      child->terminate();
      readEnd.reset();  // a tool that ignores SIGTERM ends on its next write
      break;
    }
    completion.output.append(buffer, static_cast<size_t>(n));
  }
  completion.status = child->wait();
  if (relay->end()) completion.status = SIGTERM;
  return completion;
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
  const fs::path binary = option(options, "--binary").value_or(defaultBinary(arguments.at(0)).string());
  const int outputTokens = cleanupOutputTokens(input.source);
  const int contextSize = cleanupContextSize(prompt, outputTokens);

  const Completion completion = runCompletion(
      binary, {"-m", *model, "-p", prompt, "-n", std::to_string(outputTokens), "-c", std::to_string(contextSize),
               "--temp", "0", "--simple-io", "--no-display-prompt", "--no-warmup", "-no-cnv"});
  if (completion.tooLong) throw CleanupTemplate::invalidResponse();
  if (completion.status != 0) throw PolisherError(completion.status);

  const std::string answer = foundation::isValidUTF8(completion.output) ? completion.output : std::string();
  const std::string cleaned = cleanupTemplate->output(answer, input.source);
  // Cleaned dictation: the user's alone.
  foundation::writeFileAtomically(*outputPath, cleaned, foundation::kPrivateFileMode, foundation::kPrivateFolderMode);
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
