// Feeds arbitrary bytes to the audio file reader: opening and reading to the
// end must either succeed or throw, never crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio_file.h"
#include "foundation/error.h"

// A decoder writes a note to standard error for every bad frame it skips,
// which buries the fuzzer's own report; libFuzzer closes the target's
// standard error when asked (its report and the sanitizers' keep a copy of
// the descriptor). A later -close_fd_mask on the command line still wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> arguments;
  static char closeStandardError[] = "-close_fd_mask=2";
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, closeStandardError);
  arguments.push_back(nullptr);
  *argc = static_cast<int>(arguments.size()) - 1;
  *argv = arguments.data();
  return 0;
}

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
