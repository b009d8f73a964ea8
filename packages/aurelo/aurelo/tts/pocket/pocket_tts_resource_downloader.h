#pragma once
// PocketTtsResourceDownloader: makes sure what the PocketTTS model store
// loads is in the local cache: the language pack of one language, single
// voice files, the Mimi encoder used for voice cloning, and the
// BOS-before-voice vector of packs cached before it existed.
//
// Layout (root: the given directory, else the synthesis cache root):
//   root/Models/pocket-tts                         repository folder
//   root/Models/pocket-tts/v2.1/<language>         language root (the pack)
//   <language root>/constants_bin/<voice>.safetensors
//   root/Models/pocket-tts/mimi_encoderv2.mlmodelc
//
// A pack counts as cached only when every name the placement needs is
// complete by the engine's rule (ModelFolderCompleteness), and constants_bin
// holds the files the constants loader reads. An interrupted download therefore runs again, and the hub
// resumes what it had received.
//
// Stateless; every operation blocks in the caller's thread. Single files are
// written atomically.

#include <filesystem>
#include <optional>
#include <string>

#include "aurelo/download/download_progress.h"
#include "aurelo/download/family_configs.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/tts/pocket/pocket_tts_voice_data.h"

namespace aurelo {

struct PocketTtsResourceDownloader {
  static const AppLogger& logger();

  // The language root. Throws the cache root's, the hub's or a file error;
  // modelNotFound when an ane-state pack lacks "pocket_state.mlmodelc".
  static std::filesystem::path ensureModels(PocketTtsLanguage language,
                                            const std::optional<std::filesystem::path>& directory,
                                            PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                            const ProgressHandler& progressHandler = nullptr);
  // The voice's conditioning, fetched first when its file is missing.
  static PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language,
                                        const std::filesystem::path& languageRoot);
  // The encoder's folder; downloadFailed when the download did not bring it.
  static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);

  // The repository folder for `directory` (root/Models/pocket-tts).
  static std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);
  // Whether a downloaded pack file is left out: ".DS_Store", "verify.wav",
  // model packages and anything below a "constants" folder.
  static bool shouldSkipAsset(const std::string& path);
  // Whether every name of the placement's set is complete below the language root.
  static bool isPackComplete(const std::filesystem::path& languageRoot, PocketTtsPrecision precision,
                             PocketTtsModelPlacement placement);
};

}  // namespace aurelo
