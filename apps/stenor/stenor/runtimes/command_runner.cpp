#include "stenor/runtimes/command_runner.h"

#include <fcntl.h>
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
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, foundation::kPrivateFileMode));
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
                                  "The file doesn't exist.");
}

fs::path runTranscriptionCommand(const std::string& commandTemplate, const fs::path& audio, const fs::path& output,
                                 const std::string& language, BlankTranscript blank) {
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
    if (!text.empty()) message += ": " + foundation::graphemePrefix(text, kLogExcerptCharacters);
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
