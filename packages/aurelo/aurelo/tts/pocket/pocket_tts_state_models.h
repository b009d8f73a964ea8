#pragma once
// PocketTtsStateModels: the two functions of the stateful PocketTTS model,
// loaded from one package with the function names "prefill" and
// "generate". Immutable; the models may be shared.

#include <memory>

#include "coreml/ml_model.h"

namespace aurelo {

struct PocketTtsStateModels {
  std::shared_ptr<coreml::MLModel> prefill;
  std::shared_ptr<coreml::MLModel> generate;
};

}  // namespace aurelo
