/*
 * Computes the mel features of all the audio in the constructor; next() then cuts them, front to
 * back, into chunks with context on both sides.
 */
#include "aurelo/diarizer/sortformer/sortformer_feature_loader.h"

#include <algorithm>

#include "aurelo/diarizer/sortformer/sortformer_mel_spectrogram.h"

namespace aurelo::sortformer {

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc_(config.chunkLeftContext * SortformerConfig::subsamplingFactor),
      rc_(config.chunkRightContext * SortformerConfig::subsamplingFactor),
      chunkLen_(config.chunkLen * SortformerConfig::subsamplingFactor),
      melFeatures_(SortformerConfig::melFeatures) {
  AudioMelSpectrogram mel = sortformerMelSpectrogram();
  FlatMelResult result = mel.computeFlatTransposed(audio, 0, PaddingMode::center, std::nullopt);
  featSeq_ = std::move(result.mel);
  featLength_ = result.melLength;
  featSeqLength_ = result.numFrames;
  // With 200 frames, rc_ 56 and chunkLen_ 48 this is (200 - 56) / 48 = 3; audio shorter than the
  // right context gives 0.
  numChunks_ = std::max<std::int64_t>(0, (featLength_ - rc_) / chunkLen_);
}

std::optional<SortformerChunk> SortformerFeatureLoader::next() {
  endFeat_ = std::min(featLength_, startFeat_ + chunkLen_);
  // Stops when the full right context is missing. startFeat_ stays put, so further calls also
  // return nothing.
  if (startFeat_ >= endFeat_ || featLength_ < endFeat_ + rc_) return std::nullopt;
  // The first chunk starts at 0 and so has no left context.
  std::int64_t leftOffset = std::min(startFeat_, lc_);
  std::int64_t begin = startFeat_ - leftOffset;
  // The span never reaches past the frames actually present.
  std::int64_t end = std::min(endFeat_ + rc_, featSeqLength_);
  std::int64_t span = end - begin;
  SortformerChunk chunk;
  chunk.chunkFeatures.assign(featSeq_.begin() + begin * melFeatures_, featSeq_.begin() + end * melFeatures_);
  chunk.chunkLength = std::max<std::int64_t>(0, std::min(span, featSeqLength_ - startFeat_ + leftOffset));
  chunk.leftOffset = leftOffset;
  chunk.rightOffset = rc_;
  // Advances by the core only, so neighbouring chunks share their context frames.
  startFeat_ = endFeat_;
  return chunk;
}

}  // namespace aurelo::sortformer
