#pragma once
// The agent's status channel and its identifiers.
//
// emitStatus writes one StatusEvent as the whole of "current.json" (atomic
// replace) and appends it as one compact line to "events.jsonl", which is
// capped by a one-step rotation into "events.1.jsonl". Every append runs
// under StatusEventLog::lock() within the process and an flock on
// "events.jsonl.lock" across processes, so no two writers check the size,
// rotate or append at once; each line goes out in a single O_APPEND write,
// so lines never interleave or tear. New files are the user's only (0600,
// folders 0700).
//
// All functions may be called from any thread. File-system failures throw
// foundation::PlatformError with the operating system's words and the path.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "dispatch/thread_annotations.h"
#include "foundation/json.h"
#include "foundation/time_stamp.h"

namespace stenor {

namespace fs = std::filesystem;

// One status event; audioPath and textPath are left out of the JSON when absent.
struct StatusEvent {
  std::string id;
  std::string createdAt;  // YYYY-MM-DDTHH:MM:SSZ
  std::string sessionId;
  std::string stage;
  std::string message;
  std::optional<std::string> audioPath;
  std::optional<std::string> textPath;

  foundation::JSONValue toJSON() const;
  static StatusEvent fromJSON(const foundation::JSONValue& value);  // throws DecodingError
};

// One saved item of a history directory, stored as "<id>.json".
struct HistoryEntry {
  std::string id;
  std::string createdAt;
  std::string kind;  // "text", "transcript", "cleaned-transcript", "rewrite"
  std::optional<std::string> audioPath;
  std::optional<std::string> text;

  foundation::JSONValue toJSON() const;
  static HistoryEntry fromJSON(const foundation::JSONValue& value);  // throws DecodingError
};

// Every id the agent mints: milliseconds since 1970 in decimal, "-", and the
// first eight characters of a fresh upper-case random UUID. Ids minted in the
// same millisecond differ only in those eight characters.
std::string newSessionId();
std::string newSessionId(foundation::SystemTime now);

// The second-precision stamp of createdAt fields.
std::string statusTimestamp(foundation::SystemTime now);

// Writes one event into `statusDir` (nothing when absent). Creates the
// directory. A failed "current.json" write throws before the log is touched;
// a failed append throws after "current.json" was replaced.
void emitStatus(const std::string& stage, const std::string& message,
                const std::optional<fs::path>& statusDir, const std::string& sessionId,
                const std::optional<std::string>& audioPath = std::nullopt,
                const std::optional<std::string>& textPath = std::nullopt);

// The status event log of a status directory. Process-wide state: one lock
// and the set of directories already cleaned of legacy per-event files.
class StatusEventLog {
 public:
  static constexpr std::uint64_t kMaxBytes = 262'144;

  // Appends `line` (one encoded event, no line end) to "events.jsonl",
  // rotating it into "events.1.jsonl" first when the file is not empty and the
  // line and its line feed would take it past `maxBytes`. Holds lock() and
  // the folder's cross-process lock for the whole run. Throws PlatformError
  // when the lock, the rotation's rename, the open or the write fails.
  static void append(std::string_view line, const fs::path& statusDir,
                     std::uint64_t maxBytes = kMaxBytes);

  // Deletes the one-file-per-event documents of an earlier layout, once per
  // directory and process: files named like one that hold a status event
  // (a history entry kept in the same folder has the same kind of name, and
  // stays). Failures are ignored.
  static void removeLegacyEventFiles(const fs::path& statusDir) REQUIRES(lock());

  // True for names of the legacy per-event files ("<13 digits>-<8 HEX>.json").
  static bool isLegacyEventFileName(std::string_view name);

  static std::mutex& lock();

 private:
  static std::set<std::string>& cleanedDirectories() REQUIRES(lock());
};

// Writes `entry` as "<id>.json" into `historyDir` (nothing when absent),
// replacing a file of that name. Creates the directory. Throws PlatformError.
void writeHistoryEntry(const HistoryEntry& entry, const std::optional<fs::path>& historyDir);

}  // namespace stenor
