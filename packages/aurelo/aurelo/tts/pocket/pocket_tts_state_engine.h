#pragma once
// PocketTtsStateEngine: drives the stateful PocketTTS model. It owns the
// model state that holds the half-precision attention caches of every layer
// ("k_cache<i>", "v_cache<i>", 512 positions x 1024 values each), the
// current position, and the two functions: prefill (feed conditioning rows
// into the cache) and generate (one latent frame and its end-of-speech
// logit). A voice prompt is computed once, captured as an Fp16Snapshot and
// restored for every chunk.
//
// The cache holds 512 positions: a prefill that would not fit and a frame on
// a full cache are refused (processingFailed) before the model is called.
//
// Thread-safe: the operations of one engine are serialised; a model call
// holds the engine until the model answers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aurelo/tts/pocket/pocket_tts_state_models.h"
#include "aurelo/tts/pocket/pocket_tts_voice_data.h"
#include "coreml/ml_state.h"
#include "foundation/error.h"

namespace aurelo {

class PocketTtsStateEngine {
 public:
  static constexpr int64_t kBufferCount = 512 * 1024;

  struct Fp16Snapshot {
    std::vector<std::vector<std::uint16_t>> kBuffers;  // one per layer, kBufferCount half bit patterns
    std::vector<std::vector<std::uint16_t>> vBuffers;
    float position = 0;
    bool operator==(const Fp16Snapshot&) const = default;
  };

  class StateError : public foundation::Error {
   public:
    enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };

    static StateError stateBufferMismatch(std::string name, int64_t expected, int64_t actual) {
      return StateError(Kind::stateBufferMismatch, std::move(name), expected, actual);
    }
    static StateError unsupportedStateLayout(std::string name) {
      return StateError(Kind::unsupportedStateLayout, std::move(name), 0, 0);
    }
    static StateError missingOutput(std::string name) { return StateError(Kind::missingOutput, std::move(name), 0, 0); }

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    int64_t expected() const { return expected_; }
    int64_t actual() const { return actual_; }
    // No wording of its own: the generic text of an error without a description.
    std::string description() const override;
    std::string domain() const override { return "Aurelo.PocketTtsStateEngine.StateError"; }
    int code() const override { return static_cast<int>(kind_); }

   private:
    StateError(Kind kind, std::string name, int64_t expected, int64_t actual)
        : kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}
    Kind kind_;
    std::string name_;
    int64_t expected_;
    int64_t actual_;
  };

  struct Frame {
    std::vector<float> latent;  // 32 values
    float eosLogit = 0;
  };

  // Position 0; the state is made by the generate function. Throws
  // processingFailed for a layer count below 1.
  PocketTtsStateEngine(PocketTtsStateModels models, int layers);

  float position() const;
  // Writes the snapshot's buffers and takes its position. A failed write
  // leaves the state partly written: reset again before generating.
  void reset(const Fp16Snapshot& snapshot);
  void resetToZero();
  Fp16Snapshot captureSnapshot();
  // tokenCount rows of 1024 values from the flat array, at most 256 per call.
  void prefill(const std::vector<float>& flatConditioning, int tokenCount);
  // One step: position + 1.
  Frame generateFrame(const std::vector<float>& sequence, const std::vector<float>& noise);

  static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);
  static bool isContiguous(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides);

 private:
  void writeStateBuffer(const std::vector<std::uint16_t>& values, const std::string& name);
  std::vector<std::uint16_t> readStateBuffer(const std::string& name);

  const PocketTtsStateModels models_;
  const std::shared_ptr<coreml::MLState> mlState_;
  const int layers_;
  mutable std::mutex mutex_;
  float position_ = 0;  // guarded by mutex_
};

}  // namespace aurelo
