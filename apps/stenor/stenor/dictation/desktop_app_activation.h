#pragma once
// Brings the desktop application ("io.quorb.vantle.desktop") to the front or
// launches it, optionally naming one of its screens; reopening the agent
// opens it too. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stenor {

inline constexpr const char* kDesktopBundleIdentifier = "io.quorb.vantle.desktop";

enum class DesktopSurface { settings, setup };

std::string rawValue(DesktopSurface surface);

struct DesktopRunningApplication {
  int pid = 0;
  std::optional<std::filesystem::path> executable;
  friend bool operator==(const DesktopRunningApplication&, const DesktopRunningApplication&) = default;
};

struct DesktopLaunchConfiguration {
  bool createsNewApplicationInstance = true;
  bool activates = true;
  std::vector<std::string> arguments;
  friend bool operator==(const DesktopLaunchConfiguration&, const DesktopLaunchConfiguration&) = default;
};

// What the platform offers about applications. `openApplication` calls its
// completion on the main thread (an error text, or none on success).
class DesktopApplicationPlatform {
 public:
  virtual ~DesktopApplicationPlatform() = default;
  virtual std::vector<DesktopRunningApplication> runningApplications(const std::string& bundleIdentifier) = 0;
  virtual int currentProcessID() = 0;
  virtual void activateAllWindows(int pid) = 0;
  virtual std::optional<std::filesystem::path> applicationLocation(const std::string& bundleIdentifier) = 0;
  virtual void openApplication(const std::filesystem::path& location, const DesktopLaunchConfiguration& configuration,
                               std::function<void(std::optional<std::string> error)> completion) = 0;
};

// Linux: programs of the bundle found through /proc, windows raised over X11
// (nothing without a display), the location of a running one's bundle or
// else of the bundle its installed desktop entry starts, and
// "<bundle>/bin/Electron" started as a child.
std::unique_ptr<DesktopApplicationPlatform> makeLinuxDesktopApplicationPlatform();

// The bundle that the installed desktop entry of `bundleIdentifier` starts,
// when that bundle carries the identifier; none otherwise.
std::optional<std::filesystem::path> installedApplicationLocation(const std::string& bundleIdentifier);

// The desktop application this agent belongs to: the bundle the agent runs
// from when that bundle is the desktop application's, else the one its
// installed desktop entry starts; none otherwise.
std::optional<std::filesystem::path> desktopApplicationBundle();

// Asks every program of `desktopApplicationBundle()` but this process to
// terminate, as quitting the agent or installing an update does. Programs of
// other copies of the bundle are left alone.
void terminateDesktopApplication();

class DesktopAppActivation {
 public:
  explicit DesktopAppActivation(std::unique_ptr<DesktopApplicationPlatform> platform);

  static DesktopAppActivation& shared();

  void openDesktop(std::optional<DesktopSurface> surface);
  // The first program of the bundle that is not this process and whose
  // executable is named exactly "Electron".
  std::optional<DesktopRunningApplication> runningDesktop() const;
  // Opens the desktop application; the platform does nothing further.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);

  std::optional<DesktopSurface> reopenSurface;

 private:
  bool opening_ = false;
  std::unique_ptr<DesktopApplicationPlatform> platform_;
};

}  // namespace stenor
