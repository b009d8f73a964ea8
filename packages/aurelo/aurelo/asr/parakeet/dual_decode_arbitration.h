#pragma once
// How dual-decode arbitration (ChunkProcessor::processWithDualDecodeArbitration)
// chooses between its three chunk layouts: A silence-aligned, B
// silence-aligned with warm-up prefixes, C evenly spaced. Pure values and
// functions; safe from any thread.

#include <cstddef>
#include <string>

namespace aurelo {

enum class DualDecodeLayout { a, b, c };

// What the probe chunks found under each layout. Confidences are means over
// a layout's probe tokens (negative infinity without tokens); the ratios
// and C's agreement with A are 1 when A found no token.
struct DualDecodeScores {
  size_t nA = 0, nB = 0, nC = 0;
  float confA = 0, confB = 0, confC = 0;
  float ratioB = 1, ratioC = 1, agreementC = 1;
};

// C when it finds at least 15 % more tokens that mostly agree with A at a
// like confidence; B when it finds 60 to 90 % of A's tokens more confidently;
// A otherwise.
DualDecodeLayout chooseDualDecodeLayout(const DualDecodeScores& scores);

// The debug line that records the probe and the choice.
std::string dualDecodeProbeLine(const DualDecodeScores& scores, DualDecodeLayout chosen);

}  // namespace aurelo
