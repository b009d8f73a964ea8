#pragma once
// KokoroAneVoicePack: one voice, 510 style rows of 256 floats (row r is the
// style for a phoneme string of r + 1 characters; values 0-127 the timbre
// half, 128-255 the prosody half). The file is the rows as little-endian
// 32-bit floats with no header. Immutable value; safe to share.

#include <filesystem>
#include <vector>

namespace aurelo {

class KokoroAneVoicePack {
 public:
  struct Style {
    std::vector<float> styleS;       // prosody half, 128 values
    std::vector<float> styleTimbre;  // timbre half, 128 values
  };

  // Throws KokoroAneError::invalidVoicePack unless `storage` holds 130,560 values.
  explicit KokoroAneVoicePack(std::vector<float> storage);

  // Throws KokoroAneError::voicePackMissing, invalidVoicePack (size), or the
  // file reader's error unchanged.
  static KokoroAneVoicePack load(const std::filesystem::path& url);

  const std::vector<float>& storage() const { return storage_; }

  // The row for `phonemeCount` characters, clamped to rows 0-509.
  Style slice(long phonemeCount) const;

 private:
  std::vector<float> storage_;
};

}  // namespace aurelo
