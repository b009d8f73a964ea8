#pragma once
// Writes small Kokoro-shaped model folders: the seven stage bundles as ML
// Programs with the real feature names, types and flexible shapes, the
// vocabulary and voice packs, whose outputs follow their inputs in a way the
// test can predict exactly:
//
//   - albert spreads each input id over the kChannels values of its
//     "bert_dur" row; postAlbert predicts
//       duration = (id * durationPerId + durationOffset) / speed
//     per id and hands the rows on as "d" and (transposed) "t_en";
//   - alignment expands the rows by "pred_dur": acoustic frame f carries the
//     id of the token whose durations cover f;
//   - prosody gives "F0" = that id per frame and "N" = style_s[0]; noise
//     gives "x_source_0" = style_timbre[0] and "x_source_1" = F0;
//   - the vocoder makes kSamplesPerFrame values per frame, each
//     id + style_s[0] + style_timbre[0]; the tail scales them by kAudioScale.
//
// So a run gives sum(frames) * kSamplesPerFrame samples, and sample k is
// frameValue(id of frame k / kSamplesPerFrame, row). voicePack() writes rows
// whose values are exact in half precision.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace support {

struct KokoroModelOptions {
  float durationPerId = 0.5f;
  float durationOffset = 1.0f;
  std::map<std::string, int> vocab;  // written as vocab.json
  std::set<std::string> omit;        // bundle or file names not to write
};

class KokoroModelBuilder {
 public:
  static constexpr int kChannels = 4;
  static constexpr int kSamplesPerFrame = 600;
  static constexpr float kAudioScale = 1.0f / 4096;

  // The seven stage bundles and vocab.json into `folder`.
  static void write(const std::filesystem::path& folder, const KokoroModelOptions& options);

  // The bytes of a voice pack (510 rows of 256 floats): row r holds
  // timbreOf(r) in its first half and styleOf(r) in its second.
  static std::string voicePack(float rowOffset = 0);
  static float timbreOf(int row, float rowOffset = 0) { return rowOffset + row * 0.125f; }
  static float styleOf(int row) { return 0.5f + row * 0.25f; }

  // What the vocoder writes for a frame of token `id` with voice row `row`.
  static float frameValue(int id, int row, float rowOffset = 0) {
    return (float(id) + styleOf(row) + timbreOf(row, rowOffset)) * kAudioScale;
  }

  // The bundle as files (relative path -> bytes), for serving from a test hub.
  static std::map<std::string, std::string> files(const std::filesystem::path& folder);
};

}  // namespace support
