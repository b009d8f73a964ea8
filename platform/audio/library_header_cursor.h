#pragma once
// LibraryHeaderCursor: libsndfile's way of reading a file's header, played
// over the same bytes so that its chunk parsers can be followed step by step
// without running them (wave_chunk_bounds.cpp does that).
//
// The library reads every header field through one buffer: reads that reach
// past what the buffer holds fetch the missing bytes from the file at the
// file's own position (which a skipped data chunk may have moved elsewhere);
// a jump backwards only moves the buffer's index, so the parser then reads
// what it read before, with no I/O at all; a jump forwards past the
// buffer's size seeks the file instead. The buffer grows by doubling from
// 256 bytes and is never allowed past 100 KiB, so once about 64 KiB of
// header are in it every further field reads as zero. Each of these rules
// matters to where the library's parse goes and whether it ends; this class
// keeps them as the library's common.c and file_io.c have them (1.2.0),
// down to the truncation of jump sizes to 32-bit signed numbers.
//
// File bytes are fetched through a read-ahead window, so walking 64 KiB of
// small chunk headers costs a couple of reads. One cursor per walk; not
// thread-safe.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace audio {

// Reads up to `length` bytes at `offset` into `into`; returns how many it
// read (fewer only at the end of the file or on a read error).
using ByteSource = std::function<size_t(uint64_t offset, uint8_t* into, size_t length)>;

// How the library is given the file: its own descriptor I/O (which counts
// positions from an embedded file's start) or our virtual I/O callbacks
// (which count them from the start of the bytes).
enum class LibraryAccess { descriptor, virtualIo };

class LibraryHeaderCursor {
 public:
  // One argument of readf: where a field goes, or the count of a 'b', 'j' or 'p'.
  struct Arg {
    Arg(uint64_t* field) : value(field) {}  // NOLINT: reads like the library's calls; null drops the field
    Arg(int64_t n) : count(n) {}            // NOLINT
    Arg(std::string* bytes, int64_t n) : text(bytes), count(n) {}
    uint64_t* value = nullptr;
    std::string* text = nullptr;
    int64_t count = 0;
  };

  // Everything about the cursor that decides what the next read gives.
  struct Position {
    int64_t index = 0, end = 0, size = 256, file = 0;
    bool bigEndian = false;
    bool operator==(const Position&) const = default;
  };

  LibraryHeaderCursor(uint64_t fileLength, const ByteSource& read, LibraryAccess access);

  // psf_binheader_readf: the format's fields in order ('e'/'E' endianness,
  // 'm' marker in file byte order, 'h' 16-byte hash, '1' '2' '3' '4' '8'
  // 'f' 'd' numbers, 'b' bytes, 'j' relative and 'p' absolute jumps, '!'
  // forget the buffer). Returns the byte count the library's call returns.
  int readf(std::string_view format, std::initializer_list<Arg> args = {});

  int64_t tell() const;                       // psf_ftell
  int64_t seek(int64_t offset, int whence);   // psf_fseek
  Position position() const { return position_; }
  void setBigEndian(bool big) { position_.bigEndian = big; }
  void setIndex(int64_t index) { position_.index = index; }

  int64_t fileLength;      // the library's filelength, which a parser may shorten
  int64_t fileOffset = 0;  // where an embedded file starts (after ID3v2 tags)

 private:
  bool grow(int64_t needed);
  int headerRead(uint8_t* into, int bytes);
  void headerSeek(int64_t position, int whence);
  int64_t fileRead(uint8_t* into, int64_t bytes);
  uint64_t number(const uint8_t* bytes, int width) const;
  static void store(const Arg* arg, uint64_t value);

  const uint64_t length_;
  const ByteSource& read_;
  const LibraryAccess access_;
  Position position_;
  std::vector<uint8_t> buffer_;
  // The read-ahead window over the file.
  std::vector<uint8_t> window_;
  uint64_t windowStart_ = 0;
};

}  // namespace audio
