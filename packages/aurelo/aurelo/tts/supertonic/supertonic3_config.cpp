/*
 * Converts the model configuration between JSON and a plain struct, reading the audio settings
 * from "ae" and the latent settings from "ttl".
 */
#include "aurelo/tts/supertonic/supertonic3_config.h"

#include "aurelo/tts/supertonic/supertonic3_json_members.h"

namespace aurelo {

Supertonic3Config Supertonic3Config::fromJSON(const foundation::JSONValue& json) {
  using namespace supertonic3_json;
  // Checked first so that a wrong root is reported as such and not as a missing member.
  if (json.asObject() == nullptr) throw foundation::JSONError("tts.json is not an object");
  foundation::JSONValue ae(requiredObject(json, "ae"));
  foundation::JSONValue ttl(requiredObject(json, "ttl"));
  Supertonic3Config config;
  config.ae.sampleRate = requiredInt(ae, "sample_rate");
  config.ae.baseChunkSize = requiredInt(ae, "base_chunk_size");
  config.ttl.chunkCompressFactor = requiredInt(ttl, "chunk_compress_factor");
  config.ttl.latentDim = requiredInt(ttl, "latent_dim");
  return config;
}

foundation::JSONValue Supertonic3Config::toJSON() const {
  // Writes the same nesting and key names that fromJSON requires, so a key renamed in one must be
  // renamed in the other.
  return foundation::JSONObject{
      {"ae", foundation::JSONObject{{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
      {"ttl", foundation::JSONObject{{"chunk_compress_factor", ttl.chunkCompressFactor},
                                     {"latent_dim", ttl.latentDim}}},
  };
}

}  // namespace aurelo
