#pragma once
// PocketTtsMimiKeys: the feature names of the streaming Mimi decoder, found
// from its description once per load: the audio output ([1, 1, 1920]), the
// state inputs with their declared shapes, and for each of the canonical
// streaming-state inputs the output that carries its next value (the output
// of the same name, else the next unused output of the same shape, taken in
// trailing-number order).
//
// Immutable values and pure functions; safe from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "coreml/ml_model.h"
#include "foundation/error.h"

namespace aurelo {

struct PocketTtsMimiKeys {
  class DiscoveryError : public foundation::Error {
   public:
    enum class Kind { missingAudioOutput, unmatchedStateInput };

    static DiscoveryError missingAudioOutput();
    static DiscoveryError unmatchedStateInput(std::string name, std::vector<int64_t> shape);

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }  // unmatchedStateInput only
    std::string description() const override;
    std::string domain() const override { return "Aurelo.PocketTtsMimiKeys.DiscoveryError"; }
    int code() const override { return static_cast<int>(kind_); }

   private:
    DiscoveryError(Kind kind, std::string name, std::vector<int64_t> shape)
        : kind_(kind), name_(std::move(name)), shape_(std::move(shape)) {}
    Kind kind_;
    std::string name_;
    std::vector<int64_t> shape_;
  };

  struct StatePair {
    std::string input;
    std::string output;
    bool operator==(const StatePair&) const = default;
  };

  std::string audioOutput;
  std::vector<StatePair> stateMapping;                    // canonical order
  std::map<std::string, std::vector<int64_t>> stateShapes;  // every multi-array input but "latent"

  // The 24 streaming-state inputs in the order the decoder is fed.
  static const std::vector<std::string>& canonicalStateNames();

  // Throws DiscoveryError.
  static PocketTtsMimiKeys discover(const coreml::MLModel& model);
};

}  // namespace aurelo
