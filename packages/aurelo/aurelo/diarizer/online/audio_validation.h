#pragma once
// AudioValidation: quick sanity checks of audio (16 kHz assumed) and of a
// speaker embedding, for callers of the online diarizer. Findings are data;
// nothing fails or logs. Stateless.

#include <span>
#include <string>
#include <vector>

namespace aurelo {

struct AudioValidationResult {
  bool isValid = false;
  float durationSeconds = 0;
  std::vector<std::string> issues;  // in the order the checks found them
};

struct AudioValidation {
  // Too short (under a second), empty, or too quiet (RMS below 0.01).
  AudioValidationResult validateAudio(std::span<const float> samples) const;
  // Non-empty, all finite, and longer than 0.1.
  bool validateEmbedding(const std::vector<float>& embedding) const;
};

}  // namespace aurelo
