#pragma once
// TempHome points HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME,
// XDG_CONFIG_HOME, XDG_RUNTIME_DIR and TMPDIR at a fresh folder for the
// lifetime of the object, restores the previous values afterwards and
// removes the folder. Not thread-safe: the environment is process-wide, so
// make one at the start of a test, before any thread starts.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace support {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }

  // Sets one more variable for this object's lifetime.
  void setEnv(const std::string& name, const std::optional<std::string>& value);

 private:
  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A gtest fixture that owns a TempHome.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHome tempHome;
};

// Writes `text` to `path`, creating folders.
void writeText(const fs::path& path, const std::string& text);
std::string readText(const fs::path& path);

// The build tree's folder of executables (build/bin), the build tree and
// the source tree.
fs::path binaryDirectory();
fs::path buildDirectory();
fs::path sourceDirectory();
// The cmake program that configured the build tree.
fs::path cmakeCommand();

}  // namespace support
