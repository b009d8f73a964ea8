/*
 * Holds the allocation, clearing and hand-over of the LSTM arrays that carry one stream between
 * prediction network runs.
 */
#include "aurelo/asr/parakeet/tdt_decoder_state.h"

#include <exception>
#include <new>

#include "aurelo/asr/asr_error.h"
#include "aurelo/download/download_error.h"
#include "aurelo/shared/ane_memory_utils.h"

namespace aurelo {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

void zero(MLMultiArray& array) {
  for (int64_t k = 0; k < array.count(); ++k) array.setValue(k, 0.0);
}

std::shared_ptr<MLMultiArray> zeroedState(int layers) {
  auto array = ANEMemoryUtils::createAlignedArray({layers, 1, TdtDecoderState::kPredictionWidth},
                                                  MLMultiArrayDataType::float32, true);
  // The first prediction must start from zeros whatever the allocator leaves in the memory.
  zero(*array);
  return array;
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(zeroedState(decoderLayers)), cellState(zeroedState(decoderLayers)) {}

TdtDecoderState TdtDecoderState::make(int decoderLayers) {
  try {
    return TdtDecoderState(decoderLayers);
  } catch (const std::exception& error) {
    throw ASRError::processingFailed("Failed to allocate decoder state: " + describe(error));
  }
}

// Copies share only the arrays: another copy keeps its own lastToken, predictorOutput and
// timeJump.
void TdtDecoderState::reset() {
  zero(*hiddenState);
  zero(*cellState);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
}

// Swaps pointers instead of copying elements, so when the network returns a new array, an earlier
// copy of the state keeps the former one. Each name is handled by itself: h_out alone still
// replaces hiddenState.
void TdtDecoderState::update(const coreml::MLFeatureProvider& decoderOutput) {
  if (auto h = decoderOutput.featureValue("h_out"); h && h->multiArrayValue())
    hiddenState = h->multiArrayValue();
  if (auto c = decoderOutput.featureValue("c_out"); c && c->multiArrayValue())
    cellState = c->multiArrayValue();
}

}  // namespace aurelo
