#include "aurelo/download/model_folder_completeness.h"

#include <string_view>
#include <system_error>

#include "foundation/error.h"
#include "foundation/file_io.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool isCompiledModelName(const fs::path& path) { return endsWith(path.filename().string(), ".mlmodelc"); }

// The program and its marker, and every weight file the program names; the
// program is scanned as plain text, the way the executor resolves blob paths.
bool holdsProgramAndWeights(const fs::path& bundle) {
  if (!present(bundle / "coremldata.bin")) return false;
  std::string program;
  try {
    program = foundation::readFile(bundle / "model.mil");
  } catch (const foundation::Error&) {
    return false;
  }
  constexpr std::string_view kPrefix = "@model_path/";
  for (size_t at = program.find(kPrefix); at != std::string::npos; at = program.find(kPrefix, at)) {
    at += kPrefix.size();
    const size_t end = program.find('"', at);
    if (end == std::string::npos) return false;
    if (!present(bundle / program.substr(at, end - at))) return false;
  }
  return true;
}

// Every file and folder below `folder`: no half-received file, and every
// compiled model folder with its program and weights.
bool settledBelow(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (endsWith(path.filename().string(), ".partial")) return false;
    if (isCompiledModelName(path) && isDirectory(path) && !holdsProgramAndWeights(path)) return false;
  }
  return !ec;
}

}  // namespace

bool ModelFolderCompleteness::isEntryComplete(const fs::path& entry) {
  if (!present(entry)) return false;
  if (!isDirectory(entry)) return !isCompiledModelName(entry);
  if (isCompiledModelName(entry) && !holdsProgramAndWeights(entry)) return false;
  return settledBelow(entry);
}

bool ModelFolderCompleteness::isComplete(const fs::path& folder, const NameSet& names) {
  for (const std::string& name : names)
    if (!isEntryComplete(folder / name)) return false;
  return true;
}

}  // namespace aurelo
