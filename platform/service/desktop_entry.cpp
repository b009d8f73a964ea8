/*
 * Maps an application identifier to the program its desktop entry starts. The lookup walks the
 * folders in order, takes the first matching file, reads it and hands the text to a parser that
 * works on text alone. The Exec value is decoded in two layers, the entry's own escapes first and
 * the word's quoting second, and the order matters. A missing file, an unusable entry and a
 * program that is gone all come back as an absent value.
 */
#include "service/desktop_entry.h"

#include <sstream>
#include <system_error>
#include <vector>

#include "foundation/file_io.h"
#include "foundation/paths.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// A string value's escapes: \s \n \t \r \\ (others are kept as written).
std::string unescapedValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (const char next = value[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default: out.push_back('\\'); out.push_back(next);
    }
  }
  return out;
}

// The first word of an Exec line: double quotes group, and inside them a
// backslash keeps the next of " ` $ \ literally.
std::optional<std::string> firstWord(std::string_view exec) {
  size_t i = exec.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  std::string word;
  // An unquoted word runs to the next blank, with quotes and backslashes in it left as they are.
  if (exec[i] != '"') {
    const size_t end = exec.find_first_of(" \t", i);
    return std::string(exec.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
  }
  // Where the file holds \\" unescapedValue leaves \" and this loop turns that into a plain quote
  // instead of closing the word.
  for (++i; i < exec.size(); ++i) {
    if (exec[i] == '"') return word;
    if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
    word.push_back(exec[i]);
  }
  return std::nullopt;  // an unclosed quote
}

std::vector<fs::path> applicationFolders() {
  std::vector<fs::path> folders{foundation::paths::applicationSupportDirectory() / "applications"};
  std::stringstream dirs(foundation::paths::environment("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share"));
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && fs::path(dir).is_absolute()) folders.push_back(fs::path(dir) / "applications");
  return folders;
}

}  // namespace

std::optional<fs::path> desktopEntryProgram(std::string_view entryText) {
  std::istringstream lines{std::string(entryText)};
  bool inEntry = false;
  std::optional<std::string> exec;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Another group's header turns this off again, so an Exec under an action group is not
      // taken.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    const size_t start = line.find_first_not_of(" \t", equals + 1);
    const std::string value = start == std::string::npos ? std::string() : unescapedValue(line.substr(start));
    // Ends the reading at once, even when an Exec line came earlier.
    if (key == "Hidden" && value == "true") return std::nullopt;
    if (key == "Exec" && !exec) exec = value;
  }
  if (!exec) return std::nullopt;
  const auto program = firstWord(*exec);
  // A bare name such as Electron is refused, not searched for in PATH.
  if (!program || !fs::path(*program).is_absolute()) return std::nullopt;
  return fs::path(*program);
}

std::optional<fs::path> installedApplicationEntry(const std::string& identifier) {
  for (const fs::path& folder : applicationFolders()) {
    const fs::path entry = folder / (identifier + ".desktop");
    std::error_code ec;
    // With the error code, a folder that can't be examined counts as having no entry and the
    // search goes on.
    if (fs::is_regular_file(entry, ec)) return entry;
  }
  return std::nullopt;
}

std::optional<fs::path> installedApplicationProgram(const std::string& identifier) {
  const auto entry = installedApplicationEntry(identifier);
  if (!entry) return std::nullopt;
  std::string text;
  try {
    text = foundation::readFile(*entry);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto program = desktopEntryProgram(text);
  if (!program) return std::nullopt;
  std::error_code ec;
  // canonical fails for a path that does not exist, so a stale entry gives no program; later
  // folders are not tried.
  const fs::path resolved = fs::canonical(*program, ec);
  if (ec) return std::nullopt;
  return resolved;
}

}  // namespace service
