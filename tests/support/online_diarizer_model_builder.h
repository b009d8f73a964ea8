#pragma once
// Writes the online diarizer's two models ("pyannote_segmentation.mlmodelc"
// and "wespeaker_v2.mlmodelc") as ML Programs that follow the marker tones
// of speaker_marker_audio.h, so a known recording diarizes to a known answer
// through the real executor.
//
// Both look at the audio through the same analysis frames, 991 samples
// every 270 (589 frames per 160,000-sample window), measuring the power of
// markers 0, 1 and 2 with Hann-windowed sine and cosine kernels; a marker is
// active in a frame when its tone fills at least about half the frame.
//
//   - segmentation: "audio" [1, 1, 160000] → "segments" [1, 589, 7], the
//     powerset class scores whose highest is the class of exactly the active
//     markers (local speaker k is marker k);
//   - embedding: "waveform" [3, 160000] and "mask" [3, M] → "embedding"
//     [3, 256]: row r is kEmbeddingNorm times the mix of the unit vectors
//     markerEmbedding(k), weighted by how much of row r's masked frames
//     marker k is active in. A mask over one voice gives that voice's fixed
//     vector.

#include <filesystem>
#include <vector>

namespace support {

class OnlineDiarizerModelBuilder {
 public:
  static constexpr int kFrames = 589;
  static constexpr float kEmbeddingNorm = 5.0f;

  // Writes both model folders into `folder` (the "speaker-diarization"
  // folder of a models directory).
  static void write(const std::filesystem::path& folder);
  static void writeSegmentation(const std::filesystem::path& modelFolder);
  // `maskFrames`: M of the "mask" input; `omitEmbedding`: the output is
  // named otherwise.
  static void writeEmbedding(const std::filesystem::path& modelFolder, int maskFrames = kFrames,
                             bool omitEmbedding = false);

  // The 256 values a clean stretch of marker k embeds to.
  static std::vector<float> markerEmbedding(int marker);
};

}  // namespace support
