#include "stenor/runtimes/command_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/text_units.h"
#include "foundation/unique_fd.h"
#include "posix/child_process.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/runtimes/shell_quote.h"

namespace stenor {
namespace {

constexpr size_t kLogExcerptCharacters = 800;
// Enough bytes for the last 800 characters of any ordinary text.
constexpr off_t kLogTailBytes = 16384;

void createOutputFolder(const fs::path& output) {
  const fs::path folder = output.parent_path();
  if (!folder.empty()) foundation::createDirectories(folder);
}

int runLoginShell(const std::string& line, posix::SpawnOptions options) {
  // A tool must not go on writing our outputs after the agent was killed.
  options.diesWithParent = true;
  posix::ChildProcess child = posix::ChildProcess::spawn(kLoginShell, {"-lc", line}, options);
  return child.wait();
}

std::string readTrimmed(const fs::path& path) {
  return foundation::trimWhitespaceAndNewlines(foundation::readFile(path));
}

bool mentionsNoSpeech(const std::string& log) {
  const std::string lowered = foundation::lowercased(log);
  return lowered.find("empty transcript") != std::string::npos || lowered.find("no speech") != std::string::npos;
}

// The transcription log: created empty, opened for the child, closed and
// deleted when the run ends, whatever happened.
class RunLog {
 public:
  explicit RunLog(fs::path path) : path_(std::move(path)) {
    std::error_code ec;
    fs::remove(path_, ec);
    // Read and write: the end of the log is read back through the same descriptor.
    fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, foundation::kPrivateFileMode));
    if (!fd_) throw foundation::PlatformError::fromErrno(errno, "could not open the runtime log", path_.string());
  }
  ~RunLog() {
    fd_.reset();
    std::error_code ec;
    fs::remove(path_, ec);
  }
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  int fd() const { return fd_.get(); }

  // The log's last `characters` characters, trimmed, with "…" before them
  // when the log holds more; read from its end only.
  std::string tail(size_t characters) const {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0 || info.st_size <= 0) return "";
    const off_t from = info.st_size > kLogTailBytes ? info.st_size - kLogTailBytes : 0;
    std::string bytes(static_cast<size_t>(info.st_size - from), '\0');
    const ssize_t got = ::pread(fd_.get(), bytes.data(), bytes.size(), from);
    if (got <= 0) return "";
    bytes.resize(static_cast<size_t>(got));
    size_t start = 0;  // a character cut at the start of the read is dropped
    while (from > 0 && start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) ++start;
    const std::string text = foundation::trimWhitespaceAndNewlines(std::string_view(bytes).substr(start));
    const std::string last = foundation::graphemeSuffix(text, characters);
    return from > 0 || last.size() < text.size() ? "\u2026" + last : last;
  }

  // The log's text, trimmed; an unreadable log counts as empty.
  std::string text() const {
    ::fsync(fd_.get());
    try {
      return readTrimmed(path_);
    } catch (const foundation::Error&) {
      return "";
    }
  }

 private:
  fs::path path_;
  foundation::UniqueFd fd_;
};

fs::path runCleanupLine(const std::string& line, const fs::path& output) {
  const int status = runLoginShell(line, {});
  if (status != 0) throw SpikeError::cleanupCommandFailed(status);
  return resolveTranscriptOutput(output);
}

}  // namespace

fs::path resolveTranscriptOutput(const fs::path& output) {
  std::error_code ec;
  if (fs::exists(output, ec)) return output;
  fs::path withTxt = output;
  withTxt += ".txt";
  if (fs::exists(withTxt, ec)) return withTxt;
  throw foundation::PlatformError(foundation::domains::kCocoa, foundation::codes::kFileNoSuchFile,
                                  "The file " + output.string() + " doesn't exist.");
}

fs::path runTranscriptionCommand(const std::string& commandTemplate, const fs::path& audio, const fs::path& output,
                                 const std::string& language, BlankTranscript blank, LogExcerpt excerpt) {
  createOutputFolder(output);
  const std::string line = fillPlaceholders(
      commandTemplate, {{"{audio}", audio.string()}, {"{output}", output.string()}, {"{language}", language}});
  fs::path logPath = output;
  logPath += ".runtime.log";
  RunLog log(logPath);
  posix::SpawnOptions options;
  options.output = posix::Stdio::redirect(log.fd());
  options.error = posix::Stdio::redirect(log.fd());
  const int status = runLoginShell(line, options);
  const std::string text = log.text();
  if (status != 0) {
    if (mentionsNoSpeech(text)) throw SpikeError::noSpeechDetected();
    std::string message = "transcription command failed with status " + std::to_string(status);
    if (!text.empty()) {
      message += ": " + (excerpt == LogExcerpt::tail ? log.tail(kLogExcerptCharacters)
                                                     : foundation::graphemePrefix(text, kLogExcerptCharacters));
    }
    throw SpikeError::socketFailed(message);
  }
  const fs::path transcript = resolveTranscriptOutput(output);
  if (blank == BlankTranscript::noSpeech && readTrimmed(transcript).empty()) throw SpikeError::noSpeechDetected();
  return transcript;
}

fs::path runCleanupCommand(const std::string& commandTemplate, const fs::path& transcript, const fs::path& output) {
  createOutputFolder(output);
  return runCleanupLine(
      fillPlaceholders(commandTemplate, {{"{input}", transcript.string()}, {"{output}", output.string()}}), output);
}

fs::path runRewriteCommand(const std::string& commandTemplate, const fs::path& input, const fs::path& output,
                           const std::string& mode, const std::optional<std::string>& customPrompt) {
  createOutputFolder(output);
  return runCleanupLine(fillPlaceholders(commandTemplate, {{"{input}", input.string()},
                                                           {"{output}", output.string()},
                                                           {"{mode}", mode},
                                                           {"{custom_prompt}", customPrompt.value_or("")}}),
                        output);
}

}  // namespace stenor
