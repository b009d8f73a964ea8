#pragma once
// ActiveLiveDictation: the record of the dictation that is recording, kept
// by the runtime state from a successful start until the dictation is
// stopped, cancelled or interrupted, and read by its processing (the
// recognition pipeline), cancel and interruption. A plain value; the capture
// and the prepared model are shared with whoever else holds them.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "stenor/dictation/live_audio_capture.h"
#include "stenor/foundation/dictation_preferences.h"
#include "stenor/runtimes/aurelo_model_repository.h"

namespace stenor {

struct ActiveLiveDictation {
  std::optional<std::string> asrArtifactPath;  // the folder or file of the selected speech model
  std::optional<pid_t> targetPID;              // the application the text goes to
  DictationPreferences preferences;            // as loaded at start
  std::shared_ptr<PreparedSpeechModel> preparedSpeechModel;  // runtime "aurelo" only
  std::string sessionId;
  std::string mode;  // "talk", "dictate", "refine", "notes", ...
  std::shared_ptr<LiveAudioCapture> capture;
  std::filesystem::path audioOutput;       // the recording
  std::filesystem::path transcriptOutput;  // the transcript text file
  std::string commandTemplate;             // placeholders {audio}, {output}, {language}
  std::optional<std::string> asrModelId;
  std::optional<std::string> asrRuntimeId;
  std::optional<std::string> asrFamily;
  std::optional<std::string> cleanupCommandTemplate;
  std::optional<std::string> cleanupModelId;
  std::optional<std::filesystem::path> storeDB;
  std::optional<std::filesystem::path> statusDir;
};

}  // namespace stenor
