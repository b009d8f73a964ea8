#pragma once
// HUDAssetLibrary: the user's own pictures for the dictation bar's image
// slots. Any picture the user picks is turned into a small thumbnail (128
// pixels on its longer side; animations stay animated, as a GIF), named by
// the SHA-256 of the stored bytes, and listed in an index. The library lives
// in the folder "hud-assets" of the status directory: "assets.json" and one
// "<id>.png" or "<id>.gif" per image. HUDAssetFrames decodes a stored image
// into frames for drawing.
//
// Index records are accepted only when their id is a valid image id and
// their file name is that id with the extension of their kind, so a
// hand-edited index cannot point removal (or drawing) at a file outside the
// folder.
//
// The library keeps no cache and takes no lock: import and removal read,
// change and rewrite the index, and only the contract handler on the main
// thread calls them. Throws HUDAssetError for refused pictures and
// PlatformError for file-system failures.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/cairo_handles.h"
#include "foundation/error.h"
#include "foundation/json.h"
#include "foundation/time_stamp.h"

namespace stenor {

namespace fs = std::filesystem;

struct HUDAssetRecord {
  enum class Kind { image, animated };  // "image" (PNG), "animated" (GIF)

  std::string id;
  Kind kind = Kind::image;
  std::string fileName;
  std::string name;
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  std::int64_t frameCount = 1;
  std::int64_t byteSize = 0;
  std::string importedAt;  // ISO 8601, UTC, whole seconds

  friend bool operator==(const HUDAssetRecord&, const HUDAssetRecord&) = default;

  foundation::JSONValue toJSON() const;
  // Every key is required; throws DecodingError.
  static HUDAssetRecord fromJSON(const foundation::JSONValue& value);
};

class HUDAssetError : public foundation::Error {
 public:
  enum class Kind { tooLarge, tooManyFrames, missing, notAFile, unsupported, undecodable, dimensionsTooLarge,
                    outputTooLarge, unavailable };

  static HUDAssetError tooLarge(std::int64_t bytes) { return HUDAssetError(Kind::tooLarge, bytes); }
  static HUDAssetError tooManyFrames(std::int64_t frames) { return HUDAssetError(Kind::tooManyFrames, frames); }
  explicit HUDAssetError(Kind kind, std::int64_t count = 0) : kind_(kind), count_(count) {}

  Kind kind() const { return kind_; }
  std::int64_t count() const { return count_; }
  std::string description() const override;
  std::string domain() const override { return "HUDAssetError"; }
  int code() const override { return static_cast<int>(kind_); }
  friend bool operator==(const HUDAssetError& a, const HUDAssetError& b) {
    return a.kind_ == b.kind_ && a.count_ == b.count_;
  }

 private:
  Kind kind_;
  std::int64_t count_;
};

// A byte count as the system shows file sizes: "1 byte", "523 bytes",
// "15 KB", "10.5 MB", "1.25 GB" (powers of 1000).
std::string fileByteCountText(std::int64_t bytes);

class HUDAssetLibrary {
 public:
  static constexpr std::int64_t kMaxImportBytes = 10'485'760;
  static constexpr std::int64_t kMaxStoredBytes = 4'194'304;
  static constexpr std::int64_t kMaxFrames = 300;
  static constexpr int kMaxDimension = 8192;
  static constexpr int kThumbnailPixels = 128;

  explicit HUDAssetLibrary(fs::path directory) : directory_(std::move(directory)) {}
  const fs::path& directory() const { return directory_; }

  // Exactly 64 characters, each 0-9 or a-f.
  static bool isValidId(std::string_view id);

  // The index's acceptable records whose files exist, in index order. An
  // absent or unreadable index gives none (an unreadable one is set aside).
  std::vector<HUDAssetRecord> list() const;
  std::set<std::string> ids() const;
  // Each listed image's file, by id.
  std::map<std::string, fs::path> files() const;

  // Imports the picture at `file`, or returns the record of the same image
  // when it is already in the library (nothing is written then). A refused
  // picture leaves the library unchanged.
  HUDAssetRecord importFile(const fs::path& file, const std::optional<std::string>& name, foundation::SystemTime now);
  // Removes the image and its file; false when there was no such image.
  bool remove(const std::string& id);

  // "Image" for a name with nothing left; the extension, surrounding white
  // space and control characters removed; at most 80 characters.
  static std::string displayName(const std::string& name);

 private:
  void save(const std::vector<HUDAssetRecord>& records) const;
  fs::path directory_;
};

// A stored image decoded for drawing: its frames and how long each shows.
class HUDAssetFrames {
 public:
  // Throws when the file cannot be opened or no frame decodes; frames that
  // fail to decode are skipped.
  explicit HUDAssetFrames(const fs::path& file);

  std::size_t count() const { return frames_.size(); }
  double duration() const { return duration_; }
  const std::vector<double>& delays() const { return delays_; }
  // The frame shown `time` seconds into the animation (looping; a negative
  // time counts back from the end).
  cairo_surface_t* frame(double time) const;

  // Decoded once per file for the life of the process; absent when the file
  // cannot be decoded (not remembered, so a later import can fix it).
  // Main thread only.
  static const HUDAssetFrames* load(const fs::path& file);

 private:
  std::vector<appkit::CairoSurface> frames_;
  std::vector<double> delays_;
  double duration_ = 0;
};

}  // namespace stenor
