#pragma once
// Supertonic3ResourceDownloader: makes sure the Supertonic-3 files are in
// the local model cache, fetching what is missing from the model hub.
//
// Layout (root: the caller's directory, else the synthesis cache root +
// "Models"):
//   root/supertonic-3/{TextEncoder,DurationPredictor,Vocoder}.mlmodelc
//   root/supertonic-3/tts.json, unicode_indexer.json
//   root/supertonic-3/VectorEstimator.mlmodelc             (fp16 dynamic)
//   root/supertonic-3/VectorEstimatorVariants/<variant>.mlmodelc
//   root/supertonic-3/voice_styles/<voice>.json
//
// A compiled bundle counts as cached only when it is complete (its program,
// marker and every weight file it names), so a set an interrupted download
// left behind is fetched again rather than trusted.
//
// Stateless; every operation blocks in the caller's thread.

#include <filesystem>
#include <optional>
#include <string>

#include "aurelo/download/download_progress.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/supertonic/supertonic3_voice.h"
#include "aurelo/tts/supertonic/supertonic3_voice_style.h"

namespace aurelo {

struct Supertonic3ResourceDownloader {
  static const AppLogger& logger();

  // root/supertonic-3 once every file of the variant ("dyn-<q>", "ane-<q>",
  // absent for fp16) is there. Throws downloadFailed with the hub's text,
  // or the cache root's file-system error.
  static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                            const std::optional<std::string>& veVariant,
                                            const ProgressHandler& progressHandler = nullptr);
  // The voice's style file, fetched alone when absent. Throws
  // downloadFailed "voice <V>: <text>" or "voice <V> missing after download".
  static std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice,
                                                  const std::optional<std::filesystem::path>& directory,
                                                  const ProgressHandler& progressHandler = nullptr);
  // downloadVoiceStyle, then Supertonic3VoiceStyle::load.
  static Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice,
                                              const std::optional<std::filesystem::path>& directory,
                                              const ProgressHandler& progressHandler = nullptr);

 private:
  static std::filesystem::path defaultCacheRoot();
};

}  // namespace aurelo
