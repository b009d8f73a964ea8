#pragma once
// DictationTiming: how long the last dictation's phases took, kept in
// "last-dictation-timing.json" in the status directory as one compact JSON
// object whose keys follow the field order below; absent values are left
// out, never written as null. Each dictation replaces the file.
// A plain value; safe to share.

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace stenor {

struct DictationTiming {
  std::optional<std::string> modelId;
  std::string cleanup = "auto";  // "auto", "off", "light", "balanced", "smart"
  std::optional<double> modelWaitSeconds;
  std::optional<double> recognitionSeconds;
  std::optional<double> cleanupSeconds;
  double totalSeconds = 0;
  std::string outcome = "failed";  // "completed", "fallback", "failed", "canceled"

  friend bool operator==(const DictationTiming&, const DictationTiming&) = default;

  // The compact document, keys in field order.
  std::string encoded() const;
  // From the same keys, the optional ones allowed to be missing; throws DecodingError.
  static DictationTiming fromJSON(const foundation::JSONValue& value);

  // Writes the file atomically in `statusDir`; nothing without a directory.
  // Reports no error: a timing record is never worth failing a dictation.
  void persist(const std::optional<std::filesystem::path>& statusDir) const;
};

}  // namespace stenor
