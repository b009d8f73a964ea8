#pragma once
// Writes a stand-in for PocketTTS's Mimi encoder ("mimi_encoderv2.mlmodelc"):
// input "audio" [1, 1, 240000] float32; output [1, frames, 1024] whose frame i
// holds the first 1024 samples of the i-th 1920-sample stretch of the audio,
// in float32 or float16, named "conditioning" unless told otherwise.
// Not thread-safe.

#include <filesystem>
#include <string>

namespace support {

struct PocketTtsMimiEncoderBuilder {
  static void write(const std::filesystem::path& folder, int frames = 125, bool float16 = false,
                    const std::string& outputName = "conditioning");
};

}  // namespace support
