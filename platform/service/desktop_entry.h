#pragma once
// Installed applications found through their XDG desktop entries, in place
// of the platform's lookup of an application by its bundle identifier: the
// entry "<identifier>.desktop" in $XDG_DATA_HOME/applications (default
// ~/.local/share/applications), then in the "applications" folder of each
// of $XDG_DATA_DIRS (default /usr/local/share:/usr/share). The first entry
// found decides, as it shadows the later ones for the desktop too.
//
// Stateless; reads the environment and the file system on every call; safe
// from any thread. Never throws: an entry that cannot be read or used is
// no entry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace service {

// The program an entry's Exec key starts: its first word with the entry's
// escapes and quoting undone. Absent when the entry has no [Desktop Entry]
// group, is Hidden, or names no absolute program.
std::optional<std::filesystem::path> desktopEntryProgram(std::string_view entryText);

// The installed entry file of `identifier`: the first one found.
std::optional<std::filesystem::path> installedApplicationEntry(const std::string& identifier);

// The program of the installed entry of `identifier`, links resolved.
std::optional<std::filesystem::path> installedApplicationProgram(const std::string& identifier);

}  // namespace service
