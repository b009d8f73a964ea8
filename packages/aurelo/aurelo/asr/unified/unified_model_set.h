#pragma once
// UnifiedModelSet: the models both Unified recognisers load from one folder
// of the "parakeet-unified-en-0.6b" repository (an encoder of their own, the
// shared prediction network and single-step joint, "vocab.json"), with the
// greedy decoder and the mel front end built on them; the encoding of one
// window; and the rule by which the folder is found in the cache or fetched.
//
// Not thread-safe: each recogniser owns one and touches it only from its
// serialised operations.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "aurelo/asr/streaming/tokenizer.h"
#include "aurelo/asr/unified/unified_config.h"
#include "aurelo/asr/unified/unified_mel_extractor.h"
#include "aurelo/asr/unified/unified_rnnt_decoder.h"
#include "aurelo/download/download_progress.h"
#include "aurelo/download/model_own_files.h"
#include "aurelo/download/model_names.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"

namespace aurelo {

struct UnifiedModelSet {
  // What the encoder made of one window: its [1, C, T] "encoder" output and
  // how many of those frames are valid ("encoder_length", kept within 0..T).
  struct EncodedWindow {
    std::shared_ptr<coreml::MLMultiArray> encoded;
    int64_t frames = 0;
  };

  std::shared_ptr<coreml::MLModel> encoder;
  std::shared_ptr<coreml::MLModel> decoder;
  std::shared_ptr<coreml::MLModel> jointDecision;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::unique_ptr<UnifiedRnntDecoder> rnntDecoder;
  std::optional<UnifiedMelExtractor> melExtractor;

  // The configuration a recogniser makes when given none: CPU and Neural
  // Engine, low-precision accumulation allowed.
  static coreml::MLModelConfiguration defaultConfiguration();
  // An 8-bit encoder asked to run on every unit runs on CPU and Neural
  // Engine instead; otherwise the configuration as given.
  static coreml::MLModelConfiguration encoderConfiguration(UnifiedEncoderPrecision precision,
                                                           const coreml::MLModelConfiguration& base);

  // Loads, in order, folder/encoderFile, the prediction network and the
  // joint (CPU only), and the vocabulary; then builds the decoder and a
  // front end for windows of `windowSamples`. Each model is kept as soon as
  // it has loaded, so a failure leaves what came before it. The vocabulary
  // is parsed through `ownFiles`.
  void load(const std::filesystem::path& folder, const std::string& encoderFile, UnifiedEncoderPrecision precision,
            const coreml::MLModelConfiguration& base, const UnifiedConfig& config, int windowSamples,
            ModelOwnFiles& ownFiles);
  void clear();
  // The mel features of `window` (its first `validSamples` real, the rest
  // padding) through the encoder. Throws ASRError::notInitialized without
  // the front end or the encoder, ASRError::processingFailed when an
  // encoder output is missing or malformed, the model layer's errors as
  // they are.
  EncodedWindow encodeWindow(std::span<const float> window, int64_t validSamples) const;
  bool complete() const { return encoder && decoder && jointDecision && tokenizer && rnntDecoder && melExtractor; }
};

// What a recogniser asks of the cache: its required files, the hub variant
// and extra names that fetch them, and the words of its log lines.
struct UnifiedFolderRequest {
  std::filesystem::path base;  // the models directory
  NameSet required;
  std::optional<std::string> variant;
  NameSet additionalModelNames;
  std::string description;  // "Parakeet Unified models", ...
};

// Loads the repository folder below request.base, first fetching it when
// any required file is missing or incomplete (ModelFolderCompleteness: an
// interrupted download is completed), and
// repairs a failed load by ModelFolderRepair's rule; `load` parses the
// folder's own files through the ModelOwnFiles it is given, so a damaged
// vocabulary counts as the model's fault. Returns the folder.
std::filesystem::path loadUnifiedFolder(const UnifiedFolderRequest& request, const ProgressHandler& progressHandler,
                                        const AppLogger& logger,
                                        const std::function<void(const std::filesystem::path&, ModelOwnFiles&)>& load);

}  // namespace aurelo
