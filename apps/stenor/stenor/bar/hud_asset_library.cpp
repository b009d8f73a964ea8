#include "stenor/bar/hud_asset_library.h"

#include <algorithm>

namespace stenor {

bool HUDAssetLibrary::isValidId(std::string_view id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace stenor
