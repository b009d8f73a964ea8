/*
 * Replays how libsndfile reads header fields, so that a walk over the same bytes ends up where the
 * library's parser would. readf goes through a format string and uses headerRead for fields and
 * headerSeek for jumps; both work on a buffer that fileRead fills from the file position. That
 * position and the buffer index move separately: a jump inside the buffer leaves the file position
 * alone, and a long one moves the file instead.
 */
#include "audio/library_header_cursor.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace audio {
namespace {

// Has to equal the starting size in Position, since buffer_ is allocated from this constant while
// the bounds checks use position_.size.
constexpr int64_t kInitialSize = 256;
constexpr int64_t kLargestSize = 100 * 1024;  // a bigger buffer is refused
constexpr size_t kWindowBytes = size_t(1) << 16;

// The library takes a jump's count as a size_t and keeps it in an int.
int64_t asInt(int64_t count) { return int32_t(uint32_t(uint64_t(count))); }

}  // namespace

LibraryHeaderCursor::LibraryHeaderCursor(uint64_t fileLength, const ByteSource& read, LibraryAccess access)
    : fileLength(int64_t(fileLength)), length_(fileLength), read_(read), access_(access),
      buffer_(size_t(kInitialSize), 0) {}

int64_t LibraryHeaderCursor::tell() const {
  return access_ == LibraryAccess::virtualIo ? position_.file : position_.file - fileOffset;
}

int64_t LibraryHeaderCursor::seek(int64_t offset, int whence) {
  const bool virtualIo = access_ == LibraryAccess::virtualIo;
  if (whence == SEEK_SET && !virtualIo) offset += fileOffset;
  const int64_t base = whence == SEEK_CUR ? position_.file : whence == SEEK_END ? int64_t(length_) : 0;
  // Tests for overflow before adding, as signed overflow is undefined. A refused seek leaves the
  // position unchanged.
  const bool overflows = offset > 0 && base > std::numeric_limits<int64_t>::max() - offset;
  if (!overflows && base + offset >= 0) position_.file = base + offset;
  else if (virtualIo) return -1;
  else return -1 - fileOffset;
  return tell();
}

// psf_fread: what the file holds at its position, the position moving on by it.
int64_t LibraryHeaderCursor::fileRead(uint8_t* into, int64_t bytes) {
  int64_t done = 0;
  while (done < bytes && uint64_t(position_.file) < length_) {
    const uint64_t at = uint64_t(position_.file);
    // Fetches a new window only when the position lies outside the current one. The window is then
    // cut to what was really read, and an empty one ends the loop.
    if (at < windowStart_ || at >= windowStart_ + window_.size()) {
      windowStart_ = at;
      window_.resize(kWindowBytes);
      window_.resize(read_(at, window_.data(), kWindowBytes));
      if (window_.empty()) break;
    }
    const int64_t n = std::min<int64_t>(bytes - done, int64_t(windowStart_ + window_.size() - at));
    std::memcpy(into + done, window_.data() + (at - windowStart_), size_t(n));
    done += n;
    position_.file += n;
  }
  return done;
}

// psf_bump_header_allocation: true when the buffer may not grow.
bool LibraryHeaderCursor::grow(int64_t needed) {
  // Doubling is enough while the index lies within the size: if needed is no larger than the size,
  // their sum fits in twice the size.
  const int64_t size =
      needed > position_.size ? 2 * std::max(needed, kInitialSize) : 2 * position_.size;
  // From 256 the size doubles up to 65536; the next step, 131072, is over 102400 and is refused,
  // with the buffer left as it was.
  if (size > kLargestSize) return true;
  buffer_.resize(size_t(size), 0);
  position_.size = size;
  return false;
}

int LibraryHeaderCursor::headerRead(uint8_t* into, int bytes) {
  Position& p = position_;
  if (p.index + bytes >= p.size && grow(bytes)) return 0;
  if (p.index + bytes > p.end) {
    const int64_t wanted = bytes - (p.end - p.index);
    const int64_t count = fileRead(buffer_.data() + p.end, wanted);
    // A short read leaves the index, the end and the caller's bytes untouched, though the file
    // position has moved. The count covers only the newly fetched bytes, not those already held.
    if (count != wanted) return int(count);
    p.end += count;
  }
  std::memcpy(into, buffer_.data() + p.index, size_t(bytes));
  p.index += bytes;
  return bytes;
}

