#pragma once
// TdtConfig: the settings of the token-and-duration transducer decoder.
// A plain value with no validation; safe to copy and share.

#include <cstdint>
#include <vector>

namespace aurelo {

struct TdtConfig {
  bool includeTokenDuration = true;  // carried; the decoding loop does not read it
  int maxSymbolsPerStep = 10;        // symbols decided at one encoder frame; flush step budget
  std::vector<int> durationBins{0, 1, 2, 3, 4};  // frames to advance per duration-bin index
  int blankId = 8192;
  int boundarySearchFrames = 20;  // bounds the window-seam de-duplication
  int maxTokensPerChunk = 150;    // non-blank tokens decided in one window's main pass
  int consecutiveBlankLimit = 5;  // blanks in a row that end the last-window flush

  // The shared default settings, built once.
  static const TdtConfig& defaults();

  friend bool operator==(const TdtConfig&, const TdtConfig&) = default;
};

}  // namespace aurelo
