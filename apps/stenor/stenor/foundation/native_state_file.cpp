/*
 * Loads versioned JSON state documents, upgrades older ones step by step and moves unusable files
 * aside, so that their owner can go on with defaults. loadDocument parses, compares versions,
 * migrates and hands the result to the owner's accept callback; its helpers throw small private
 * types that select the reason text. quarantine renames the file, records a notice in the shared,
 * locked list and emits a status event. readText gives plain text files the same treatment.
 */
#include "stenor/foundation/native_state_file.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "foundation/file_io.h"
#include "stenor/foundation/status_events.h"

namespace stenor {
namespace {

// Why a document was unusable; each becomes one quarantine reason.
struct NoMigration {
  // The format that lacks a step, which may be later than the stored one: going from 1 to 3 with
  // only step 1 known reports 2.
  std::int64_t version;
};
struct Damaged {};
struct ContentsInvalid {};

const char* const kInvalidReason = "its contents were not valid";
const char* const kDamagedReason = "it was damaged";

JSONObject parseDocument(const fs::path& file) {
  std::string text;
  try {
    text = foundation::readRegularFile(file, NativeStateFile::kReadLimit);
  } catch (const std::exception&) {
    throw Damaged{};
  }
  try {
    JSONValue value = foundation::parseJSON(text);
    // Returns a copy, since the object belongs to a local value. Valid JSON that is not an object,
    // such as an array, falls through to the damage below.
    if (const JSONObject* object = value.asObject()) return *object;
  } catch (const std::exception&) {
  }
  throw Damaged{};
}

// A missing or non-integer version counts as 0, so such a document needs the upgrade steps from 0
// onwards.
std::int64_t storedVersion(const JSONObject& document, const std::string& versionKey) {
  auto it = document.find(versionKey);
  if (it == document.end()) return 0;
  return decoding::integerValue(it->second).value_or(0);
}

JSONObject migrate(JSONObject document, std::int64_t from, std::int64_t to,
                   const std::string& versionKey, const StateMigrations& migrations) {
  for (std::int64_t current = from; current < to; ++current) {
    auto step = migrations.find(current);
    if (step == migrations.end()) throw NoMigration{current};
    document = step->second(std::move(document));
    // The version is stamped after each step, so a step need not set it and cannot leave a wrong
    // one behind.
    document[versionKey] = JSONValue(current + 1);
  }
  return document;
}

// Decodes from the serialised document, as a reader of the file would.
NativeStateFile::Verdict decodeDocument(const JSONObject& document, const NativeStateFile::Accept& accept) {
  JSONValue reparsed;
  try {
    reparsed = foundation::parseJSON(foundation::writeJSON(JSONValue(document)));
  } catch (const std::exception&) {
    throw Damaged{};
  }
  try {
    // A DecodingError means readable JSON with a missing or mistyped key, which is reported as
    // invalid contents and not as damage.
    return accept(reparsed);
  } catch (const DecodingError&) {
    throw ContentsInvalid{};
  } catch (const std::exception&) {
    throw Damaged{};
  }
}

// Never over an earlier moved-aside file of the same millisecond: that one
// holds the user's data too. Where the file system cannot refuse to replace,
// a plain rename is the best there is.
bool moveAsideWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two errors mean that the no-replace flag is not supported. Others, such as a name
  // already taken, remain failures, with errno left for the caller to report.
  if (errno != EINVAL && errno != ENOSYS) return false;
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

NativeStateNotices& NativeStateNotices::shared() {
  static NativeStateNotices notices;
  return notices;
}

// The same message is kept once, so an owner that fails repeatedly in the same way does not fill
// the list.
void NativeStateNotices::record(const std::string& message) {
  std::lock_guard guard(lock_);
  for (const auto& existing : messages_)
    if (existing == message) return;
  messages_.push_back(message);
}

// Returns a copy made under the lock, so callers can walk it while others record.
std::vector<std::string> NativeStateNotices::messages() const {
  std::lock_guard guard(lock_);
  return messages_;
}

std::string NativeStateFile::quarantineStamp(foundation::SystemTime now) {
  std::string stamp = foundation::iso8601(now, /*fractionalSeconds=*/true);
  // Turns 03:04:05.678 into 03-04-05-678, leaving no colon or extra dot in the file name.
  for (char& c : stamp)
    if (c == ':' || c == '.') c = '-';
  return stamp;
}

bool NativeStateFile::loadDocument(const std::optional<fs::path>& location, const std::string& label,
                                   std::int64_t version, const std::string& versionKey,
                                   const StateMigrations& migrations, const Accept& accept,
                                   foundation::SystemTime now) {
  if (!location) return false;
  std::error_code ec;
  // A missing file is the ordinary first start: no notice and nothing moved. A failed check also
  // counts as missing, because this overload reports through ec instead of throwing.
  if (!fs::exists(*location, ec)) return false;
  std::string reason;
  try {
    JSONObject document = parseDocument(*location);
    const std::int64_t stored = storedVersion(document, versionKey);
    // Must come before the migration, whose loop does nothing when the stored version is higher:
    // format 5 read by version 3 would go to accept unchanged.
    if (stored > version) {
      reason = "it was saved by a newer version of Vantle (format " + std::to_string(stored) + ")";
    } else {
      document = migrate(std::move(document), stored, version, versionKey, migrations);
      if (decodeDocument(document, accept) == Verdict::accepted) return true;
      reason = kInvalidReason;
    }
  } catch (const NoMigration& failure) {
    reason = "there is no upgrade from format " + std::to_string(failure.version);
  } catch (const ContentsInvalid&) {
    reason = kInvalidReason;
  } catch (...) {
    // Damage, or anything a migration or the file system threw on the way.
    reason = kDamagedReason;
  }
  // Reached by each failure above, so false after this point means that the file was unusable, not
  // absent.
  quarantine(*location, label, reason, now);
  return false;
}

std::optional<std::string> NativeStateFile::readText(const fs::path& file, const std::string& label,
                                                    foundation::SystemTime now) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  try {
    return foundation::readRegularFile(file, kReadLimit);
  } catch (const std::exception&) {
    // An unreadable file gives the caller the same nullopt as a missing one; only the notice and
    // the event tell them apart.
    quarantine(file, label, kDamagedReason, now);
    return std::nullopt;
  }
}

void NativeStateFile::quarantine(const fs::path& file, const std::string& label, const std::string& reason,
                                 foundation::SystemTime now) {
  const fs::path folder = file.parent_path();
  const std::string oldName = file.filename().string();
  const std::string newName = oldName + ".corrupt-" + quarantineStamp(now);
  std::string eventMessage;
  if (moveAsideWithoutReplacing(file, folder / newName)) {
    NativeStateNotices::shared().record(label + " could not be read because " + reason +
                                        ". Vantle started fresh and kept the original as " + newName +
                                        " in " + folder.string() + ".");
    eventMessage = oldName + " moved to " + newName + ": " + reason;
  } else {
    // Taken before the messages are built, because later calls may overwrite errno.
    const std::string error = std::strerror(errno);
    NativeStateNotices::shared().record(label + " could not be read because " + reason +
                                        ", and it could not be moved aside (" + error +
                                        "). Vantle is using defaults.");
    eventMessage = oldName + " could not be moved to " + newName + " (" + error + "): " + reason;
  }
  try {
    // Sent whether or not the move worked, into the folder that held the file.
    emitStatus("state-file-quarantined", eventMessage, folder, newSessionId());
  } catch (const std::exception&) {
    // The notice already tells the user; a status directory we cannot write
    // must not stop the owner from using its defaults.
  }
}

}  // namespace stenor
