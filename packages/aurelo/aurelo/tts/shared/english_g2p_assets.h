#pragma once
// EnglishG2PAssets: the English front-end files Kokoro and StyleTTS2 both
// read from one folder, R/kokoro below a models root R: the neural G2P
// model set (the kokoro repository's "g2p-only" variant) and the
// pronunciation lexicon "us_lexicon_cache.json". Each engine says what a
// failure means for it (a warning, or its own error) and logs its own line
// before a download.
//
// Stateless; every operation blocks in the caller's thread and may run from
// several threads at once (the lexicon is written atomically).

#include <filesystem>

#include "aurelo/download/download_progress.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

struct EnglishG2PAssets {
  // R/kokoro for the models root R.
  static std::filesystem::path folder(const std::filesystem::path& modelsRoot);
  // Whether the G2P model set is complete in folder(modelsRoot)
  // (ModelFolderCompleteness).
  static bool hasModels(const std::filesystem::path& modelsRoot);
  // Downloads the G2P model set into folder(modelsRoot); throws the hub's error.
  static void downloadModels(const std::filesystem::path& modelsRoot, const ProgressHandler& progressHandler);
  // `lexiconFolder` (which must exist) once it holds the lexicon, fetched
  // when missing and logged under `logger`; throws the download's error.
  static std::filesystem::path ensureLexicon(const std::filesystem::path& lexiconFolder, const AppLogger& logger);
};

}  // namespace aurelo
