#pragma once
// SortformerFeatureLoader: cuts the log-mel features of one whole signal into
// model chunks (core plus left and right context, all in mel frames). A tail
// without its full right context is never returned. Single owner.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "aurelo/diarizer/sortformer/sortformer_config.h"

namespace aurelo::sortformer {

struct SortformerChunk {
  std::vector<float> chunkFeatures;
  std::int64_t chunkLength;
  std::int64_t leftOffset;
  std::int64_t rightOffset;
};

class SortformerFeatureLoader {
 public:
  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

  std::optional<SortformerChunk> next();

  std::int64_t numChunks() const { return numChunks_; }
  std::int64_t featLength() const { return featLength_; }

 private:
  std::int64_t numChunks_ = 0;
  std::int64_t lc_;
  std::int64_t rc_;
  std::int64_t chunkLen_;
  std::int64_t melFeatures_;
  std::vector<float> featSeq_;
  std::int64_t featLength_ = 0;
  std::int64_t featSeqLength_ = 0;
  std::int64_t startFeat_ = 0;
  std::int64_t endFeat_ = 0;
};

}  // namespace aurelo::sortformer
