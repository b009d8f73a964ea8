#pragma once
// TdtDecoderV3: greedy token-and-duration transducer decoding of one audio
// window. At each visited encoder frame the joint network picks a token and
// a duration bin; a blank moves time on without running the prediction
// network; a non-blank token is emitted, fed to the prediction network (its
// LSTM state lives in the caller's TdtDecoderState) and time moves by its
// duration. A stream's windows are decoded one after another with one state,
// which tells the next window where to start.
//
// With a language hint (v3 models), tokens outside the language's script are
// swapped for the best same-script top-K candidate, and Latin languages other
// than English avoid a fixed list of English-only tokens.
//
// Termination: every main-pass step either moves time forward or decides a
// token, and at most maxTokensPerChunk + 1 tokens are decided; the flush
// makes at most maxSymbolsPerStep steps. So a model that never advances
// cannot hold the decoder.
//
// One decode at a time per decoder and per state. Cancellation (the stop
// token) is checked once per step and throws dispatch::CancellationError.

#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "aurelo/asr/asr_types.h"
#include "aurelo/asr/parakeet/tdt_decoder_state.h"
#include "aurelo/asr/parakeet/tdt_model_inference.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/shared/language.h"
#include "coreml/ml_model.h"

namespace aurelo {

using Vocabulary = std::unordered_map<int, std::string>;

class TdtDecoderV3 {
 public:
  explicit TdtDecoderV3(ASRConfig config, coreml::MLPredictionOptions predictionOptions = {});

  TdtHypothesis decodeWithTimings(
      std::shared_ptr<coreml::MLMultiArray> encoderOutput, int encoderSequenceLength,
      int actualAudioFrames, const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
      TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
      int globalFrameOffset, std::optional<Language> language, const Vocabulary* vocabulary,
      std::optional<int> emitTokensAfterGlobalFrame, std::optional<int> initialTimeIndexOverride,
      std::stop_token stop = {});

  // Ids of the v3 vocabulary that Latin languages other than English avoid.
  static const std::set<int>& englishBlocklistIds();

  const ASRConfig& config() const { return config_; }

 private:
  class Window;

  AppLogger logger_{"TDT"};
  ASRConfig config_;
  TdtModelInference modelInference_;
};

// Models with a 1024-token vocabulary: the same decoding with blank id 1024.
class TdtDecoderV2 {
 public:
  explicit TdtDecoderV2(const ASRConfig& config);
  const ASRConfig& config() const { return config_; }
  // The v3 decoder on the adapted settings.
  TdtDecoderV3 decoder(coreml::MLPredictionOptions predictionOptions = {}) const;

 private:
  ASRConfig config_;
};

}  // namespace aurelo
