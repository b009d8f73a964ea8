#pragma once
// PocketTtsMimiDecoder: the streaming Mimi decoder of PocketTTS generation,
// which turns one latent into 1920 samples (80 ms at 24 kHz) and carries its
// streaming state (MimiState) from frame to frame, with the
// element-type-aware read of model outputs. PocketTtsSynthesizer takes
// these in (PocketTtsSynthesizer::runMimiDecoder, ::MimiState).
//
// Keeps nothing between calls; a MimiState belongs to one owner, who must
// not run two calls on it at once. A decode blocks the caller until the
// model answers; CoreML's errors pass through, a missing tensor throws
// PocketTTSError::processingFailed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aurelo/tts/pocket/pocket_tts_mimi_keys.h"
#include "coreml/ml_model.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

struct PocketTtsMimiDecoder {
  struct MimiState {
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> tensors;  // by state input name
  };

  // One tensor per state input: zero, or the pack's
  // constants_bin/mimi_init_state/<name>.bin when it holds exactly the
  // tensor's float32 values. Throws a file error for an unreadable file.
  static MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys);
  // 1920 samples; the state's tensors are replaced by the returned ones.
  static std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                           const coreml::MLModel& model, const PocketTtsMimiKeys& mimiKeys);
  // The first count values as floats, converted by element type; throws
  // processingFailed when the tensor holds fewer.
  static std::vector<float> readFloatArray(const coreml::MLMultiArray& array, int64_t count);
};

}  // namespace aurelo
