#pragma once
// The per-frame arrays of the multilingual recogniser's decoders: one frame
// of the encoder output ("encoded" [1, D, T], time last) or of its joint
// projection ("encoder_proj" [1, T, P], time in the middle), the first step
// of the prediction network's output, and the best token of a score array.
//
// Model outputs may have any strides and, for scores, 16- or 32-bit floats;
// every read goes through the strides and the element type. Their shapes come
// from model files, so each is checked before it is read: a shape that does
// not fit throws ASRError.processingFailed naming the stage and the array.
//
// Stateless functions; safe from any thread on arrays nobody writes meanwhile.

#include <cstdint>
#include <memory>
#include <string>

#include "coreml/ml_multi_array.h"

namespace aurelo {

struct NemotronMultilingualStepTensors {
  // Frame t of "encoded" into the contiguous storage of `buffer`, which must
  // hold exactly D elements.
  static void fillEncoderStep(coreml::MLMultiArray& buffer, const coreml::MLMultiArray& encoded, int64_t t);
  // Row t of "encoder_proj" into `buffer`, which must hold exactly P elements.
  static void fillEncoderProjStep(coreml::MLMultiArray& buffer, const coreml::MLMultiArray& encoderProj, int64_t t);
  // New contiguous [1, D, 1] and [1, 1, P] arrays of the same frames.
  static std::shared_ptr<coreml::MLMultiArray> extractEncoderStep(const coreml::MLMultiArray& encoded, int64_t t);
  static std::shared_ptr<coreml::MLMultiArray> extractEncoderProjStep(const coreml::MLMultiArray& encoderProj,
                                                                      int64_t t);
  // Column 0 of "decoder_out" [1, H, U] as a new [1, H, 1] array.
  static std::shared_ptr<coreml::MLMultiArray> sliceDecoderOutput(const coreml::MLMultiArray& decoderOut);

  // The index (in logical row-major order) of the largest element; among
  // equals the lowest wins. When no element is finite and above the lowest
  // float (all -infinity or NaN, or none at all) the answer is `blank`.
  static int64_t findMaxIndex(const coreml::MLMultiArray& scores, int64_t blank);
  // The best token of row r of batched scores [1, rows, 1, V], with the
  // same rule. Throws when the scores are not of that rank or have no row r.
  static int64_t findRowMaxIndex(const coreml::MLMultiArray& scores, int64_t row, int64_t blank);

  // Throws ASRError.processingFailed("<stage>: `<name>` has shape [..];
  // expected <expected>") unless `ok`.
  static void requireShape(bool ok, const std::string& stage, const std::string& name,
                           const coreml::MLMultiArray& array, const std::string& expected);
};

}  // namespace aurelo
