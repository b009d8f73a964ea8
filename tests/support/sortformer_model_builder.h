#pragma once
// Writes Sortformer-shaped model folders as ML Programs whose speaker
// activities follow the marker tones of speaker_marker_audio.h, so a known
// recording diarizes to a known answer through the real executor.
//
// Both models see 128-band log-mel frames (16 kHz, 10 ms) and, per output
// frame of 8 mel frames, rate each marker by how far its mel band stands
// above the frame's mean band level: activity = sigmoid(kActivitySlope *
// (contrast - kActivityThreshold)). A speaker slot is a marker's rank in
// order of first appearance, as the real model orders speakers by arrival:
//
//   - the streaming model ("chunk", "chunk_lengths", "fifo", "fifo_lengths",
//     "spkcache", "spkcache_lengths") returns its marker activities as the
//     first four values of each chunk frame's 512-value embedding, reads the
//     same four values back from the cache and FIFO frames it is given, and
//     orders markers by first appearance in cache, then FIFO, then chunk;
//     its predictions are the valid cache, FIFO and chunk frames packed in
//     that order (padding after them is zero). What the speaker cache
//     remembers therefore decides the slots: a voice enrolled first keeps
//     slot 0.
//   - the offline model ("mel", "mel_length") orders markers by first
//     appearance within its 30.72 s window, so the slots of consecutive
//     windows differ whenever the speakers arrive in another order, and only
//     stitching keeps labels consistent.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace support {

struct SortformerModelOptions {
  int64_t chunkLen = 6;
  int64_t chunkLeftContext = 1;
  int64_t chunkRightContext = 7;
  int64_t fifoLen = 40;
  int64_t spkcacheLen = 188;
  std::string predsName = "speaker_preds";
  std::string lengthsName = "chunk_pre_encoder_lengths";
  std::string embeddingsName = "chunk_pre_encoder_embs";
  bool halfEmbeddings = false;  // embeddings as float16 (name them "chunk_pre_encoder_embs_out")
  // Creator-defined metadata; absent: the five sizes above under their keys.
  std::optional<std::map<std::string, std::string>> metadata;
};

struct OfflineSortformerModelOptions {
  int64_t outputFrames = 384;  // fewer: a model whose "speaker_preds" is short
};

class SortformerModelBuilder {
 public:
  static constexpr float kActivitySlope = 2.0f;
  static constexpr float kActivityThreshold = 4.0f;

  static void writeStreaming(const std::filesystem::path& folder, const SortformerModelOptions& options = {});
  static void writeOffline(const std::filesystem::path& folder, const OfflineSortformerModelOptions& options = {});

  // The creator-defined metadata of `options` as writeStreaming stores it.
  static std::map<std::string, std::string> sizeMetadata(const SortformerModelOptions& options);
};

// metadata.json holding `userDefined` as the creator-defined metadata.
std::string metadataJson(const std::map<std::string, std::string>& userDefined);

}  // namespace support
