#pragma once
// A speaker's voice style: Supertonic3VoiceStyleData as stored in
// voice_styles/<voice>.json, and Supertonic3VoiceStyle, the flattened form
// the synthesis chain uses. Immutable values.

#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace aurelo {

struct Supertonic3VoiceStyleData {
  struct Component {
    std::vector<std::vector<std::vector<float>>> data;
    std::vector<int64_t> dims;
    std::string type;  // carried through coding, never used
  };

  Component styleTtl;
  Component styleDp;

  // All six members are required; others are ignored. Throws
  // foundation::JSONError naming what is missing or mistyped.
  static Supertonic3VoiceStyleData fromJSON(const foundation::JSONValue& json);
  foundation::JSONValue toJSON() const;
};

struct Supertonic3VoiceStyle {
  std::string name;
  std::vector<float> ttlValues;
  std::vector<int64_t> ttlDims;
  std::vector<float> dpValues;
  std::vector<int64_t> dpDims;

  // Reads and checks a voice file; the style is named for the file's stem.
  // Throws Supertonic3Error (voiceStyleLoadFailed, voiceStyleShapeMismatch).
  // The value count is left to the chain, which checks it against the dims.
  static Supertonic3VoiceStyle load(const std::filesystem::path& file);
};

}  // namespace aurelo
