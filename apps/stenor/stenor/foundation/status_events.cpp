#include "stenor/foundation/status_events.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/unique_fd.h"
#include "foundation/uuid.h"
#include "stenor/foundation/json_decoding.h"
#include "stenor/foundation/native_state_file.h"

namespace stenor {
namespace {

using foundation::PlatformError;

constexpr foundation::JSONWriteOptions kPretty{.pretty = true};
constexpr foundation::JSONWriteOptions kCompact{};

// The directory as the cleaned-directories set keys it: absolute, normal,
// without a trailing separator.
std::string standardizedPath(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec).lexically_normal();
  if (ec) p = dir.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// One write of the whole line: O_APPEND makes each write land at the end as
// a unit, so concurrent writers cannot tear or interleave lines.
void appendLine(const fs::path& file, const std::string& line) {
  foundation::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, foundation::kPrivateFileMode));
  if (!fd) throw PlatformError::fromErrno(errno, "open", file.string());
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno(errno, "write", file.string());
    }
    written += static_cast<size_t>(n);
  }
  // A failure to close is ignored: the bytes are already in the file.
}

// Holds an exclusive flock on "events.jsonl.lock" in the status folder, so
// that the size check, the rotation and the append of one writer never
// interleave with another process's.
class CrossProcessLogLock {
 public:
  explicit CrossProcessLogLock(const fs::path& statusDir) {
    const fs::path file = statusDir / "events.jsonl.lock";
    fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, foundation::kPrivateFileMode));
    if (!fd_) throw PlatformError::fromErrno(errno, "open", file.string());
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw PlatformError::fromErrno(errno, "lock", file.string());
    }
  }
  // Closing the descriptor releases the lock.

 private:
  foundation::UniqueFd fd_;
};

// A legacy event file holds one status event; a history entry (whose id has
// the same shape) holds a kind instead, and is never ours to delete. Only a
// regular file of a document's size is read: a FIFO planted under such a
// name would hold the writer of every status event, a link to /dev/zero
// never ends; either is left where it is.
bool readsAsStatusEvent(const fs::path& file) {
  try {
    const JSONValue value =
        foundation::parseJSON(foundation::readRegularFile(file, NativeStateFile::kReadLimit));
    if (!value.asObject() || value.member("kind") != nullptr) return false;
    StatusEvent::fromJSON(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

JSONValue StatusEvent::toJSON() const {
  JSONObject o{{"id", id},           {"createdAt", createdAt}, {"sessionId", sessionId},
               {"stage", stage},     {"message", message}};
  encoding::setOptional(o, "audioPath", audioPath);
  encoding::setOptional(o, "textPath", textPath);
  return o;
}

StatusEvent StatusEvent::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "StatusEvent");
  return {decoding::requireString(o, "id"),        decoding::requireString(o, "createdAt"),
          decoding::requireString(o, "sessionId"), decoding::requireString(o, "stage"),
          decoding::requireString(o, "message"),   decoding::optionalString(o, "audioPath"),
          decoding::optionalString(o, "textPath")};
}

JSONValue HistoryEntry::toJSON() const {
  JSONObject o{{"id", id}, {"createdAt", createdAt}, {"kind", kind}};
  encoding::setOptional(o, "audioPath", audioPath);
  encoding::setOptional(o, "text", text);
  return o;
}

HistoryEntry HistoryEntry::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "HistoryEntry");
  return {decoding::requireString(o, "id"), decoding::requireString(o, "createdAt"),
          decoding::requireString(o, "kind"), decoding::optionalString(o, "audioPath"),
          decoding::optionalString(o, "text")};
}

std::string newSessionId(foundation::SystemTime now) {
  return std::to_string(foundation::millisecondsSince1970(now)) + "-" +
         foundation::newUUIDString().substr(0, 8);
}

std::string newSessionId() { return newSessionId(std::chrono::system_clock::now()); }

std::string statusTimestamp(foundation::SystemTime now) { return foundation::iso8601(now); }

void emitStatus(const std::string& stage, const std::string& message,
                const std::optional<fs::path>& statusDir, const std::string& sessionId,
                const std::optional<std::string>& audioPath,
                const std::optional<std::string>& textPath) {
  if (!statusDir) return;
  foundation::createDirectories(*statusDir, foundation::kPrivateFolderMode);
  const auto now = std::chrono::system_clock::now();
  const StatusEvent event{newSessionId(now), statusTimestamp(now), sessionId, stage,
                          message,           audioPath,            textPath};
  const JSONValue json = event.toJSON();
  foundation::writeFileAtomically(*statusDir / "current.json", foundation::writeJSON(json, kPretty),
                                  foundation::kPrivateFileMode, foundation::kPrivateFolderMode);
  StatusEventLog::append(foundation::writeJSON(json, kCompact), *statusDir);
}

std::mutex& StatusEventLog::lock() {
  static std::mutex mu;
  return mu;
}

std::set<std::string>& StatusEventLog::cleanedDirectories() {
  static std::set<std::string> directories;
  return directories;
}

bool StatusEventLog::isLegacyEventFileName(std::string_view name) {
  // Thirteen digits, "-", eight upper-case hexadecimal digits, ".json".
  if (name.size() != 13 + 1 + 8 + 5) return false;
  for (size_t i = 0; i < 13; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  if (name[13] != '-') return false;
  for (size_t i = 14; i < 22; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return name.substr(22) == ".json";
}

void StatusEventLog::removeLegacyEventFiles(const fs::path& statusDir) {
  if (!cleanedDirectories().insert(standardizedPath(statusDir)).second) return;
  std::error_code ec;
  fs::directory_iterator it(statusDir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (isLegacyEventFileName(it->path().filename().string()) && readsAsStatusEvent(it->path())) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void StatusEventLog::append(std::string_view line, const fs::path& statusDir, std::uint64_t maxBytes) {
  std::lock_guard guard(lock());
  const CrossProcessLogLock processes(statusDir);
  removeLegacyEventFiles(statusDir);
  const fs::path log = statusDir / "events.jsonl";
  struct stat st;
  if (::stat(log.c_str(), &st) == 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > 0 && size + line.size() + 1 > maxBytes) {
      const fs::path previous = statusDir / "events.1.jsonl";
      ::unlink(previous.c_str());
      if (::rename(log.c_str(), previous.c_str()) != 0)
        throw PlatformError::fromErrno(errno, "rename", log.string());
    }
  }
  std::string whole(line);
  whole.push_back('\n');
  appendLine(log, whole);
}

void writeHistoryEntry(const HistoryEntry& entry, const std::optional<fs::path>& historyDir) {
  if (!historyDir) return;
  foundation::createDirectories(*historyDir, foundation::kPrivateFolderMode);
  // Atomic, like every other document: a crash must not leave half an entry.
  foundation::writeFileAtomically(*historyDir / (entry.id + ".json"),
                                  foundation::writeJSON(entry.toJSON(), kPretty), foundation::kPrivateFileMode,
                                  foundation::kPrivateFolderMode);
}

}  // namespace stenor
