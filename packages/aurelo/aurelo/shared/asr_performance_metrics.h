#pragma once
// ASRPerformanceMetrics: the timing summary a recognition result can carry.
// Whoever builds it supplies every value; nothing here measures. A plain
// value, safe to copy and share.

#include <optional>
#include <string>

#include "foundation/json.h"

namespace aurelo {

struct ASRPerformanceMetrics {
  double preprocessorTime = 0;      // seconds in the preprocessor model
  double encoderTime = 0;           // seconds in the encoder
  double decoderTime = 0;           // seconds in the decoder
  double totalProcessingTime = 0;   // seconds for the whole transcription
  float rtfx = 0;                   // seconds of audio per second of processing
  float peakMemoryMB = 0;           // peak memory in megabytes
  std::optional<float> gpuUtilization;  // GPU use in percent

  // Eight lines without a final line feed, "Performance Metrics:" first.
  std::string summary() const;

  // An object keyed by the field names; "gpuUtilization" only when present.
  foundation::JSONValue toJSON() const;
  // Throws foundation::JSONError naming the key when one of the six required
  // numbers is missing or not a number. A null "gpuUtilization" is absent.
  static ASRPerformanceMetrics fromJSON(const foundation::JSONValue& json);

  friend bool operator==(const ASRPerformanceMetrics&, const ASRPerformanceMetrics&) = default;
};

}  // namespace aurelo
