#pragma once
// NativeStateFile: the one loader of the versioned settings documents of the
// status directory, and NativeStateNotices, the process-wide list of what the
// loader had to move aside.
//
// load() reads a document, checks its stored format version ("schemaVersion")
// against the version this build understands, upgrades it step by step
// through the registered migrations, decodes the record and validates it. A
// document that cannot be used is renamed to "<name>.corrupt-<UTC stamp with
// milliseconds>" in its folder (never deleted), a notice is recorded and a
// "state-file-quarantined" status event is written into that folder. The
// loader never throws; a migrated document is never written back.
//
// Thread-safe: the loader keeps no state; the notices serialise themselves.
//
//   std::optional<TrayPreset> preset = NativeStateFile::load<TrayPreset>(
//       dir / "tray-preset.json", "Floating bar style", 1, "schemaVersion", {}, {}, now);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/thread_annotations.h"
#include "foundation/json.h"
#include "foundation/time_stamp.h"
#include "stenor/foundation/json_decoding.h"

namespace stenor {

namespace fs = std::filesystem;

// Notice texts in the order first recorded, each once. Process-wide; lives
// as long as the process.
class NativeStateNotices {
 public:
  static NativeStateNotices& shared();

  // Adds `message` unless an equal text is already listed.
  void record(const std::string& message);
  // A copy of the list.
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> messages_ GUARDED_BY(lock_);
};

// Turns the document at format version n into the document at n + 1.
using StateMigration = std::function<JSONObject(JSONObject)>;
using StateMigrations = std::map<std::int64_t, StateMigration>;

class NativeStateFile {
 public:
  // What the record's own check said of the decoded document.
  enum class Verdict { accepted, invalid };
  // Decodes and validates the migrated document; a DecodingError it throws
  // counts as invalid content, any other exception as damage.
  using Accept = std::function<Verdict(const JSONValue& document)>;

  // The record at `location`, or absent (no location, no file, or the file was
  // moved aside). T must provide `static T fromJSON(const JSONValue&)` that
  // throws DecodingError. An empty `validate` accepts every record.
  template <class T>
  static std::optional<T> load(const std::optional<fs::path>& location, const std::string& label,
                               std::int64_t version, const std::string& versionKey,
                               const StateMigrations& migrations,
                               const std::function<bool(const T&)>& validate,
                               foundation::SystemTime now) {
    std::optional<T> record;
    const bool loaded = loadDocument(
        location, label, version, versionKey, migrations,
        [&](const JSONValue& document) {
          T decoded = T::fromJSON(document);
          if (validate && !validate(decoded)) return Verdict::invalid;
          record = std::move(decoded);
          return Verdict::accepted;
        },
        now);
    if (!loaded) return std::nullopt;
    return record;
  }

  // The untyped loader behind load(): true when `accept` accepted the document.
  static bool loadDocument(const std::optional<fs::path>& location, const std::string& label,
                           std::int64_t version, const std::string& versionKey,
                           const StateMigrations& migrations, const Accept& accept,
                           foundation::SystemTime now);

  // The most a settings document may hold: far more than any the agent or
  // the desktop application writes, little enough to read on the main thread.
  static constexpr std::size_t kReadLimit = 1 << 20;

  // The text of a document the caller decodes itself: absent when there is no
  // file. One that cannot be read (anything but a regular file after its
  // links, or one larger than kReadLimit) is damaged: it is moved aside as
  // load() moves one, and absent is returned.
  static std::optional<std::string> readText(const fs::path& file, const std::string& label,
                                             foundation::SystemTime now);

  // Moves `file` aside, records the notice and emits the status event.
  static void quarantine(const fs::path& file, const std::string& label, const std::string& reason,
                         foundation::SystemTime now);

  // "2026-03-02T12-05-09-250Z" for 12:05:09.250 UTC on 2 March 2026.
  static std::string quarantineStamp(foundation::SystemTime now);
};

}  // namespace stenor
