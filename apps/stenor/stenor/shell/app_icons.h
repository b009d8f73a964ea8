#pragma once
// AppIcons: the icon of an installed application as a square PNG, for the
// desktop application's "readAppIcon". An application is named by its
// desktop file id without ".desktop" (in place of a bundle identifier): its
// desktop entry is found where the desktop keeps them (XDG_DATA_DIRS), and
// its icon in the icon theme, or at the file its entry names.
//
// Main thread only (the icon theme is the toolkit's).

#include <cstdint>
#include <optional>
#include <string>

namespace AppIcons {

// Not empty, at most 255 characters, each a letter, mark or digit of any
// script, or ".", "-", "_": nothing that could leave a file name.
bool isValidBundleId(const std::string& id);
// The icon at `pixels` × `pixels` (clamped to 16...256); none for a rejected
// id, an application that is not installed, or no icon.
std::optional<std::string> png(const std::string& bundleId, std::int64_t pixels);

}  // namespace AppIcons
