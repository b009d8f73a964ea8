#include "stenor/runtimes/command_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/locked_file.h"
#include "foundation/text_units.h"
#include "posix/child_process.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/runtimes/runtime_log_digest.h"
#include "stenor/runtimes/shell_quote.h"

namespace stenor {
namespace {

constexpr size_t kLogExcerptCharacters = 800;
// Enough bytes for the last 800 characters of any ordinary text.
constexpr off_t kLogTailBytes = 16384;

void createOutputFolder(const fs::path& output) {
  const fs::path folder = output.parent_path();
  if (!folder.empty()) foundation::createDirectories(folder, foundation::kPrivateFolderMode);
}

int runLoginShell(const std::string& line, posix::SpawnOptions options) {
  // A tool must not go on writing our outputs after the agent was killed,
  // nor whatever the command line started (a pipeline, a wrapper's child).
  options.groupDiesWithParent = true;
  // What it writes (a transcript before it is moved into place) is the user's alone.
  options.fileCreationMask = 077;
  // Started from a terminal, the tool reads nothing from it (it would wait
  // for the user's typing); a file or pipe we were given still reaches it.
  options.input = posix::Stdio::inheritUnlessTerminal();
  posix::ChildProcess child = posix::ChildProcess::spawn(kLoginShell, {"-lc", line}, options);
  return child.wait();
}

std::string readTrimmed(const fs::path& path) {
  return foundation::trimWhitespaceAndNewlines(foundation::readFile(path));
}

// The transcription log: created empty and locked (a sweep of a staged
// output's folder must not take it for a killed run's), opened for the
// child, removed when the run ends, whatever happened.
class RunLog {
 public:
  explicit RunLog(const fs::path& path) : file_(create(path)) {}
  ~RunLog() { file_.remove(); }
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  int fd() const { return file_.fd(); }

  // The log's last `characters` characters, trimmed, with "…" before them
  // when the log holds more; read from its end only.
  std::string tail(size_t characters) const {
    struct stat info {};
    if (::fstat(file_.fd(), &info) != 0 || info.st_size <= 0) return "";
    const off_t from = info.st_size > kLogTailBytes ? info.st_size - kLogTailBytes : 0;
    std::string bytes(static_cast<size_t>(info.st_size - from), '\0');
    const ssize_t got = ::pread(file_.fd(), bytes.data(), bytes.size(), from);
    if (got <= 0) return "";
    bytes.resize(static_cast<size_t>(got));
    size_t start = 0;  // a character cut at the start of the read is dropped
    while (from > 0 && start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) ++start;
    const std::string text = foundation::trimWhitespaceAndNewlines(std::string_view(bytes).substr(start));
    const std::string last = foundation::graphemeSuffix(text, characters);
    return from > 0 || last.size() < text.size() ? "\u2026" + last : last;
  }

  // What the log says, read once from the start in bounded memory; an
  // unreadable log says nothing.
  RuntimeLogDigest digest() const {
    ::fsync(file_.fd());
    RuntimeLogDigest digest;
    char buffer[65536];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(file_.fd(), buffer, sizeof buffer, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      digest.append(std::string_view(buffer, static_cast<size_t>(n)));
      offset += n;
    }
    return digest;
  }

 private:
  static foundation::LockedFile create(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    try {
      return foundation::LockedFile::create(path, foundation::kPrivateFileMode);
    } catch (const foundation::PlatformError& error) {
      throw foundation::PlatformError::fromErrno(error.osErrno(), "could not open the runtime log", path.string());
    }
  }

  foundation::LockedFile file_;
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
  throw foundation::PlatformError(foundation::domains::kSystem, foundation::codes::kFileNoSuchFile,
                                  "The file " + output.string() + " doesn't exist.");
}

fs::path runTranscriptionCommand(const std::string& commandTemplate, const fs::path& audio, const fs::path& output,
                                 const std::string& language, BlankTranscript blank, LogExcerpt excerptKind) {
  createOutputFolder(output);
  const std::string line = fillPlaceholders(
      commandTemplate, {{"{audio}", audio.string()}, {"{output}", output.string()}, {"{language}", language}});
  fs::path logPath = output;
  logPath += ".runtime.log";
  const RunLog log(logPath);
  posix::SpawnOptions options;
  options.output = posix::Stdio::redirect(log.fd());
  options.error = posix::Stdio::redirect(log.fd());
  const int status = runLoginShell(line, options);
  if (status != 0) {
    const RuntimeLogDigest digest = log.digest();
    if (digest.mentionsNoSpeech()) throw SpikeError::noSpeechDetected();
    std::string message = "transcription command failed with status " + std::to_string(status);
    if (const std::string excerpt = digest.excerpt(kLogExcerptCharacters); !excerpt.empty())
      message += ": " + (excerptKind == LogExcerpt::tail ? log.tail(kLogExcerptCharacters) : excerpt);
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
