#pragma once
// The microphone preference "audio-input.json" in the status directory: one
// absent-able device id, read through the versioned loader as format 0 with
// no migrations and no validation. The microphone code owns its meaning.

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "stenor/foundation/json_decoding.h"

namespace stenor {

struct AudioInputPreference {
  std::optional<std::string> deviceId = std::nullopt;

  JSONValue toJSON() const;
  static AudioInputPreference fromJSON(const JSONValue& value);  // throws DecodingError
};

// The stored preference, or absent (no directory, no file, or moved aside).
std::optional<AudioInputPreference> loadAudioInputPreference(const std::optional<std::filesystem::path>& statusDir);

}  // namespace stenor
