/*
 * Carries out one run: a manifest goes to runBatch, otherwise one audio file is checked,
 * recognised and written out. The cheap checks come before the model is loaded, and recognition
 * comes before the first write, so those failures leave no result file. The text and the adapter
 * document take different write paths: writeText hands over to the shared output-file helper,
 * while writeAdapterOutput truncates and fills the named file itself.
 */
#include "sonobench/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/file_io.h"
#include "foundation/output_file.h"
#include "foundation/text_trimming.h"
#include "foundation/unique_fd.h"
#include "sonobench/batch.h"
#include "sonobench/real_sonobench.h"

namespace sonobench {

namespace fs = std::filesystem;
using foundation::JSONArray;
using foundation::JSONObject;
using foundation::JSONValue;

namespace {

// The timed transcript goes only into a folder that exists already.
void requireParentFolder(const fs::path& path) {
  // stat follows symbolic links, so a link to a folder is accepted. Errors name the file the user
  // asked for, not its parent.
  struct stat status {};
  if (::stat(path.parent_path().c_str(), &status) != 0) {
    throw foundation::PlatformError::fromErrno(errno, "write", path.string());
  }
  if (!S_ISDIR(status.st_mode)) throw foundation::PlatformError::fromErrno(ENOTDIR, "write", path.string());
}

void writeInPlace(const fs::path& path, std::string_view bytes) {
  // What was said is the user's alone, as every file written atomically is.
  foundation::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, foundation::kPrivateFileMode));
  if (!fd) throw foundation::PlatformError::fromErrno(errno, "open", path.string());
  // Only a file: a device named as the output (/dev/stdout) keeps its mode.
  struct stat opened {};
  // The mode passed to open applies just to a file it creates. A file that was there before, say
  // with 0644, needs this change to become owner-only.
  if (::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) && ::fchmod(fd.get(), foundation::kPrivateFileMode) != 0)
    throw foundation::PlatformError::fromErrno(errno, "chmod", path.string());
  // write may take fewer bytes than offered, so the view shrinks by what was taken until nothing
  // is left. An interrupted call wrote nothing and is repeated.
  while (!bytes.empty()) {
    ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw foundation::PlatformError::fromErrno(errno, "write", path.string());
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  // Some file systems report a failed write no earlier than close, so its result is checked.
  // release() gives up ownership first, or the destructor would close the descriptor a second
  // time.
  if (::close(fd.release()) != 0) throw foundation::PlatformError::fromErrno(errno, "close", path.string());
}

}  // namespace

JSONValue audioFormat(const fs::path& audioURL) {
  std::string extension = audioURL.filename().extension().string();
  // The extension includes its dot: "take." yields "." and counts as no format, while "take.wav"
  // yields "wav".
  if (extension.size() <= 1) return nullptr;
  return extension.substr(1);
}

JSONArray noticeIds() { return {"sonhaus-aurelo-apache-2.0", "sonhaus-parakeet-coreml-apache-2.0"}; }

void run(const Config& config) {
  // A manifest takes precedence, so the single-file options are not checked in a batch run.
  if (config.batchManifestURL) {
    runBatch(config);
    return;
  }
  if (!config.outputURL) throw SonobenchError::missingOutput();
  if (!config.audioURL) throw SonobenchError::missingValue("--audio");
  // With the error-code overload, a path that cannot be examined is reported as missing audio
  // instead of throwing a file system exception.
  std::error_code ignored;
  if (!fs::exists(*config.audioURL, ignored)) throw SonobenchError::missingAudio(*config.audioURL);
  const std::optional<int64_t> audioSizeBytes = readAudioSizeBytes(*config.audioURL);

  RealSonobench sonobench(config.modelDirectoryURL);
  std::string transcript;
  if (config.wordTimingsURL) {
    modelry::TimedTranscript timed = sonobench.timedTranscript(*config.audioURL);
    // Checked before the first write, so a missing folder leaves no transcript behind.
    requireParentFolder(*config.wordTimingsURL);
    timed.write(*config.wordTimingsURL);
    transcript = timed.text();
    writeText(transcript, *config.outputURL);
  } else {
    transcript = sonobench.transcribe(*config.audioURL);
    // Silence is an error in a single-file run, raised before anything is written. With word
    // timings, timedTranscript has already thrown when the words are incomplete.
    if (transcript.empty()) throw SonobenchError::realAureloEmptyTranscript();
    writeText(transcript, *config.outputURL);
  }
  if (config.adapterOutputURL) {
    writeAdapterOutput(adapterOutput(config, transcript, audioSizeBytes), *config.adapterOutputURL);
  }
}

void writeText(const std::string& text, const fs::path& to) {
  // Transcripts are the user's alone; folders we create too, folders they
  // named keep their mode. A device or FIFO named as the output is written
  // into, not replaced.
  foundation::createDirectories(to.parent_path(), foundation::kPrivateFolderMode);
  foundation::writeOutputFile(to, foundation::trimmingWhitespaceAndNewlines(text) + "\n",
                              foundation::kPrivateFileMode, foundation::kPrivateFolderMode);
}

JSONObject adapterOutput(const Config& config, const std::string& transcript, std::optional<int64_t> audioSizeBytes) {
  const fs::path audio = config.audioURL.value_or(fs::path());
  // The default drops the folder and the last extension: "/rec/take-1.m4a" gives "take-1".
  const std::string sessionId = config.sessionId.value_or(audio.filename().stem().string());
  JSONObject segment{
      {"id", sessionId + "-segment-0"}, {"start_seconds", 0}, {"end_seconds", nullptr},
      {"text", transcript},            {"confidence", nullptr}, {"speaker_label", nullptr},
  };
  // Nothing is timed in a single-file run, so both times are a fixed 0. An unknown file size
  // becomes null, and the key stays.
  JSONObject metrics{
      {"load_ms", nullptr},
      {"inference_ms", 0},
      {"total_ms", 0},
      {"peak_memory_mb", nullptr},
      {"audio_duration_seconds", nullptr},
      {"realtime_factor", nullptr},
      {"audio_size_bytes", audioSizeBytes ? JSONValue(*audioSizeBytes) : JSONValue(nullptr)},
  };
  return JSONObject{
      {"audio_path", audio.string()},
      {"audio_format", audioFormat(audio)},
      {"task", "asr"},
      {"session_id", sessionId},
      {"transcript_text", transcript},
      {"segments", JSONArray{segment}},
      {"language", config.language ? JSONValue(*config.language) : JSONValue(nullptr)},
      {"duration_seconds", nullptr},
      {"model_id", config.modelId},
      {"runtime_id", config.runtimeId},
      {"model_family", config.modelFamily},
      {"metrics", metrics},
      {"errors", JSONArray{}},
      {"notice_ids", noticeIds()},
  };
}

void writeAdapterOutput(const JSONObject& document, const fs::path& to) {
  foundation::createDirectories(to.parent_path(), foundation::kPrivateFolderMode);
  writeInPlace(to, foundation::writeJSON(document, {.pretty = true, .sortedKeys = true, .escapeSlashes = true}));
}

std::optional<int64_t> readAudioSizeBytes(const fs::path& url) {
  struct stat status {};
  if (::stat(url.c_str(), &status) != 0) return std::nullopt;
  return static_cast<int64_t>(status.st_size);
}

}  // namespace sonobench
