/*
 * Converts the microphone choice to and from JSON and leaves the versioned reading of its file to
 * NativeStateFile.
 */
#include "stenor/foundation/audio_input_preference.h"

#include <chrono>

#include "stenor/foundation/native_state_file.h"

namespace stenor {

JSONValue AudioInputPreference::toJSON() const {
  JSONObject o;
  encoding::setOptional(o, "deviceId", deviceId);
  return o;
}

AudioInputPreference AudioInputPreference::fromJSON(const JSONValue& value) {
  return {decoding::optionalString(decoding::object(value, "AudioInputPreference"), "deviceId")};
}

std::optional<AudioInputPreference> loadAudioInputPreference(const std::optional<std::filesystem::path>& statusDir) {
  // Without a status directory there is no path to build, and dereferencing the empty optional
  // below would be undefined.
  if (!statusDir) return std::nullopt;
  return NativeStateFile::load<AudioInputPreference>(*statusDir / "audio-input.json", "Microphone choice", 0,
                                                     "schemaVersion", {}, {}, std::chrono::system_clock::now());
}

}  // namespace stenor
