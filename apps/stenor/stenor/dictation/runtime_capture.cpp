/*
 * Provides one shared, read-only vector of nine zero meter levels.
 */
#include "stenor/dictation/runtime_capture.h"

namespace stenor {

const std::vector<float>& RuntimeCapture::silentMeterBands() {
  static const std::vector<float> bands(9, 0.0f);
  return bands;
}

}  // namespace stenor
