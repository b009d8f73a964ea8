// Feeds arbitrary bytes to the audio file reader: opening and reading to the
// end must either succeed or throw, never crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio_file.h"
#include "foundation/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto file = audio::AudioFile::fromMemory(std::vector<uint8_t>(data, data + size), "fuzz input");
    const auto format = file.processingFormat();
    if (format.channelCount > 64) return 0;
    auto buffer = audio::PCMBuffer::make(format, 4096);
    if (!buffer) return 0;
    // Bounded: a header may promise far more frames than the bytes hold.
    for (int chunk = 0; chunk < 256 && file.framePosition() < file.length(); ++chunk) {
      file.read(*buffer, 4096);
      if (buffer->frameLength() == 0) break;
    }
  } catch (const foundation::Error&) {
  }
  return 0;
}
