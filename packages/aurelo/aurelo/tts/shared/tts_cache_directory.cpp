#include "aurelo/tts/shared/tts_cache_directory.h"

#include <sys/stat.h>

#include "foundation/file_io.h"
#include "foundation/paths.h"

namespace aurelo {

std::filesystem::path TtsCacheDirectory::ensure() {
  std::filesystem::path root = foundation::paths::homeDirectory() / ".cache" / "aurelo";
  struct stat info {};
  // Existence only: a plain file at the path is handed back like a folder.
  if (::stat(root.c_str(), &info) != 0) foundation::createDirectories(root);
  return root;
}

}  // namespace aurelo
