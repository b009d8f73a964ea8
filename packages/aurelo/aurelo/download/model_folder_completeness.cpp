#include "aurelo/download/model_folder_completeness.h"

#include <cstring>
#include <optional>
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
// The first one missing, relative to the bundle. A program that is not a
// regular file (a FIFO would hold the reader for good) is a gap unread.
std::optional<fs::path> programGap(const fs::path& bundle) {
  if (!present(bundle / "coremldata.bin")) return fs::path("coremldata.bin");
  std::string program;
  try {
    program = foundation::readRegularFile(bundle / "model.mil");
  } catch (const foundation::Error&) {
    return fs::path("model.mil");
  }
  constexpr std::string_view kPrefix = "@model_path/";
  for (size_t at = program.find(kPrefix); at != std::string::npos; at = program.find(kPrefix, at)) {
    at += kPrefix.size();
    const size_t end = program.find('"', at);
    if (end == std::string::npos) return fs::path("model.mil");  // cut off inside a name
    const fs::path weight = program.substr(at, end - at);
    if (!present(bundle / weight)) return weight;
  }
  return std::nullopt;
}

// Every file and folder below `folder`: no half-received file (named as the
// file it would become), and every compiled model folder with its program
// and weights. An unreadable folder is its own gap (the empty path).
std::optional<fs::path> unsettledBelow(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (endsWith(name, ".partial"))
      return path.parent_path().lexically_relative(folder) / name.substr(0, name.size() - std::strlen(".partial"));
    if (isCompiledModelName(path) && isDirectory(path))
      if (auto gap = programGap(path)) return path.lexically_relative(folder) / *gap;
  }
  if (ec) return fs::path();
  return std::nullopt;
}

// The gap of `entry` relative to it; the empty path for the entry itself.
std::optional<fs::path> entryGap(const fs::path& entry) {
  if (!present(entry)) return fs::path();
  if (!isDirectory(entry)) return isCompiledModelName(entry) ? std::optional(fs::path()) : std::nullopt;
  if (isCompiledModelName(entry))
    if (auto gap = programGap(entry)) return gap;
  return unsettledBelow(entry);
}

}  // namespace

bool ModelFolderCompleteness::isEntryComplete(const fs::path& entry) { return !entryGap(entry); }

bool ModelFolderCompleteness::isComplete(const fs::path& folder, const NameSet& names) {
  for (const std::string& name : names)
    if (!isEntryComplete(folder / name)) return false;
  return true;
}

std::optional<std::string> ModelFolderCompleteness::firstGap(const fs::path& folder, const std::string& name) {
  const auto gap = entryGap(folder / name);
  if (!gap) return std::nullopt;
  if (gap->empty()) return name;
  return (fs::path(name) / *gap).lexically_normal().generic_string();
}

NameSet ModelFolderCompleteness::begun(const fs::path& folder, const NameSet& optional) {
  NameSet found;
  for (const std::string& name : optional)
    if (present(folder / name) || present(folder / (name + ".partial"))) found.insert(name);
  return found;
}

std::vector<std::string> ModelFolderCompleteness::gaps(const fs::path& folder, const NameSet& names) {
  std::vector<std::string> found;
  for (const std::string& name : names)
    if (auto gap = firstGap(folder, name)) found.push_back(std::move(*gap));
  return found;
}

}  // namespace aurelo