void LibraryHeaderCursor::headerSeek(int64_t position, int whence) {
  Position& p = position_;
  if (whence == SEEK_SET) {
    if (p.index + position >= p.size) grow(position);
    // Still too far after any growth: the buffer is emptied and the file itself is sought, so the
    // next field is fetched from there.
    if (position > p.size) {
      p.index = p.end = 0;
      seek(position, SEEK_SET);
      return;
    }
    // If the file ends early, end stays below index, and the next headerRead asks for the gap as
    // well as its own bytes.
    if (position > p.end) p.end += fileRead(buffer_.data() + p.end, position - p.end);
    p.index = position;
    return;
  }
  if (p.index + position >= p.size) grow(position);
  // A jump to before the start of the buffer is ignored, not cut to zero.
  if (p.index + position < 0) return;
  if (p.index >= p.size) {
    seek(position, SEEK_CUR);
    return;
  }
  if (p.index + position <= p.end) {
    p.index += position;
    return;
  }
  if (p.index + position > p.size) {
    // Too far to hold: the file is sought instead.
    position -= p.end - p.index;
    // The file already stands past the bytes held, so they were taken off the jump: with index 100
    // and end 120, a jump of 200000 moves the file by 199980.
    p.index = p.end;
    seek(position, SEEK_CUR);
    return;
  }
  p.end += fileRead(buffer_.data() + p.end, position - (p.end - p.index));
  p.index = p.end;
}

uint64_t LibraryHeaderCursor::number(const uint8_t* bytes, int width) const {
  uint64_t value = 0;
  for (int k = 0; k < width; ++k) {
    // The bytes 01 02 give 258 in big-endian order and 513 in little-endian order.
    const int shift = position_.bigEndian ? 8 * (width - 1 - k) : 8 * k;
    value |= uint64_t(bytes[k]) << shift;
  }
  return value;
}

void LibraryHeaderCursor::store(const Arg* arg, uint64_t value) {
  if (arg->value) *arg->value = value;
}

int LibraryHeaderCursor::readf(std::string_view format, std::initializer_list<Arg> args) {
  const Arg* arg = args.begin();
  int byteCount = 0;
  for (char c : format) {
    // Makes room for the widest fixed field before handling each character. A refusal leaves the
    // whole loop, not just this field, and the remaining arguments keep the values they had.
    if (position_.index + 16 >= position_.size && grow(16)) break;
    uint8_t field[16] = {};
    switch (c) {
      case 'e': position_.bigEndian = false; break;
      case 'E': position_.bigEndian = true; break;
      case 'm': {
        const int got = headerRead(field, 4);
        byteCount += got;
        // A marker keeps the file's byte order; a short read leaves it 0.
        store(arg++, got == 4 ? uint64_t(field[0]) | uint64_t(field[1]) << 8 | uint64_t(field[2]) << 16 |
                                    uint64_t(field[3]) << 24
                              : 0);
        break;
      }
      case 'h': {
        byteCount += headerRead(field, 16);
        uint64_t hash = 0;
        // Folds the 16 bytes into one number by XOR, each shifted one bit further than the last,
        // so it identifies a hash without holding all of it. A short read gives 0.
        for (int k = 0; k < 16; ++k) hash ^= uint64_t(field[k]) << k;
        store(arg++, hash);
        break;
      }
      case '1': case '2': case '3': case '4': case '8': case 'f': case 'd': {
        const int width = c == 'f' ? 4 : c == 'd' ? 8 : c - '0';
        const int got = headerRead(field, width);
        byteCount += got;
        store(arg++, got == width ? number(field, width) : 0);
        break;
      }
      case 'b': {
        std::string bytes(size_t(arg->count), '\0');
        byteCount += headerRead(reinterpret_cast<uint8_t*>(bytes.data()), int(arg->count));
        if (arg->text) *arg->text = std::move(bytes);
        ++arg;
        break;
      }
      case 'j': {
        // The count is cut to a signed 32-bit number, so 4294967295 becomes -1 and the jump goes
        // one byte back.
        const int64_t count = asInt((arg++)->count);
        headerSeek(count, SEEK_CUR);
        byteCount += int(count);
        break;
      }
      case 'p': {
        const int64_t count = asInt((arg++)->count);
        headerSeek(count, SEEK_SET);
        // An absolute jump replaces the running count, whereas a relative one adds to it.
        byteCount = int(count);
        break;
      }
      // Drops the buffered bytes but keeps the grown size and the file position, so the next field
      // comes from wherever the file stands.
      case '!': position_.end = position_.index = 0; break;
      default: break;
    }
  }
  return byteCount;
}

}  // namespace audio
