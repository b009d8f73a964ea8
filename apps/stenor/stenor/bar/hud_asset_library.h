#pragma once
// HUDAssetLibrary: the user's imported bar images. Only the id rule lives
// here so far: an image id is the SHA-256 of the image, 64 lower-case
// hexadecimal characters.

#include <string_view>

namespace stenor {

class HUDAssetLibrary {
 public:
  // Exactly 64 characters, each 0-9 or a-f.
  static bool isValidId(std::string_view id);
};

}  // namespace stenor
