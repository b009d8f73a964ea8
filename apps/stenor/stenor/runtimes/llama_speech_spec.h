#pragma once
// The model files of a llama.cpp speech model folder and how to serve them.

#include <filesystem>
#include <optional>
#include <utility>

#include "stenor/foundation/default_locations.h"
#include "stenor/runtimes/resident_llama_server.h"

namespace stenor {

// Which files of an audio-capable llama.cpp model to serve, and with which
// llama-server: the model, its projector and a context of 4096 tokens.
struct LlamaSpeechSpec {
  LlamaServerLaunch launch;

  friend bool operator==(const LlamaSpeechSpec&, const LlamaSpeechSpec&) = default;

  // How to serve an installed model folder, or nothing when the folder does
  // not check out, holds no single model and projector, or no llama-server
  // is found (searched from this program's own path). Never throws.
  static std::optional<LlamaSpeechSpec> resolve(const std::optional<std::string>& artifactPath,
                                                const Environment& environment);

  // The one model and the one projector (a name starting with "mmproj") among
  // the folder's ".gguf" files; nothing for any other count or an unreadable folder.
  static std::optional<std::pair<std::filesystem::path, std::filesystem::path>> models(
      const std::filesystem::path& folder);
};

}  // namespace stenor
