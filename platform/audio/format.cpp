/*
 * Builds the short text that names a format in messages, such as the converter's complaint about a
 * wrong input buffer.
 */
#include "audio/format.h"

#include "foundation/numbers.h"

namespace audio {

std::string AudioFormat::description() const {
  std::string text = "<" + std::to_string(channelCount) + " ch, " + foundation::formatDouble(sampleRate) + " Hz, ";
  text += commonFormat == CommonFormat::float32 ? "Float32" : "Int16";
  // With one channel both layouts are the same, so none is named.
  if (channelCount > 1) text += interleaved ? ", interleaved" : ", deinterleaved";
  return text + ">";
}

}  // namespace audio
