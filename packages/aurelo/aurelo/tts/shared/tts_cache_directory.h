#pragma once
// TtsCacheDirectory: the root folder of the synthesis model cache,
// "~/.cache/aurelo". Every synthesiser's downloader lays "Models/<repo>"
// below it. Stateless; safe from any thread.

#include <filesystem>

namespace aurelo {

struct TtsCacheDirectory {
  // The root, created with its missing parents when nothing stands at its
  // path (whatever stands there, even a plain file, is returned as it is).
  // Throws the platform's file error when the folder cannot be made.
  static std::filesystem::path ensure();
};

}  // namespace aurelo
