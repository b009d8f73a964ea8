#include "audio/wave_chunk_bounds.h"

#include <cstring>

namespace audio {
namespace {

// A 32-bit size the writer could not fill in: RF64's data size is in the
// ds64 chunk, and a RIFF recording still being written runs to the end.
constexpr uint64_t kSizeInDs64 = 0xFFFFFFFF;

// Wave64's GUIDs; each starts with the four letters of the RIFF id it stands for.
constexpr uint8_t kWave64Riff[16] = {'r', 'i', 'f', 'f', 0x2e, 0x91, 0xcf, 0x11, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00};
constexpr uint8_t kWave64Wave[16] = {'w', 'a', 'v', 'e', 0xf3, 0xac, 0xd3, 0x11, 0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};
constexpr uint8_t kWave64Data[16] = {'d', 'a', 't', 'a', 0xf3, 0xac, 0xd3, 0x11, 0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};

// Where the library's LIST reader, taking sizes as signed, turns back.
constexpr uint64_t kBackwardSkip = uint64_t(1) << 31;

enum class Layout { riff, rifx, rf64 };

uint32_t u32(const uint8_t* p, bool bigEndian) {
  if (bigEndian) return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

uint64_t u64(const uint8_t* p) { return uint64_t(u32(p + 4, false)) << 32 | u32(p, false); }

bool is(const uint8_t* id, const char* name) { return std::memcmp(id, name, 4) == 0; }

// The four bytes of an id as they read, any unprintable one spelled \xNN.
std::string idText(const uint8_t* id) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int k = 0; k < 4; ++k) {
    if (id[k] >= 0x20 && id[k] < 0x7f) {
      text += char(id[k]);
    } else {
      text += "\\x";
      text += digits[id[k] >> 4];
      text += digits[id[k] & 0xf];
    }
  }
  return text;
}

std::string damage(const uint8_t* id, uint64_t pastEnd) {
  return "its " + idText(id) + " chunk claims " + std::to_string(pastEnd) + " bytes past the end of the file";
}

class ChunkWalk {
 public:
  ChunkWalk(uint64_t length, const ByteSource& read) : length_(length), read_(read) {}

  std::optional<std::string> run() {
    uint8_t head[40];
    const size_t got = read_(0, head, sizeof head);
    if (got >= 12 && is(head + 8, "WAVE")) {
      if (is(head, "RIFF")) return riffChunks(Layout::riff);
      if (is(head, "RIFX")) return riffChunks(Layout::rifx);
      if (is(head, "RF64")) return riffChunks(Layout::rf64);
    }
    if (got == sizeof head && std::memcmp(head, kWave64Riff, 16) == 0 && std::memcmp(head + 24, kWave64Wave, 16) == 0)
      return wave64Chunks();
    return std::nullopt;
  }

 private:
  bool readAt(uint64_t offset, uint8_t* into, size_t n) const { return read_(offset, into, n) == n; }

  std::optional<std::string> riffChunks(Layout layout) {
    layout_ = layout;
    for (uint64_t at = 12; at < length_ && length_ - at >= 8;) {
      uint8_t header[8];
      if (!readAt(at, header, sizeof header)) break;
      const uint64_t body = at + 8;
      const uint64_t size = chunkSize(header, true);
      if (is(header, "data")) {
        // The rest of the file is the recording, cut short or still being written.
        if (size == 0 || size == kSizeInDs64 || size > length_ - body) return std::nullopt;
      } else if (size > length_ - body) {
        return damage(header, body + size - length_);
      }
      if (layout_ == Layout::rf64 && is(header, "ds64")) readDs64(body, size);
      if (is(header, "LIST")) {
        if (auto found = listChunks(body + 4, body + size)) return found;
        if (auto found = listAsTheLibraryReadsIt(body, body + size)) return found;
      }
      at = body + size + (size & 1);
    }
    return std::nullopt;
  }

  // The sub-chunks of a LIST from `at` to `end`. One that runs past its LIST
  // but not past the file is the library's to make sense of.
  std::optional<std::string> listChunks(uint64_t at, uint64_t end) const {
    while (at < end && end - at >= 8) {
      uint8_t header[8];
      if (!readAt(at, header, sizeof header)) break;
      const uint64_t body = at + 8;
      const uint64_t size = chunkSize(header, false);
      if (size > length_ - body) return damage(header, body + size - length_);
      if (size > end - body) break;
      at = body + size + (size & 1);
    }
    return std::nullopt;
  }

  // Only RF64's data chunk takes its size from the ds64 chunk: the library
  // skips any other chunk by the 32-bit size it reads.
  // The library reads a LIST otherwise: "INFO" and "adtl" are markers
  // without a size wherever they stand, and any other marker, the list type
  // among them, is followed by a size it skips as a signed 32-bit number. A
  // size of 2^31 or more sends it back, where it can go round for ever.
  std::optional<std::string> listAsTheLibraryReadsIt(uint64_t at, uint64_t end) const {
    while (at < end) {
      uint8_t header[8];
      if (!readAt(at, header, 4)) break;
      if (is(header, "INFO") || is(header, "adtl")) {
        at += 4;
        continue;
      }
      if (!readAt(at, header, sizeof header)) break;
      const uint64_t body = at + 8;
      const uint64_t size = u32(header + 4, layout_ == Layout::rifx);
      if (size >= kBackwardSkip) {
        if (size > length_ - body) return damage(header, body + size - length_);
        break;
      }
      at = body + size + (size & 1);
    }
    return std::nullopt;
  }

  uint64_t chunkSize(const uint8_t* header, bool topLevel) const {
    const uint64_t size = u32(header + 4, layout_ == Layout::rifx);
    if (layout_ == Layout::rf64 && topLevel && size == kSizeInDs64 && is(header, "data") && dataSize_) return *dataSize_;
    return size;
  }

  // ds64 starts with the RIFF size, then the data size.
  void readDs64(uint64_t body, uint64_t size) {
    uint8_t fields[16];
    if (size >= sizeof fields && readAt(body, fields, sizeof fields)) dataSize_ = u64(fields + 8);
  }

  // Wave64 chunks: a GUID, then a 64-bit size that counts the 24-byte header,
  // each chunk starting on an 8-byte boundary of the file.
  std::optional<std::string> wave64Chunks() const {
    for (uint64_t at = 40; at < length_ && length_ - at >= 24;) {
      uint8_t header[24];
      if (!readAt(at, header, sizeof header)) break;
      const uint64_t size = u64(header + 16);
      // No step the walk could take; the library stops at such a chunk too.
      if (size < 24) return std::nullopt;
      if (size > length_ - at) {
        if (std::memcmp(header, kWave64Data, 16) == 0) return std::nullopt;
        return damage(header, at + size - length_);
      }
      at += size;
      at += (8 - at % 8) % 8;
    }
    return std::nullopt;
  }

  const uint64_t length_;
  const ByteSource& read_;
  Layout layout_ = Layout::riff;
  std::optional<uint64_t> dataSize_;  // RF64's, from its ds64 chunk
};

}  // namespace

std::optional<std::string> overlongChunk(uint64_t fileLength, const ByteSource& read) {
  return ChunkWalk(fileLength, read).run();
}

}  // namespace audio
