// Icon files: each entry of the directory is a frame of its own. Entries
// stored as PNG (the usual form of 256-pixel entries, which GdkPixbuf's
// icon loader refuses) are decoded as PNG; bitmap entries are handed to
// GdkPixbuf as an icon file of that one entry.
#include <algorithm>

#include "image/image_codecs.h"

namespace image {

namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

struct Entry {
  int width = 0, height = 0;
  std::string_view header;  // the 16 bytes of its directory record
  std::string_view data;
  bool png = false;
};

class IconImpl final : public ImageSource::Impl {
 public:
  explicit IconImpl(std::string bytes) : bytes_(std::move(bytes)) {
    type = ImageType::ico;
    const std::string_view all(bytes_);
    if (all.size() < 6) throw ImageError(ImageError::Kind::undecodable, "the icon file is cut off");
    const std::size_t count = static_cast<unsigned char>(all[4]) | (static_cast<unsigned char>(all[5]) << 8);
    if (count == 0 || all.size() < 6 + 16 * count) throw ImageError(ImageError::Kind::undecodable, "the icon directory is damaged");
    for (std::size_t i = 0; i < count; ++i) entries_.push_back(entry(all, all.substr(6 + 16 * i, 16)));
    width = entries_.front().width;
    height = entries_.front().height;
    checkDimensions(width, height);
  }

  std::size_t frameCount() const override { return entries_.size(); }
  PixelSize frameSize(std::size_t index) const override { return {entries_[index].width, entries_[index].height}; }

  Bitmap frame(std::size_t index, int maxPixels) const override {
    const Entry& e = entries_.at(index);
    if (e.png) return decodePNG(e.data);
    // One entry, at offset 6 + 16, as an icon file of its own.
    std::string single("\0\0\1\0\1\0", 6);
    single += e.header.substr(0, 12);
    single += std::string("\x16\0\0\0", 4);
    single += e.data;
    return makePixbuf(ImageType::ico, std::move(single))->frame(0, maxPixels);
  }

 private:
  static Entry entry(std::string_view all, std::string_view record) {
    Entry e;
    e.header = record;
    const std::uint32_t size = le32(record, 8), offset = le32(record, 12);
    if (offset > all.size() || size > all.size() - offset)
      throw ImageError(ImageError::Kind::undecodable, "an icon entry lies outside the file");
    e.data = all.substr(offset, size);
    e.png = e.data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
    if (e.png && e.data.size() >= 24) {
      // The PNG's own header holds its size.
      e.width = static_cast<int>(std::min<std::uint32_t>(be32(e.data, 16), 1 << 30));
      e.height = static_cast<int>(std::min<std::uint32_t>(be32(e.data, 20), 1 << 30));
    } else {
      // 0 in the directory stands for 256.
      e.width = static_cast<unsigned char>(record[0]) == 0 ? 256 : static_cast<unsigned char>(record[0]);
      e.height = static_cast<unsigned char>(record[1]) == 0 ? 256 : static_cast<unsigned char>(record[1]);
    }
    return e;
  }

  std::string bytes_;
  std::vector<Entry> entries_;
};

}  // namespace

std::unique_ptr<ImageSource::Impl> makeIcon(std::string bytes) { return std::make_unique<IconImpl>(std::move(bytes)); }

}  // namespace image
