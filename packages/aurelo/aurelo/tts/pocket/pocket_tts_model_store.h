#pragma once
// PocketTtsModelStore: everything the PocketTTS synthesiser loads from disk
// for one language pack: the models of the chosen placement, the constants
// bundle, the conditioning of each voice asked for, the feature names found
// on the models, and the Mimi encoder used for voice cloning (loaded only
// when asked). Files come through PocketTtsResourceDownloader.
//
// Placements: gpu and ane load the conditioning, flow-LM step, flow decoder
// and Mimi decoder models; ane-state loads the stateful model twice (its
// "prefill" and "generate" functions) and the Mimi decoder.
//
// A load either completes (models, keys, Mimi keys and constants) and marks
// the store loaded, or stores nothing of it, so a failed load is retried in
// full by the next loadIfNeeded().
//
// Thread-safe: loads are serialised with each other; accessors only take the
// state lock and never wait for a load.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aurelo/download/family_configs.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/tts/pocket/pocket_tts_constants_bundle.h"
#include "aurelo/tts/pocket/pocket_tts_layer_keys.h"
#include "aurelo/tts/pocket/pocket_tts_mimi_keys.h"
#include "aurelo/tts/pocket/pocket_tts_state_models.h"
#include "aurelo/tts/pocket/pocket_tts_voice_data.h"
#include "coreml/ml_model.h"

namespace aurelo {

class PocketTtsModelStore {
 public:
  using Model = std::shared_ptr<coreml::MLModel>;

  // `directory` absent: the synthesis cache root. Nothing is loaded.
  PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                      PocketTtsPrecision precision, PocketTtsModelPlacement placement);

  PocketTtsLanguage language() const { return language_; }
  PocketTtsPrecision precision() const { return precision_; }
  PocketTtsModelPlacement placement() const { return placement_; }

  // Downloads when needed and loads the placement's models, keys and
  // constants; returns at once once loaded. Errors pass through unchanged.
  void loadIfNeeded();

  // Each throws modelNotFound naming what is absent.
  PocketTtsStateModels stateModels() const;
  Model condStep() const;
  Model condPrefill() const;
  bool hasCondPrefill() const;
  std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
  Model flowlmStep() const;
  Model flowDecoder() const;
  Model mimiDecoder() const;
  std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
  PocketTtsLayerKeys condStepLayerKeys() const;
  PocketTtsLayerKeys flowLMStepLayerKeys() const;
  PocketTtsMimiKeys mimiDecoderKeys() const;
  std::filesystem::path repoDir() const;

  // The voice's conditioning, cached by the name as given.
  PocketTtsVoiceData voiceData(const std::string& voice);

  void loadMimiEncoderIfNeeded();
  Model mimiEncoder() const;
  // Whether the encoder is in the repository folder; false before the pack is known.
  bool isMimiEncoderAvailable() const;

  static const AppLogger& logger();

 private:
  struct Loaded {
    Model condModel, flowlmStepModel, flowDecoderModel, mimiDecoderModel;
    std::optional<PocketTtsStateModels> stateModels;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    std::optional<PocketTtsLayerKeys> condLayerKeys, flowlmLayerKeys;
    std::optional<PocketTtsMimiKeys> mimiKeys;
  };

  Loaded loadStatePipeline(const std::filesystem::path& root) const;
  Model model(Model Loaded::*field, const char* message) const;
  Loaded loadModelPipeline(const std::filesystem::path& root) const;

  const PocketTtsLanguage language_;
  const std::optional<std::filesystem::path> directory_;
  const PocketTtsPrecision precision_;
  const PocketTtsModelPlacement placement_;

  std::mutex loadMutex_;  // serialises loads (held across downloads and model loads)
  mutable std::mutex mutex_;  // guards everything below; never held across a load
  std::optional<Loaded> loaded_;
  std::optional<std::filesystem::path> languageRootDirectory_;
  std::map<std::string, PocketTtsVoiceData> voiceCache_;
  Model mimiEncoderModel_;
};

}  // namespace aurelo
