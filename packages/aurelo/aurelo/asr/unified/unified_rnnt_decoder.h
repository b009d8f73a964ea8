#pragma once
// UnifiedRnntDecoder: greedy transducer decoding of Parakeet Unified encoder
// output. For each encoder frame the single-step joint is asked for tokens
// until it answers blank or the configuration's per-frame limit is reached;
// every other token is emitted with its global frame and advances the
// prediction network.
//
// The prediction state runs on from call to call, so a stream can be decoded
// in consecutive frame ranges with the same result as in one; reset() starts
// afresh from the blank token and zero states. Invariant: the stored
// (lastToken, h, c) is the state before the network has consumed lastToken;
// every call over a non-empty range begins by running the network on it.
//
// Not thread-safe: it belongs to one recogniser, whose operations are
// serialised. Predictions run synchronously on the caller's thread. Throws
// ASRError::processingFailed for missing model outputs and the model
// layer's MLModelError unchanged; a call that throws leaves the state as it
// was when it began.

#include <cstdint>
#include <memory>
#include <vector>

#include "aurelo/asr/unified/unified_config.h"
#include "coreml/ml_model.h"

namespace aurelo {

class UnifiedRnntDecoder {
 public:
  struct Emission {
    int64_t token = 0;  // never the blank
    int64_t frame = 0;  // local frame plus the caller's offset
    float prob = 0;     // the joint's probability; 0 when it gives none
    friend bool operator==(const Emission&, const Emission&) = default;
  };

  // Both models are shared with the recogniser that loaded them.
  UnifiedRnntDecoder(std::shared_ptr<const coreml::MLModel> decoderModel,
                     std::shared_ptr<const coreml::MLModel> jointDecisionModel, UnifiedConfig config);

  void reset();

  // Decodes local frames [begin, end) of `encoded` ([1, D, T] float32,
  // read through its strides): 0 ≤ begin ≤ end ≤ T.
  std::vector<Emission> decode(const coreml::MLMultiArray& encoded, int64_t begin, int64_t end,
                               int64_t globalFrameOffset);

 private:
  struct DecoderStep {
    std::shared_ptr<coreml::MLMultiArray> output;
    std::shared_ptr<coreml::MLMultiArray> h;
    std::shared_ptr<coreml::MLMultiArray> c;
  };

  DecoderStep runDecoder(int32_t token, const std::shared_ptr<coreml::MLMultiArray>& h,
                         const std::shared_ptr<coreml::MLMultiArray>& c) const;
  static std::shared_ptr<coreml::MLMultiArray> zeroState(const UnifiedConfig& config);
  static std::shared_ptr<coreml::MLMultiArray> extractEncoderStep(const coreml::MLMultiArray& encoded,
                                                                  int64_t timeIndex);

  std::shared_ptr<const coreml::MLModel> decoderModel_;
  std::shared_ptr<const coreml::MLModel> jointDecisionModel_;
  UnifiedConfig config_;
  std::shared_ptr<coreml::MLMultiArray> hState_;
  std::shared_ptr<coreml::MLMultiArray> cState_;
  int32_t lastToken_;
};

}  // namespace aurelo
