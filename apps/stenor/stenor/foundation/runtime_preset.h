#pragma once
// The runtime preset: the saved choice of speech and cleanup models in
// "runtime-preset.json" (format version 2), with the upgrade of the older
// flat document (versions 0 and 1). Read afresh on every call; plain values,
// safe to use from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "stenor/foundation/json_decoding.h"
#include "stenor/foundation/runtime_model_selection.h"

namespace stenor {

namespace fs = std::filesystem;

struct NativeRuntimePreset {
  static constexpr std::int64_t kSchemaVersion = 2;

  std::int64_t schemaVersion = kSchemaVersion;
  RuntimeModelSelection selection;

  JSONValue toJSON() const;
  static NativeRuntimePreset fromJSON(const JSONValue& value);  // both keys required
  // The selected speech model id is present and not blank.
  bool isValid() const;
};

// The stored preset, or absent (no directory, no file, or moved aside).
std::optional<NativeRuntimePreset> loadRuntimePreset(const std::optional<fs::path>& statusDir);

// Writes the preset unchanged (indented, sorted keys, atomic); nothing when
// the directory is absent. Throws PlatformError.
void persistRuntimePreset(const NativeRuntimePreset& preset, const std::optional<fs::path>& statusDir);

// Turns the flat document of versions 0 and 1 into one holding only
// "selection"; a document that already has "selection" is returned as is.
JSONObject migrateLegacyRuntimePreset(JSONObject document);

}  // namespace stenor
