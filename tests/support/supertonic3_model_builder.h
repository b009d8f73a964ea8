#pragma once
// Writes small Supertonic-3-shaped model folders: the text encoder,
// duration predictor and vocoder, the vector estimator(s) of one variant,
// tts.json and unicode_indexer.json, as ML Programs with the real file
// names, feature names, types and shapes, computing what a test can predict:
//
//   - the duration predictor gives the number of text slots the mask marks,
//     times kSecondsPerSlot (in half precision with durationFp16);
//   - the text encoder gives text_emb [1, 256, 128], the text mask on every row;
//   - the vector estimator gives latent_mask · (current_step + 1) in every
//     channel, so after N steps every frame of the chunk holds N;
//   - the vocoder gives kSamplesPerFrame samples per latent frame, each the
//     frame's mean over the channels.
//
// The latent channel count is 144 and a latent frame 3072 samples (the
// default tts.json, which is written unless omitted).

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace support {

struct Supertonic3ModelOptions {
  std::optional<std::string> veVariant;  // "dyn-<q>", "ane-<q>" or none (fp16)
  std::set<std::string> omit;            // relative paths not to write
  bool durationFp16 = false;
  int indexerLength = 0x3200;  // identity ids U+0 … length-1
};

class Supertonic3ModelBuilder {
 public:
  static constexpr float kSecondsPerSlot = 0.01f;
  static constexpr int kChannels = 144;
  static constexpr int kSamplesPerFrame = 3072;

  static void write(const std::filesystem::path& folder, const Supertonic3ModelOptions& options = {});
  // A voice_styles/<name>.json of the real dims with `ttlValues` values in style_ttl.
  static void writeVoiceStyle(const std::filesystem::path& file, int ttlValues = 50 * 256);

  // Every file below `folder` (relative path -> bytes), for a test hub.
  static std::map<std::string, std::string> files(const std::filesystem::path& folder);
};

}  // namespace support
