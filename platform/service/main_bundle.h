#pragma once
// The folder the running program was installed as, in place of the
// platform's main bundle. The executable is /proc/self/exe with links
// resolved; the bundle is the folder above the executable's own
// (<bundle>/bin/stenor), which for the desktop application is
// ".../Vantle.app". Its identifier is CFBundleIdentifier of
// <bundle>/Contents/Info.plist, absent when that file is missing, unreadable
// or has none. The layout under "Contents" keeps the application's own
// (Contents/Library/LaunchAgents/ carries the agent's definition).
// Stateless; reads the file system on every call; safe from any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace service {

struct MainBundle {
  std::filesystem::path url;
  std::optional<std::string> identifier;
  std::filesystem::path executable;
};

MainBundle mainBundle();

// The bundle of an executable at `executable` (already resolved).
MainBundle bundleOfExecutable(const std::filesystem::path& executable);

}  // namespace service
