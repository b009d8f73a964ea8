#pragma once
// TdtDecoderState: what one audio stream's decoding carries from window to
// window (LSTM arrays of the prediction network, the last token, its cached
// prediction output, the time jump past the previous window), and
// TdtHypothesis, what decoding one window returns.
//
// A state is a value whose arrays are shared: copies see each other's
// in-place writes and resets. It belongs to one decoding at a time.

#include <memory>
#include <optional>
#include <vector>

#include "coreml/ml_feature.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

struct TdtDecoderState {
  static constexpr int kPredictionWidth = 640;  // width of the prediction network

  std::shared_ptr<coreml::MLMultiArray> hiddenState;      // float32 [layers, 1, 640]
  std::shared_ptr<coreml::MLMultiArray> cellState;        // float32 [layers, 1, 640]
  std::optional<int> lastToken;                           // last non-blank token decided
  std::shared_ptr<coreml::MLMultiArray> predictorOutput;  // "decoder" output for lastToken, or null
  std::optional<int>
      timeJump;  // frames decoded past the previous window's end; absent after a last window

  // Zeroed arrays for `decoderLayers` layers; allocation errors pass through.
  explicit TdtDecoderState(int decoderLayers);
  // The same for callers that do not handle an allocation error themselves:
  // it becomes ASRError::processingFailed("Failed to allocate decoder state: ...").
  static TdtDecoderState make(int decoderLayers);

  // Zeroes both arrays in place (every copy sees it) and clears the rest.
  void reset();
  // Takes "h_out" and "c_out" of the prediction network's output; a name
  // that is missing or not an array leaves its field as it was.
  void update(const coreml::MLFeatureProvider& decoderOutput);
};

struct TdtHypothesis {
  float score = 0;             // sum of the emitted tokens' confidences
  std::vector<int> ySequence;  // emitted token ids
  std::optional<TdtDecoderState> decState;
  std::vector<int> timestamps;          // global encoder frame of each emitted token
  std::vector<int> tokenDurations;      // frames advanced after each emitted token
  std::vector<float> tokenConfidences;  // each in [0, 1]
  std::optional<int> lastToken;         // last non-blank token decided in the window
};

}  // namespace aurelo
