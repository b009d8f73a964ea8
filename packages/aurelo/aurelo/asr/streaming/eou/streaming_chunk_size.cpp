/*
 * Answers the chunk size getters from one constant table, so a size's numbers, folder name and
 * repo sit together in a single row. The getters look their row up by the case's integer value;
 * encoderFrameMs is computed from two of the columns instead of being stored.
 */
#include "aurelo/asr/streaming/eou/streaming_chunk_size.h"

namespace aurelo {
namespace {

struct Geometry {
  int64_t chunkSamples, shiftSamples, melFrames, durationMs, validOutputLen, preCacheSize;
  const char* subdirectory;
  Repo::Case repo;
};

const Geometry& geometry(StreamingChunkSize size) {
  static constexpr std::array<Geometry, 3> kRows{{
      {2560, 1280, 17, 160, 2, 16, "160ms", Repo::parakeetEou160},
      {10080, 5120, 64, 630, 4, 9, "320ms", Repo::parakeetEou320},
      {20480, 20480, 129, 1280, 16, 16, "1280ms", Repo::parakeetEou1280},
  }};
  // The enumerator is the index, so rows must stay in the order of Case.
  return kRows[static_cast<size_t>(size.value())];
}

}  // namespace

const std::array<StreamingChunkSize, 3>& StreamingChunkSize::allCases() {
  static constexpr std::array<StreamingChunkSize, 3> kAll{ms160, ms320, ms1280};
  return kAll;
}

int64_t StreamingChunkSize::chunkSamples() const { return geometry(*this).chunkSamples; }
int64_t StreamingChunkSize::shiftSamples() const { return geometry(*this).shiftSamples; }
int64_t StreamingChunkSize::melFrames() const { return geometry(*this).melFrames; }
int64_t StreamingChunkSize::durationMs() const { return geometry(*this).durationMs; }
int64_t StreamingChunkSize::validOutputLen() const { return geometry(*this).validOutputLen; }
int64_t StreamingChunkSize::preCacheSize() const { return geometry(*this).preCacheSize; }
std::string StreamingChunkSize::modelSubdirectory() const { return geometry(*this).subdirectory; }
Repo StreamingChunkSize::repo() const { return geometry(*this).repo; }

int64_t StreamingChunkSize::encoderFrameMs() const {
  // Half away from zero; every operand is positive.
  const int64_t denominator = validOutputLen() * 16000;
  // For ms160 this is (2560000 + 32000) / 64000 = 40.5, cut to 40.
  return (shiftSamples() * 1000 * 2 + denominator) / (2 * denominator);
}

}  // namespace aurelo
