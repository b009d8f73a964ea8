/*
 * Keeps the user's own pictures for the dictation bar and decodes them again for drawing. An
 * import checks the file, encodes it as a small PNG or GIF, names the result by the hash of the
 * encoded bytes, and writes the image and then the index. Reading goes through list(), which drops
 * index records that are malformed or whose file is gone; ids, files, import and removal all start
 * from its result. Import and removal then save that filtered list as the whole index, so dropped
 * records vanish from it at the next save. On the drawing side, HUDAssetFrames holds the decoded
 * surfaces with their delays and picks one by time.
 */
#include "stenor/bar/hud_asset_library.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <unordered_map>

#include "appkit/image_surface.h"
#include "crypto/sha256.h"
#include "foundation/file_io.h"
#include "foundation/text_units.h"
#include "image/image_source.h"
#include "stenor/foundation/json_decoding.h"
#include "stenor/foundation/native_state_file.h"

namespace stenor {

namespace {

constexpr char kIndexFile[] = "assets.json";
constexpr char kIndexLabel[] = "Dictation bar images";

// These words are stored in the index, and HUDAssetRecord::fromJSON accepts exactly these two, so
// the two places must change together.
std::string_view kindText(HUDAssetRecord::Kind kind) {
  return kind == HUDAssetRecord::Kind::animated ? "animated" : "image";
}

// The extension is part of the stored file name, and acceptable() compares against it. Changing
// one here would make list() drop the records already saved with the old one.
std::string_view extension(HUDAssetRecord::Kind kind) {
  return kind == HUDAssetRecord::Kind::animated ? ".gif" : ".png";
}

// Only a record whose file is its own id with its kind's extension is used:
// the index is a file a user can edit, and its names are joined to the folder.
bool acceptable(const HUDAssetRecord& record) {
  // A valid id holds only hex digits, so the joined name cannot contain a slash or "..". A record
  // marked animated whose file ends in ".png" is refused too, even when its id is valid.
  return HUDAssetLibrary::isValidId(record.id) && record.fileName == record.id + std::string(extension(record.kind));
}

struct Index {
  std::int64_t schemaVersion = 1;
  std::vector<HUDAssetRecord> assets;

