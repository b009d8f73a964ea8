#pragma once
// Writes small StyleTTS2-shaped model folders: the eight default bundles
// and the BERT and sampler bundles of the 64, 128 and 256 token buckets, as
// ML Programs with the real file names, feature names, types and token
// axes, whose outputs follow their inputs in a way a test can predict:
//
//   - the text encoder and BERT spread each token id over kChannels
//     channels (BERT masks the padding);
//   - the reference encoder gives ref_s = the mean of the mel, 256 times;
//     the sampler gives s_pred = features + noise_init;
//   - the duration predictor gives logits of 0 (sigmoid 1/2) over
//     kDurationClasses classes, so every token lasts kDurationClasses / 2
//     frames;
//   - the decoder stages make kSamplesPerFrame samples per acoustic frame,
//     each the frame's token id (after the one-frame shift) plus ref[0].
//
// So N tokens give N · kFramesPerToken · kSamplesPerFrame samples before the
// chain's tail trim.

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace support {

struct StyleTTS2ModelOptions {
  std::set<std::string> omit;  // bundle names not to write
  bool withBuckets = true;     // the six bucket bundles too
  // A bucket-64 BERT whose d_en stops at 60 positions.
  bool shortBucket64DEn = false;
  // A bucket-64 BERT whose d_en has no batch item.
  bool emptyBatch64DEn = false;
};

class StyleTTS2ModelBuilder {
 public:
  static constexpr int kChannels = 4;
  static constexpr int kDurationClasses = 4;
  static constexpr int kFramesPerToken = kDurationClasses / 2;
  static constexpr int kSamplesPerFrame = 300;

  static void write(const std::filesystem::path& folder, const StyleTTS2ModelOptions& options = {});

  // Every file below `folder` (relative path -> bytes), for a test hub.
  static std::map<std::string, std::string> files(const std::filesystem::path& folder);
};

}  // namespace support
