#pragma once
// The model files of a llama.cpp speech model folder.

#include <filesystem>
#include <optional>
#include <utility>

namespace stenor {

struct LlamaSpeechSpec {
  // The one model and the one projector (a name starting with "mmproj") among
  // the folder's ".gguf" files; nothing for any other count or an unreadable folder.
  static std::optional<std::pair<std::filesystem::path, std::filesystem::path>> models(
      const std::filesystem::path& folder);
};

}  // namespace stenor
