#pragma once
// PocketTtsLayerKeys: the output names of a PocketTTS conditioning or
// flow-LM model, per transformer layer in layer order: the cache outputs
// (the joint K/V cache, or the K cache of the split layout), the V cache
// outputs (split layout only), the position outputs, and for the flow-LM
// step model its transformer output and end-of-speech logit.
//
// The GPU variants name their outputs freely, so they are found by their
// declared shapes; the Neural Engine variants use fixed names.
//
// Immutable values and pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/ml_model.h"
#include "foundation/error.h"

namespace aurelo {

struct PocketTtsLayerKeys {
  enum class ModelKind { cond, flowlm };

  class DiscoveryError : public foundation::Error {
   public:
    enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };

    static DiscoveryError shapeMismatch(std::string modelName, int expectedLayers, int actualCaches);
    static DiscoveryError positionMismatch(std::string modelName, int cacheCount, int positionCount);
    static DiscoveryError missingFlowLMOutputs(std::string modelName, bool hasTransformer, bool hasEos);

    Kind kind() const { return kind_; }
    std::string description() const override { return description_; }
    std::string domain() const override { return "Aurelo.PocketTtsLayerKeys.DiscoveryError"; }
    int code() const override { return static_cast<int>(kind_); }

   private:
    DiscoveryError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
    Kind kind_;
    std::string description_;
  };

  std::vector<std::string> cacheKeys;
  std::optional<std::vector<std::string>> vCacheKeys;  // present: the split cache layout
  std::vector<std::string> positionKeys;
  std::optional<std::string> transformerOut;
  std::optional<std::string> eosLogit;

  bool operator==(const PocketTtsLayerKeys&) const = default;

  // Classifies the model's outputs by declared shape: [2, 1, 512, 16, 64]
  // caches, [1] positions, [1, 1, 1024] the transformer output, [1, 1, 1]
  // the EOS logit. Throws DiscoveryError (cache count, then position count,
  // then the flow-LM outputs).
  static PocketTtsLayerKeys discover(const coreml::MLModel& model, ModelKind kind, int expectedLayers,
                                     const std::string& modelName);
  static PocketTtsLayerKeys aneKeys(int layers, ModelKind kind);

  // The run of Unicode number characters ending the name, read as a decimal
  // integer; absent when there is none or it is not plain ASCII digits that fit.
  static std::optional<std::int64_t> trailingNumber(std::string_view name);
  // (n - 1) / 2 for "new_cache_<n>[_...]", absent otherwise.
  static std::optional<std::int64_t> cacheLayerIndex(std::string_view name);
};

}  // namespace aurelo
