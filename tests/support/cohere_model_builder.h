#pragma once
// Writes small Cohere model folders (encoder, cache-external decoder,
// vocab.json) as ML Programs with the real names, shapes and cache types,
// whose tokens follow "pulse speech" (unified_model_builder.h):
//
//   - The encoder reads, for each 1280-sample frame, the position of the
//     carrier band's largest value among the frame's 8 mel frames (1 to 7
//     for a burst, 0 for silence) over the first 437 frames of its 3500;
//     frame 437, half outside the window, stays silent. A frame where a
//     word starts (a position that differs from the frame before) holds the
//     position in every element of "hidden_states" [1, 438, kCohereWidth],
//     every other frame 0.
//   - The decoder keeps a cursor in element 0 of "k_cache_0": from position
//     9 on it emits the word of the first visible frame at or after the
//     cursor as id kCohereWordBase + position (scores 10 against 0) and moves
//     the cursor past that frame; with no such frame, or a self-attention
//     mask that does not show exactly positions 0 ... position_id, it emits
//     the end id 3. Every other cache passes through unchanged.
//
// So pulseSpeech({{0, 2}, {3, 4}, {0, 1}, {5, 2}}) transcribes to "w3 w5",
// whichever window it lies in.
//
//   support::CohereModelBuilder::write(models / "q8", {});

#include <filesystem>
#include <set>
#include <string>

namespace support {

constexpr int kCohereWidth = 4;
constexpr int kCohereWordBase = 200;

struct CohereModelOptions {
  bool staticSelfMask = true;       // the v2 decoder; else v1 (a mask of t + 1 positions)
  std::string cacheType = "fp16";   // or "fp32"
  bool cacheExternal = true;        // else the decoder takes no "k_cache_0"
  bool encoderGivesHiddenStates = true;
  bool flatHiddenStates = false;  // "hidden_states" of rank 1
  bool decoderGivesLogits = true;
  int layerWithoutValueOutput = -1;  // a layer whose "v_cache_<i>_out" is missing
  std::set<std::string> omit;        // file names not to write
};

class CohereModelBuilder {
 public:
  // "cohere_encoder.mlmodelc", the variant's decoder and vocab.json.
  static void write(const std::filesystem::path& folder, const CohereModelOptions& options);
  // Ids 0-16 as control pieces, kCohereWordBase + k as "\u2581w<k>" (k = 1
  // ... 7), and the byte pieces "<0x00>" to "<0xFF>" from id 300.
  static std::string vocabularyJson();
};

}  // namespace support
