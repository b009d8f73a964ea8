#pragma once
// Supertonic3Config: the model configuration of tts.json, and its JSON coding.
// Immutable value.

#include "aurelo/tts/supertonic/supertonic3_constants.h"
#include "foundation/json.h"

namespace aurelo {

struct Supertonic3Config {
  struct AEConfig {
    int sampleRate = Supertonic3Constants::sampleRate;
    int baseChunkSize = Supertonic3Constants::baseChunkSize;
    friend bool operator==(const AEConfig&, const AEConfig&) = default;
  };
  struct TTLConfig {
    int chunkCompressFactor = Supertonic3Constants::chunkCompressFactor;
    int latentDim = Supertonic3Constants::latentDim;
    friend bool operator==(const TTLConfig&, const TTLConfig&) = default;
  };

  AEConfig ae;
  TTLConfig ttl;

  static Supertonic3Config defaults() { return {}; }

  // All four members are required; others are ignored. Throws
  // foundation::JSONError naming what is missing or mistyped.
  static Supertonic3Config fromJSON(const foundation::JSONValue& json);
  foundation::JSONValue toJSON() const;

  friend bool operator==(const Supertonic3Config&, const Supertonic3Config&) = default;
};

}  // namespace aurelo
