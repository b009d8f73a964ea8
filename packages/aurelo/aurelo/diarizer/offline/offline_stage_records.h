#pragma once
// The records the offline diarizer's stages hand to each other: one
// segmentation window (SegmentationChunk), the whole recording's
// segmentation (SegmentationOutput), one speaker embedding
// (TimedEmbedding) and the VBx result (VBxOutput). Plain values.
//
// Per-frame tables are FrameMatrix values: one flat row-major block per
// window rather than a vector per frame, so an hour's segmentation costs
// its numbers and not millions of small allocations.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace aurelo {

// Rows (frames) of `columns` floats, row-major.
struct FrameMatrix {
  int64_t rows = 0;
  int64_t columns = 0;
  std::vector<float> values;  // rows × columns

  FrameMatrix() = default;
  FrameMatrix(int64_t rows, int64_t columns, float fill = 0)
      : rows(rows), columns(columns), values(static_cast<size_t>(rows * columns), fill) {}
  // Rows given as nested lists, as wide as the first (shorter rows padded with zeros).
  static FrameMatrix fromRows(const std::vector<std::vector<float>>& rows);

  bool empty() const { return rows == 0; }
  std::span<float> row(int64_t r) { return {values.data() + r * columns, static_cast<size_t>(columns)}; }
  std::span<const float> row(int64_t r) const {
    return {values.data() + r * columns, static_cast<size_t>(columns)};
  }
  float at(int64_t r, int64_t c) const { return values[static_cast<size_t>(r * columns + c)]; }

  friend bool operator==(const FrameMatrix&, const FrameMatrix&) = default;
};

// One analysis window, streamed from segmentation to embedding extraction.
struct SegmentationChunk {
  int64_t chunkIndex = 0;
  double chunkOffsetSeconds = 0;  // window start
  double frameDuration = 0;       // seconds per frame
  FrameMatrix logProbs;           // frames × powerset classes
  FrameMatrix speakerWeights;     // frames × local speakers, 0 or 1
};

// The segmentation of the whole recording, window by window.
struct SegmentationOutput {
  std::vector<FrameMatrix> logProbs;        // per window: frames × classes
  std::vector<FrameMatrix> speakerWeights;  // per window: frames × local speakers
  int64_t numChunks = 0;
  int64_t numFrames = 0;
  int64_t numSpeakers = 0;
  std::vector<double> chunkOffsets;  // window starts, seconds
  double frameDuration = 0;          // seconds
};

// One speaker embedding of one local speaker in one window.
struct TimedEmbedding {
  int64_t chunkIndex = 0;
  int64_t speakerIndex = 0;
  int64_t startFrame = 0;  // first frame weighted above 0.001 (0 when none)
  int64_t endFrame = 0;    // last such frame (startFrame when none)
  std::vector<float> frameWeights;  // the mask the embedding was computed from
  double startTime = 0;             // seconds
  double endTime = 0;               // seconds, the end of endFrame
  std::vector<float> embedding256;
  std::vector<double> rho128;
};

// The result of VBx re-clustering.
struct VBxOutput {
  std::vector<std::vector<double>> gamma;  // per training embedding, per speaker
  std::vector<double> pi;                  // per speaker
  std::vector<std::vector<int64_t>> hardClusters;  // one row: a label per training embedding
  std::vector<std::vector<double>> centroids;      // set when the count was adjusted
  int64_t numClusters = 0;
  std::vector<double> elbos;  // one per iteration
  bool wasAdjusted = false;
  std::optional<int64_t> originalClusterCount;
};

}  // namespace aurelo
