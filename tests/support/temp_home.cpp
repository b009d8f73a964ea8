/*
 * Gives a test its own directory tree and points the home, XDG and temporary directory variables
 * into it until the object is destroyed. Each variable's earlier value is kept on its first change
 * and put back at the end. The environment belongs to the whole process, so overlapping objects
 * must be destroyed in reverse order.
 */
#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {

TempHome::TempHome() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantle-test-XXXXXX";
  // mkdtemp replaces the six X's in place, so the pattern must be a writable string.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  const fs::path runtime = root_ / "runtime";
  for (const char* sub : {"home", "data", "state", "cache", "config", "runtime", "tmp"})
    fs::create_directories(root_ / sub);
  ::chmod(runtime.c_str(), 0700);
  setEnv("HOME", (root_ / "home").string());
  setEnv("XDG_DATA_HOME", (root_ / "data").string());
  setEnv("XDG_STATE_HOME", (root_ / "state").string());
  setEnv("XDG_CACHE_HOME", (root_ / "cache").string());
  setEnv("XDG_CONFIG_HOME", (root_ / "config").string());
  setEnv("XDG_RUNTIME_DIR", runtime.string());
  setEnv("TMPDIR", (root_ / "tmp").string());
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempHome::setEnv(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change saves, so later calls cannot overwrite the original; nullopt records a
  // variable that was unset.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

void writeText(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path buildDirectory() { return VANTLE_BUILD_DIR; }
fs::path binaryDirectory() { return buildDirectory() / "bin"; }
fs::path sourceDirectory() { return VANTLE_SOURCE_DIR; }
fs::path cmakeCommand() { return VANTLE_CMAKE_COMMAND; }

}  // namespace support
