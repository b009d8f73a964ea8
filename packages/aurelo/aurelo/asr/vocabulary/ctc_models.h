#pragma once
// CtcModels: the second, separate CTC recogniser that custom-vocabulary
// boosting runs beside the TDT recogniser: a mel-spectrogram model, an audio
// encoder whose CTC head gives per-frame token scores, and the CTC token
// vocabulary, for one model size (CtcModelVariant). Also where a variant's
// files live and how they are downloaded and loaded.
//
//   CtcModels models = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m);
//   CtcKeywordSpotter spotter(models, models.blankId());
//
// The bundle is an immutable value; copies share the two loaded models,
// which serve any number of predictions at once. The static operations keep
// no state and may run concurrently, but two downloads of one variant must
// not (the hub does not serialise them).
//
// Models are obtained through an AsrModelStore (default: the model hub); a
// failed request is repaired by ModelFolderRepair's one rule.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/asr/vocabulary/ctc_decoding.h"
#include "aurelo/download/repo.h"
#include "coreml/ml_model.h"

namespace aurelo {

enum class CtcModelVariant { ctc110m, ctc06b };

// "ctc110m", "ctc06b".
std::string_view rawValue(CtcModelVariant variant);
// The variant of exactly that raw value, or none.
std::optional<CtcModelVariant> ctcModelVariant(std::string_view rawValue);
const std::vector<CtcModelVariant>& allCtcModelVariants();
// "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
std::string displayName(CtcModelVariant variant);
Repo repository(CtcModelVariant variant);

struct CtcModels {
  std::shared_ptr<coreml::MLModel> melSpectrogram;  // "MelSpectrogram.mlmodelc": audio in, mel out
  std::shared_ptr<coreml::MLModel> encoder;         // "AudioEncoder.mlmodelc": mel in, CTC scores out
  coreml::MLModelConfiguration configuration;       // what both were loaded with
  CtcVocabulary vocabulary;                         // token id → piece, from "vocab.json"
  CtcModelVariant variant = CtcModelVariant::ctc110m;

  // The blank's class: the one after the largest token id (each frame's last
  // score). Counting the entries instead would be wrong for ids with gaps.
  // Throws AsrModelsError::loadingFailed when the largest id leaves no room
  // for it in an int (a load therefore refuses such a vocabulary).
  int blankId() const;

  // cpuAndNeuralEngine, low-precision GPU accumulation allowed.
  static coreml::MLModelConfiguration defaultConfiguration();
  // Application Support/Aurelo/Models/<the variant's folder name>.
  static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
  // Both compiled models and "vocab.json" are complete in `at`
  // (ModelFolderCompleteness; nothing is opened).
  static bool modelsExist(const std::filesystem::path& at);

  // Makes sure the variant's files are in `to` (default: the cache folder)
  // and returns it; `force` removes what is there first. The hub fills the
  // variant's folder beside `to`'s last component.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to,
                                        CtcModelVariant variant, bool force = false,
                                        AsrModelStore* store = nullptr);
  // Loads both models through the store (which fetches what is missing)
  // and the vocabulary of `from`. Throws AsrModelsError or the store's error.
  static CtcModels load(const std::filesystem::path& from, CtcModelVariant variant,
                        AsrModelStore* store = nullptr);
  // Loads both models straight from `from`, compiling a model whose direct
  // load fails. Throws AsrModelsError::modelNotFound or the layer's error.
  static CtcModels loadDirect(const std::filesystem::path& from, CtcModelVariant variant);
  static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& to,
                                   CtcModelVariant variant, AsrModelStore* store = nullptr);

  // "vocab.json" of `from`: an object of decimal ids to token texts. Throws
  // modelNotFound when it is absent, the read or parse error, and
  // loadingFailed for any other shape or when it holds no token: spotting
  // with such a vocabulary would be silently wrong.
  static CtcVocabulary loadVocabulary(const std::filesystem::path& from);
};

}  // namespace aurelo
