#pragma once
// Writes LS-EEND stand-in models: compiled ML Program folders with the
// model's eight inputs, seven outputs and creator "config", computing
// something known from the normalised log-mel features of
// speaker_marker_audio.h recordings at 8 kHz:
//
//   - "probs" [1, 10, 4]: slot k follows marker k (its mel band standing
//     above the frame's mean band), delayed by convDelay = 2 frames through
//     "cnn_window" (the last two frames of each chunk come out first in the
//     next), times "valid_mask";
//   - "enc_scale_new" = "enc_scale" + 1: the state counts the calls;
//   - the other four states come back unchanged.
//
// Metadata: chunk 10 frames of 0.1 s, 4 speakers and slots, 8 kHz, hop 80,
// window 512, 64 mel bands, context 10, subsampling 10, convDelay 2, 8
// units in 2 heads, one encoder and one decoder layer, kernel 3.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace support {

struct LSEENDModelOptions {
  // Replaces the creator "config" text; none writes the default.
  std::optional<std::string> config;
  bool omitConfig = false;
  // "enc_scale_new" comes back [1, 2] instead of the state's [1, 1].
  bool misshapenState = false;
};

class LSEENDModelBuilder {
 public:
  static constexpr int kSampleRate = 8000;
  static constexpr int kChunkFrames = 10;
  static constexpr int kConvDelay = 2;
  static constexpr int kSpeakers = 4;

  static nlohmann::json defaultConfig();
  static void write(const std::filesystem::path& folder, const LSEENDModelOptions& options = {});
};

}  // namespace support