  static Index fromJSON(const foundation::JSONValue& value) {
    const JSONObject& o = decoding::object(value, "index");
    Index index;
    index.schemaVersion = decoding::requireInt(o, "schemaVersion");
    const foundation::JSONValue& assets = decoding::require(o, "assets");
    const foundation::JSONArray* array = assets.asArray();
    if (array == nullptr) throw DecodingError("assets", "it is not a list");
    // One malformed record throws and so rejects the whole index. That is harsher than a record
    // with an unacceptable file name, which decodes here and is dropped on its own in list().
    for (const foundation::JSONValue& record : *array) index.assets.push_back(HUDAssetRecord::fromJSON(record));
    return index;
  }
};

// Expects a Unicode scalar value and does not check for surrogates. The lead byte carries the top
// bits and each following byte six more: U+00E9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A frame's delay: what the file says, with no value or less than 0.02 s
// showing for 0.1 s, as browsers do.
double frameDelay(const image::ImageSource& source, std::size_t frame) {
  const auto stated = source.delay(frame);
  // A stated delay of exactly 0.02 s is kept. The result is therefore at least 0.02, which keeps
  // an animation's total duration above zero.
  if (!stated || *stated < 0.02) return 0.1;
  return *stated;
}

HUDAssetError assetError(const image::ImageError& error) {
  switch (error.kind()) {
    case image::ImageError::Kind::unsupported: return HUDAssetError(HUDAssetError::Kind::unsupported);
    case image::ImageError::Kind::dimensionsTooLarge: return HUDAssetError(HUDAssetError::Kind::dimensionsTooLarge);
    // Leaves the switch for the return below it, which also covers any kind the switch does not
    // list.
    case image::ImageError::Kind::undecodable: break;
  }
  return HUDAssetError(HUDAssetError::Kind::undecodable);
}

struct Encoded {
  std::string data;
  HUDAssetRecord::Kind kind = HUDAssetRecord::Kind::image;
  // The size of the encoded thumbnail, not of the picture the user chose; it ends up in the
  // record's pixelWidth and pixelHeight.
  int width = 0, height = 0;
  std::int64_t frames = 1;
};

// Several frames mean an animation only in these formats. In others, such as TIFF or icon files,
// they are separate pages or sizes, and encode() picks one of them with largestFrame().
bool animatedType(image::ImageType type) {
  return type == image::ImageType::gif || type == image::ImageType::webp || type == image::ImageType::png;
}

// The frame of the largest pixel area, the earlier one on a tie: an icon
// file's largest size, a TIFF's largest page.
std::size_t largestFrame(const image::ImageSource& source) {
  std::size_t best = 0;
  // Starts below zero so that the first frame is taken even if its area is 0. The strict
  // comparison in the loop is what keeps the earlier frame on a tie.
  std::int64_t bestArea = -1;
  for (std::size_t i = 0; i < source.frameCount(); ++i) {
    const image::PixelSize size = source.frameSize(i);
    // Widened before the multiplication, so large dimensions cannot overflow an int.
    const std::int64_t area = static_cast<std::int64_t>(size.width) * size.height;
    if (area > bestArea) {
      best = i;
      bestArea = area;
    }
  }
  return best;
}

// Vector files are rasterised, animations are re-encoded frame by frame as a GIF, and anything
// else becomes a PNG of its largest frame. The try block spans decoding and encoding alike, so an
// ImageError from any step leaves as a HUDAssetError.
Encoded encode(std::string bytes) {
  constexpr int kSide = HUDAssetLibrary::kThumbnailPixels;
  try {
    image::ImageSource source(std::move(bytes));
    if (source.isVector()) {
      const image::Bitmap bitmap = source.rasterize(kSide);
      return {image::encodePNG(bitmap), HUDAssetRecord::Kind::image, bitmap.width, bitmap.height, 1};
    }
    const std::size_t count = source.frameCount();
    if (count > 1 && animatedType(source.type())) {
      // Checked before any frame is decoded, so an overlong animation costs little to refuse: 300
      // frames pass, 301 do not. The handler below catches only ImageError, so this error goes
      // through unchanged.
      if (static_cast<std::int64_t>(count) > HUDAssetLibrary::kMaxFrames)
        throw HUDAssetError::tooManyFrames(static_cast<std::int64_t>(count));
      std::vector<image::GIFFrame> frames;
      // A frame that fails to decode fails the whole import here, whereas HUDAssetFrames skips
      // such frames when drawing.
      for (std::size_t i = 0; i < count; ++i) frames.push_back({source.thumbnail(i, kSide), frameDelay(source, i)});
      // At least two frames exist on this path, so front() is valid. Its size is recorded for the
      // whole animation.
      const int width = frames.front().bitmap.width, height = frames.front().bitmap.height;
      return {image::encodeGIF(frames), HUDAssetRecord::Kind::animated, width, height, static_cast<std::int64_t>(count)};
    }
    const image::Bitmap bitmap = source.thumbnail(largestFrame(source), kSide);
    return {image::encodePNG(bitmap), HUDAssetRecord::Kind::image, bitmap.width, bitmap.height, 1};
  } catch (const image::ImageError& error) {
    throw assetError(error);
  }
}

// Converts rows of RGBA bytes with separate alpha into cairo's form: one native-endian 32-bit word
// per pixel, alpha in the top byte and the colours already multiplied by it.
appkit::CairoSurface surfaceOf(const image::Bitmap& bitmap) {
  appkit::CairoSurface surface = appkit::makeImageSurface(bitmap.width, bitmap.height);
  // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards;
  // without them it may work from stale contents.
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  // Cairo may pad its rows, so the target is addressed by stride, while the source rows are packed
  // at width * 4 bytes.
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < bitmap.height; ++y)
    for (int x = 0; x < bitmap.width; ++x) {
      const std::uint8_t* p = &bitmap.rgba[(static_cast<std::size_t>(y) * bitmap.width + x) * 4];
      const std::uint32_t a = p[3];
      // Adding 127 rounds to the nearest value instead of down: a channel of 200 at alpha 128
      // gives 25727 / 255 = 100, and at alpha 255 a channel comes through unchanged.
      auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
      reinterpret_cast<std::uint32_t*>(data + y * stride)[x] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
    }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

}  // namespace

foundation::JSONValue HUDAssetRecord::toJSON() const {
  return JSONObject{{"byteSize", byteSize}, {"fileName", fileName}, {"frameCount", frameCount},
                    {"id", id}, {"importedAt", importedAt}, {"kind", std::string(kindText(kind))},
                    {"name", name}, {"pixelHeight", pixelHeight}, {"pixelWidth", pixelWidth}};
}

// Checks only that keys are present, that types fit and that the kind is known. Whether id and
// fileName may be used is decided later by acceptable(), so a decoded record must pass it before
// its name is joined to the folder.
HUDAssetRecord HUDAssetRecord::fromJSON(const foundation::JSONValue& value) {
  const JSONObject& o = decoding::object(value, "asset");
  HUDAssetRecord record;
  record.id = decoding::requireString(o, "id");
  const std::string kind = decoding::requireString(o, "kind");
  if (kind == "image") {
    record.kind = Kind::image;
  } else if (kind == "animated") {
    record.kind = Kind::animated;
  } else {
    throw DecodingError("kind", "\"" + kind + "\" is not one of its values");
  }
  record.fileName = decoding::requireString(o, "fileName");
  record.name = decoding::requireString(o, "name");
  record.pixelWidth = decoding::requireInt(o, "pixelWidth");
  record.pixelHeight = decoding::requireInt(o, "pixelHeight");
  record.frameCount = decoding::requireInt(o, "frameCount");
  record.byteSize = decoding::requireInt(o, "byteSize");
  record.importedAt = decoding::requireString(o, "importedAt");
  return record;
}

// count_ is a number of bytes for tooLarge and a number of frames for tooManyFrames; the other
// kinds do not use it.
std::string HUDAssetError::description() const {
  switch (kind_) {
    case Kind::tooLarge:
      return "The file is " + fileByteCountText(count_) + "; images up to " +
             fileByteCountText(HUDAssetLibrary::kMaxImportBytes) + " can be imported.";
    case Kind::tooManyFrames:
      // The limit is spelled out in the text, so a change to kMaxFrames must be made here as well.
      // The same goes for 8192 and kMaxDimension below.
      return "The animation has " + std::to_string(count_) + " frames; up to 300 can be imported.";
    case Kind::missing: return "The file could not be found.";
    case Kind::notAFile: return "Choose an image file, not a folder or device.";
    case Kind::unsupported:
      return "That file is not an image Vantle can show. Use PNG, JPEG, GIF, HEIC, WebP, TIFF, SVG, PDF or an icon file.";
    case Kind::undecodable: return "The image is damaged or could not be decoded.";
    case Kind::dimensionsTooLarge: return "The image is larger than 8192 × 8192 pixels.";
    case Kind::outputTooLarge: return "The animation is still too large after resizing. Try a shorter GIF.";
    case Kind::unavailable: return "The dictation bar's image store is unavailable.";
  }
  return "";
}

std::string fileByteCountText(std::int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  // Rounds to the nearest thousand: 1499 bytes give "1 KB" and 1500 give "2 KB".
  if (bytes < 1'000'000) return std::to_string((bytes + 500) / 1000) + " KB";
  // Tenths of a megabyte and hundredths of a gigabyte, a trailing zero dropped.
  auto decimal = [](std::int64_t scaled, int places, std::string_view unit) {
    const std::int64_t divisor = places == 1 ? 10 : 100;
    std::string fraction = std::to_string(scaled % divisor);
    // Hundredths need their leading zero back: 105 with two places leaves 5, and without the
    // padding 1.05 GB would read as 1.5 GB.
    if (places == 2 && fraction.size() < 2) fraction = "0" + fraction;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    return std::to_string(scaled / divisor) + (fraction.empty() ? "" : "." + fraction) + " " + std::string(unit);
  };
  // The import limit of 10485760 bytes becomes 10535760 / 100000 = 105 and shows as "10.5 MB".
  if (bytes < 1'000'000'000) return decimal((bytes + 50'000) / 100'000, 1, "MB");
  return decimal((bytes + 5'000'000) / 10'000'000, 2, "GB");
}

// Upper-case hex is refused because ids are compared as plain text, both with each other and with
// the stored file names.
bool HUDAssetLibrary::isValidId(std::string_view id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the index and checks the files on every call, so the result reflects the disk at that
// moment and the cost grows with the number of images.
std::vector<HUDAssetRecord> HUDAssetLibrary::list() const {
  const auto index = NativeStateFile::load<Index>(directory_ / kIndexFile, kIndexLabel, 1, "schemaVersion", {}, {},
                                                  std::chrono::system_clock::now());
  std::vector<HUDAssetRecord> records;
  if (!index) return records;
  for (const HUDAssetRecord& record : index->assets) {
    std::error_code error;
    // With an error code, exists() returns false on a failed lookup instead of throwing, so a file
    // that cannot be examined counts as absent.
    if (acceptable(record) && fs::exists(directory_ / record.fileName, error)) records.push_back(record);
  }
  return records;
}

std::set<std::string> HUDAssetLibrary::ids() const {
  std::set<std::string> ids;
  for (const HUDAssetRecord& record : list()) ids.insert(record.id);
  return ids;
}

std::map<std::string, fs::path> HUDAssetLibrary::files() const {
  std::map<std::string, fs::path> files;
  // emplace keeps the first entry if an edited index lists the same id twice.
  for (const HUDAssetRecord& record : list()) files.emplace(record.id, directory_ / record.fileName);
  return files;
}

void HUDAssetLibrary::save(const std::vector<HUDAssetRecord>& records) const {
  foundation::createDirectories(directory_);
  foundation::JSONArray assets;
  for (const HUDAssetRecord& record : records) assets.push_back(record.toJSON());
  // This version must match the one list() passes to NativeStateFile::load.
  const foundation::JSONValue index = JSONObject{{"assets", std::move(assets)}, {"schemaVersion", 1}};
  foundation::writeFileAtomically(directory_ / kIndexFile, foundation::writeJSON(index));
}

// All checks and the encoding come before the first write, which is how a refused picture leaves
// the library untouched.
HUDAssetRecord HUDAssetLibrary::importFile(const fs::path& file, const std::optional<std::string>& name,
                                           foundation::SystemTime now) {
  std::error_code error;
  // Follows symbolic links, so the type and size checks and the read all apply to the real target.
  // It also fails for a path that does not exist, which is reported as missing.
  const fs::path resolved = fs::canonical(file, error);
  if (error || !fs::exists(resolved, error)) throw HUDAssetError(HUDAssetError::Kind::missing);
  const fs::file_status status = fs::status(resolved, error);
  if (error || !fs::is_regular_file(status)) throw HUDAssetError(HUDAssetError::Kind::notAFile);
  const std::uintmax_t size = fs::file_size(resolved, error);
  // An empty file counts as undecodable. Testing for it here also means the size is known before
  // the limit is applied; a file of exactly kMaxImportBytes still passes.
  if (error || size < 1) throw HUDAssetError(HUDAssetError::Kind::undecodable);
  if (size > static_cast<std::uintmax_t>(kMaxImportBytes)) throw HUDAssetError::tooLarge(static_cast<std::int64_t>(size));
  std::string bytes;
  try {
    bytes = foundation::readFile(resolved);
  } catch (const foundation::Error&) {
    throw HUDAssetError(HUDAssetError::Kind::undecodable);
  }
  const Encoded encoded = encode(std::move(bytes));
  // A second limit, on the encoded result: a source within the import limit can still produce a
  // large GIF.
  if (static_cast<std::int64_t>(encoded.data.size()) > kMaxStoredBytes)
    throw HUDAssetError(HUDAssetError::Kind::outputTooLarge);
  // Hashes the encoded bytes, not the source, so different files that reduce to the same thumbnail
  // share one id.
  const std::string id = crypto::sha256Hex(encoded.data);
  std::vector<HUDAssetRecord> records = list();
  for (const HUDAssetRecord& record : records)
    if (record.id == id) return record;
  HUDAssetRecord record;
  record.id = id;
  record.kind = encoded.kind;
  record.fileName = id + std::string(extension(encoded.kind));
  foundation::createDirectories(directory_);
  // The image is written before the index that names it. If saving the index fails, a file is left
  // unlisted, and importing the same picture again simply writes it once more.
  foundation::writeFileAtomically(directory_ / record.fileName, encoded.data);
  // Uses the path as given, not the resolved one, so a picture chosen through a link keeps the
  // link's name.
  record.name = displayName(name.value_or(file.filename().string()));
  record.pixelWidth = encoded.width;
  record.pixelHeight = encoded.height;
  record.frameCount = encoded.frames;
  record.byteSize = static_cast<std::int64_t>(encoded.data.size());
  record.importedAt = foundation::iso8601(now);
  records.push_back(record);
  save(records);
  return record;
}

bool HUDAssetLibrary::remove(const std::string& id) {
  std::vector<HUDAssetRecord> records = list();
  const auto found = std::find_if(records.begin(), records.end(), [&](const HUDAssetRecord& r) { return r.id == id; });
  if (found == records.end()) return false;
  // Built before the erase, which invalidates found.
  const fs::path file = directory_ / found->fileName;
  records.erase(found);
  std::error_code ignored;  // a file already gone is as good as removed
  // Deleting before saving means that if the save throws, the old index still names the image but
  // list() skips it, since its file is gone.
  fs::remove(file, ignored);
  save(records);
  return true;
}

std::string HUDAssetLibrary::displayName(const std::string& name) {
  // Removes only the last extension, so "cat.photo.png" becomes "cat.photo". A name given by the
  // caller goes through the same step as a file name.
  const std::string stem = fs::path(name).replace_extension().string();
  const std::string trimmed = foundation::trimWhitespaceAndNewlines(stem);
  std::string cleaned;
  // Filters decoded characters, not bytes: 0x80 to 0x9f also occur as UTF-8 continuation bytes,
  // and dropping them as bytes would break letters such as À, which ends in 0x80.
  for (char32_t c : foundation::unicodeScalars(trimmed))
    if (!(c < 0x20 || (c >= 0x7f && c <= 0x9f))) appendUTF8(cleaned, c);
  // Cuts between whole graphemes, so a letter with combining marks or a joined emoji is not split.
  // The limit applies after the control characters are gone.
  cleaned = foundation::graphemePrefix(cleaned, 80);
  return cleaned.empty() ? "Image" : cleaned;
}

// Keeps frames_ and delays_ the same length: a delay is added only after its surface has been
// stored, so index i means the same frame in both.
HUDAssetFrames::HUDAssetFrames(const fs::path& file) {
  image::ImageSource source(foundation::readFile(file));
  const std::size_t count = std::min<std::size_t>(source.frameCount(), HUDAssetLibrary::kMaxFrames);
  for (std::size_t i = 0; i < count; ++i) {
    // A frame that does not decode is left out with its delay; the others play.
    try {
      frames_.push_back(surfaceOf(source.thumbnail(i, 1 << 14)));
    } catch (const image::ImageError&) {
      continue;
    }
    delays_.push_back(source.frameCount() == 1 ? 1.0 : frameDelay(source, i));
    duration_ += delays_.back();
  }
  // Guarantees at least one frame in every constructed object; frame() relies on this when it
  // calls front() and back().
  if (frames_.empty()) throw image::ImageError(image::ImageError::Kind::undecodable, "no frame");
}

// Wraps the time into one loop and subtracts delays until it falls inside a frame. With delays
// 0.1, 0.2 and 0.1, time 0.65 wraps to 0.25, leaves 0.15 after the first frame and lands in the
// second. The surface still belongs to this object, so the caller must not destroy it.
cairo_surface_t* HUDAssetFrames::frame(double time) const {
  if (frames_.size() < 2 || duration_ <= 0) return frames_.front().get();
  double t = std::fmod(time, duration_);
  // fmod keeps the sign of its first argument: with a duration of 0.4, -0.05 becomes 0.35 and
  // shows the last frame.
  if (t < 0) t += duration_;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    if (delays_[i] > t) return frames_[i].get();
    t -= delays_[i];
  }
  // Reached only when rounding in the subtractions carries t past the last delay.
  return frames_.back().get();
}

const HUDAssetFrames* HUDAssetFrames::load(const fs::path& file) {
  // Entries are never removed, so a returned pointer stays valid even after the image has been
  // removed from the library. Stored files are named by their content, so a new picture gets a new
  // path and does not meet an old entry.
  static std::unordered_map<std::string, std::unique_ptr<HUDAssetFrames>> cache;
  const auto hit = cache.find(file.string());
  if (hit != cache.end()) return hit->second.get();
  try {
    auto frames = std::make_unique<HUDAssetFrames>(file);
    // Inserted only after construction has succeeded, so a failed decode leaves no entry behind.
    return cache.emplace(file.string(), std::move(frames)).first->second.get();
  } catch (const foundation::Error&) {
    return nullptr;
  }
}

}  // namespace stenor
