#pragma once
// RnntDecoder: greedy RNN-T decoding for the Parakeet end-of-utterance
// model. Walks one chunk's encoder output frame by frame, asks the
// prediction and joint networks (or one fused model holding both) for at
// most two symbols per frame, and stops the chunk at the end-of-utterance
// token. The prediction network's state and the last token carry from chunk
// to chunk, so a stream decodes as one sequence.
//
// Model features (names exact):
//   prediction  "targets" [1,1] int32, "target_length" [1] int32, "h_in",
//               "c_in" [1,1,640] → "decoder", "h_out", "c_out"
//   joint       "encoder_step" [1,H,1], "decoder_step" → "token_id"
//   fused       "targets", "h_in", "c_in", "encoder_step" → "token_id",
//               "h_out", "c_out"
//
// Not thread-safe: one recogniser owns it and calls it under its own lock.
// Throws the model layer's errors unchanged and RnntDecoderError for a
// missing output; tokens found earlier in the failing chunk are lost, the
// state keeps the last completed step.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coreml/ml_model.h"
#include "coreml/ml_multi_array.h"
#include "foundation/error.h"

namespace aurelo {

class RnntDecoderError : public foundation::Error {
 public:
  enum class Case { missingOutput };

  static RnntDecoderError missingOutput(std::string name) { return RnntDecoderError(std::move(name)); }

  Case errorCase() const { return Case::missingOutput; }
  const std::string& outputName() const { return name_; }

  std::string description() const override { return "RNNT decoder missing expected output: " + name_; }
  std::string domain() const override { return "Aurelo.RnntDecoderError"; }
  int code() const override { return 0; }

 private:
  explicit RnntDecoderError(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// One chunk's decoding: tokens in emission order without blanks or the
// end-of-utterance token, the chunk frame each came from, and whether the
// end-of-utterance token was predicted.
struct DecodeResult {
  std::vector<int> tokenIds;
  std::vector<int> tokenFrames;
  bool eouDetected = false;
};

class RnntDecoder {
 public:
  static constexpr int32_t blankId = 1026;
  static constexpr int32_t eouId = 1024;
  static constexpr int maxSymbolsPerStep = 2;
  static constexpr int64_t hiddenSize = 640;
  static constexpr int64_t layers = 1;

  // `fusedModel` may be null: then every step runs the two networks.
  RnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel, std::shared_ptr<coreml::MLModel> jointModel,
              std::shared_ptr<coreml::MLModel> fusedModel);

  // Zero states and the blank as last token; the models stay.
  void resetState();

  // Decodes frames skipFrames … min(T, validOutLen) − 1 of `encoderOutput`
  // ([1, H, T] 32-bit float, any strides). `timeOffset` is not used.
  DecodeResult decodeWithEOU(const coreml::MLMultiArray& encoderOutput, int64_t timeOffset, int64_t skipFrames,
                             std::optional<int64_t> validOutLen);

  bool usesFusedModel() const { return fusedModel_ != nullptr; }
  int32_t lastToken() const { return lastToken_; }

 private:
  struct StepResult {
    int32_t token;
    std::shared_ptr<coreml::MLMultiArray> hState;
    std::shared_ptr<coreml::MLMultiArray> cState;
  };

  StepResult step(const std::shared_ptr<coreml::MLMultiArray>& encoderStep) const;
  StepResult referenceStep(const std::shared_ptr<coreml::MLMultiArray>& encoderStep) const;
  StepResult fusedStep(const std::shared_ptr<coreml::MLMultiArray>& encoderStep) const;

  std::shared_ptr<coreml::MLModel> decoderModel_;
  std::shared_ptr<coreml::MLModel> jointModel_;
  std::shared_ptr<coreml::MLModel> fusedModel_;
  std::shared_ptr<coreml::MLMultiArray> hState_;
  std::shared_ptr<coreml::MLMultiArray> cState_;
  int32_t lastToken_ = blankId;
};

}  // namespace aurelo
