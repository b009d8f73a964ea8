#include "audio/wave_chunk_bounds.h"

#include <algorithm>
#include <cstdio>
#include <utility>

// Each function below follows one of libsndfile's (1.2.0) header readers,
// named after it, reading the same fields in the same order with the same C
// integer types (uint32_t sums that wrap, ints a size is truncated to), since
// those decide where the library's parse goes. What the library does with
// a field that cannot change its path (logging, storing tags) is left out,
// and so are the checks that only refine an error it then returns: where
// the library gives up, so does the walk.

namespace audio {
namespace {

using Position = LibraryHeaderCursor::Position;

constexpr uint32_t id(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) | uint32_t(uint8_t(name[1])) << 8 | uint32_t(uint8_t(name[2])) << 16 |
         uint32_t(uint8_t(name[3])) << 24;
}

// The library's 16-bit-ish hash of a Wave64 GUID.
constexpr uint64_t guidHash(const uint8_t (&guid)[16]) {
  uint64_t hash = 0;
  for (int k = 0; k < 16; ++k) hash ^= uint64_t(guid[k]) << k;
  return hash;
}

constexpr uint8_t kRiffGuid[16] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0, 0};
constexpr uint8_t kWaveGuid[16] = {'w', 'a', 'v', 'e', 0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr uint8_t kFmtGuid[16] = {'f', 'm', 't', ' ', 0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr uint8_t kFactGuid[16] = {'f', 'a', 'c', 't', 0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr uint8_t kDataGuid[16] = {'d', 'a', 't', 'a', 0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr uint8_t kAcidGuid[16] = {0x6D, 0x07, 0x1C, 0xEA, 0xA3, 0xEF, 0x78, 0x4C,
                                   0x90, 0x57, 0x7F, 0x79, 0xEE, 0x25, 0x2A, 0xAE};

// Parse stages, as bits.
enum : int { kRiff = 1, kWave = 2, kFmt = 4, kFact = 8, kPeak = 16, kData = 32, kOther = 64, kDs64 = 128 };

// Chunks the WAV reader skips by their size.
constexpr uint32_t kSkipped[] = {id("iXML"), id("strc"), id("afsp"), id("clm "), id("elmo"), id("levl"), id("plst"),
                                 id("minf"), id("elm1"), id("regn"), id("ovwf"), id("inst"), id("AFAn"), id("umid"),
                                 id("SyLp"), id("Cr8r"), id("JUNK"), id("_PMX"), id("DISP"), id("MEXT"), id("FLLR")};

// The INFO sub-chunks whose text the LIST reader keeps.
constexpr uint32_t kInfoTexts[] = {id("ISFT"), id("ICOP"), id("IARL"), id("IART"), id("ICMT"), id("ICRD"), id("IENG"),
                                   id("IGNR"), id("INAM"), id("IPRD"), id("ISBJ"), id("ISRC"), id("IAUT"), id("ITRK")};

template <size_t N>
bool among(uint32_t marker, const uint32_t (&list)[N]) {
  return std::find(std::begin(list), std::end(list), marker) != std::end(list);
}

bool printable(uint32_t marker) {
  for (int k = 0; k < 4; ++k) {
    const uint32_t c = (marker >> (8 * k)) & 0xff;
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

// A marker as it reads, any unprintable byte spelled \xNN.
std::string idText(uint32_t marker) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int k = 0; k < 4; ++k) {
    const auto c = uint8_t(marker >> (8 * k));
    if (c >= 0x20 && c < 0x7f) {
      text += char(c);
    } else {
      text += "\\x";
      text += digits[c >> 4];
      text += digits[c & 0xf];
    }
  }
  return text;
}

// Thrown to end the walk: the library has stopped parsing (it returned,
// perhaps with an error of its own), or, with a reason, never would.
struct Finished {
  std::optional<std::string> endless;
};

// The parse has come back to a state it was in: from there the library,
// which reads the same bytes the same way, repeats itself for ever. Brent's
// cycle finding compares each state with one saved at doubling distances,
// so a cycle of any length is found within a few times its length.
template <typename State>
class RepeatWatch {
 public:
  bool repeats(const State& state) {
    if (saved_ && *saved_ == state) return true;
    if (++steps_ >= distance_) {
      saved_ = state;
      distance_ *= 2;
      steps_ = 0;
    }
    return false;
  }

 private:
  std::optional<State> saved_;
  uint64_t distance_ = 1, steps_ = 0;
};

// Everything the WAV, RF64 and Wave64 loops carry from one chunk to the next.
struct LoopState {
  Position cursor;
  int64_t fileLength, dataLength;
  uint64_t chunkSize, riffSize, ds64DataLength;
  int stage, channels;
  bool operator==(const LoopState&) const = default;
};

// What a LIST or exif loop carries from one sub-chunk to the next.
struct SubLoopState {
  Position cursor;
  uint32_t bytesRead;
  bool operator==(const SubLoopState&) const = default;
};

// A walk that no state repeats in but still runs this long is taken for
// one that does not end either: the library's own parse of it would take
// far longer than any caller waits.
constexpr uint64_t kMostSteps = uint64_t(1) << 26;

class LibraryParse {
 public:
  LibraryParse(uint64_t length, const ByteSource& read, LibraryAccess access) : h_(length, read, access) {}

  std::optional<std::string> run() {
    try {
      guessFileType();
    } catch (const Finished& finished) {
      return finished.endless;
    }
    return std::nullopt;
  }

 private:
  uint64_t u(std::string_view format) {
    uint64_t value = 0;
    h_.readf(format, {&value});
    return value;
  }
  void jump(int64_t count) { h_.readf("j", {count}); }
  [[noreturn]] static void stop() { throw Finished{}; }
  [[noreturn]] void endless(uint32_t chunk) const {
    throw Finished{"its " + idText(chunk) + " chunk sends the audio library's parser round for ever"};
  }
  void step() {
    if (++steps_ > kMostSteps) endless(topChunk_);
  }
  LoopState loopState(uint64_t chunkSize, uint64_t riffSize, uint64_t ds64DataLength, int stage) const {
    return {h_.position(), h_.fileLength, dataLength_, chunkSize, riffSize, ds64DataLength, stage, channels_};
  }

  // guess_file_type, for the layouts walked here, and id3_skip.
  void guessFileType() {
    for (;;) {
      std::string head;
      if (h_.readf("b", {{&head, 12}}) != 12) stop();
      const auto word = [&](int k) { return uint32_t(uint8_t(head[4 * k])) | uint32_t(uint8_t(head[4 * k + 1])) << 8 |
                                            uint32_t(uint8_t(head[4 * k + 2])) << 16 |
                                            uint32_t(uint8_t(head[4 * k + 3])) << 24; };
      if ((word(0) == id("RIFF") || word(0) == id("RIFX")) && word(2) == id("WAVE")) return wav();
      if (word(0) == id("riff")) return wave64();
      if (word(0) == id("RF64") && word(2) == id("WAVE")) return rf64();
      if (head.compare(0, 3, "ID3") != 0 || head[3] < 2 || head[3] > 4 || !skipId3()) return;
    }
  }

  bool skipId3() {
    std::string tag;
    h_.readf("pb", {int64_t(0), {&tag, 10}});
    if (tag.compare(0, 3, "ID3") != 0) return false;
    int64_t size = 0;
    for (int k = 6; k < 10; ++k) size = size << 7 | (uint8_t(tag[k]) & 0x7f);
    size += 10;
    if (h_.fileOffset + size >= h_.fileLength) return false;
    h_.readf("p!", {size});
    h_.fileOffset += size;
    return true;
  }

  // wav_read_header's loop.
  void wav() {
    uint64_t marker = 0;
    h_.readf("pmj", {int64_t(0), &marker, int64_t(-4)});
    h_.setIndex(0);
    h_.setBigEndian(marker != id("RIFF"));
    uint32_t chunkSize = 0, riffSize = 0;
    int stage = 0;
    uint32_t steppedBack = 0;  // the last chunk after which the parse stood before where it began
    RepeatWatch<LoopState> watch;
    for (bool done = false; !done;) {
      if (watch.repeats(loopState(chunkSize, riffSize, 0, stage))) endless(steppedBack);
      step();
      const int64_t began = h_.position().index;
      uint64_t read = 0, size = 0;
      h_.readf("jm4", {int64_t(chunkSize & 1), &read, &size});
      marker = read;
      chunkSize = uint32_t(size);
      if (marker == 0) break;
      topChunk_ = uint32_t(marker);
      done = wavChunk(uint32_t(marker), chunkSize, riffSize, stage);
      if (h_.position().index < began) steppedBack = uint32_t(marker);
      if (int64_t(chunkSize) >= h_.fileLength) break;
      if (h_.tell() >= h_.fileLength - 4) break;
    }
  }

  // One chunk of wav_read_header's switch; true when the parser is done.
  bool wavChunk(uint32_t marker, uint32_t& chunkSize, uint32_t& riffSize, int& stage) {
    const auto require = [&](int stages) {
      if ((stage & stages) != stages) stop();
    };
    if (marker == id("RIFF") || marker == id("RIFX")) {
      if (stage) stop();
      stage |= kRiff;
      riffSize = chunkSize;
      if (h_.fileOffset > 0 && h_.fileLength > int64_t(uint32_t(riffSize + 8))) {
        h_.fileLength = uint32_t(riffSize + 8);
      } else if (h_.fileLength < int64_t(uint32_t(riffSize + 8))) {
        riffSize = uint32_t(h_.fileLength - 8);
      }
      if (u("m") != id("WAVE")) stop();
      stage |= kWave;
      chunkSize = 0;
    } else if (marker == id("fmt ")) {
      require(kRiff | kWave);
      if (stage & kFmt) return false;  // a second one is read as chunks
      stage |= kFmt;
      readFmt(int32_t(chunkSize));
    } else if (marker == id("data")) {
      require(kRiff | kWave | kFmt);
      stage |= kData;
      dataLength_ = chunkSize;
      const int64_t dataOffset = h_.tell();
      if (dataOffset > 0) {
        if (chunkSize == 0 && riffSize == 8 && h_.fileLength > 44) dataLength_ = h_.fileLength - dataOffset;
        dataLength_ = std::min(dataLength_, h_.fileLength - dataOffset);
        dataLength_ += chunkSize & 1;
        chunkSize = 0;
      }
      if (dataOffset >= 0) h_.seek(dataLength_, SEEK_CUR);
    } else if (marker == id("fact")) {
      require(kRiff | kWave);
      stage |= kFact;
      u("4");
      if (chunkSize > 4) jump(int32_t(chunkSize - 4));
    } else if (marker == id("PEAK")) {
      require(kRiff | kWave | kFmt);
      stage |= kPeak;
      readPeak(chunkSize);
    } else if (marker == id("cue ")) {
      stage |= kOther;
      readCue(chunkSize);
    } else if (marker == id("smpl")) {
      stage |= kOther;
      readSmpl(chunkSize);
    } else if (marker == id("acid")) {
      stage |= kOther;
      const uint32_t length = chunkSize + (chunkSize & 1);
      uint32_t bytesRead = h_.readf("422f", {nullptr, nullptr, nullptr, nullptr});
      bytesRead += h_.readf("422f", {nullptr, nullptr, nullptr, nullptr});
      jump(uint32_t(length - bytesRead));
    } else if (marker == id("INFO") || marker == id("LIST")) {
      stage |= kOther;
      readList(chunkSize);
    } else if (marker == id("bext")) {
      readBext(chunkSize);
    } else if (marker == id("cart")) {
      readCart(chunkSize);
    } else if (marker == id("PAD ") || among(marker, kSkipped)) {
      jump(chunkSize);
    } else {
      return unknownChunk(marker, chunkSize, stage, true);
    }
    return false;
  }

  // The default case of the WAV and RF64 switches; true when the parser is done.
  bool unknownChunk(uint32_t marker, uint32_t& chunkSize, int& stage, bool knowsId3) {
    if (chunkSize >= 0xffff0000) return true;
    if (knowsId3 && (marker & 0xffffff) == (id("TAG ") & 0xffffff) && h_.tell() - 8 + 128 == h_.fileLength) {
      chunkSize = 128;
      stage |= kOther;
      return true;
    }
    if (printable(marker)) {
      jump(chunkSize);
      return false;
    }
    if (h_.tell() & 3) {
      // Resynchronising: the next marker is looked for a byte further on.
      jump(-3);
      if (knowsId3) stage |= kOther;
      return false;
    }
    return true;
  }

  // wavlike_read_fmt_chunk.
  void readFmt(int size) {
    if (size < 16) stop();
    uint64_t format = 0, channels = 0, bits = 0, align = 0;
    int bytesRead = h_.readf("224422", {&format, &channels, nullptr, nullptr, &align, &bits});
    channels_ = int(channels);
    switch (format) {
      case 0x0001:  // PCM
      case 0x0003:  // IEEE float
        break;
      case 0x0006:  // A-law
      case 0x0007:  // mu-law
        if (size >= 18) bytesRead += h_.readf("2", {nullptr});
        break;
      case 0x0011:  // IMA ADPCM
      case 0x0002: {  // MS ADPCM
        if (bits != 4 || channels < 1 || channels > 2) stop();
        uint64_t samplesPerBlock = 0, coefficients = 0;
        if (format == 0x0011) {
          bytesRead += h_.readf("22", {nullptr, &samplesPerBlock});
        } else {
          bytesRead += h_.readf("222", {nullptr, &samplesPerBlock, &coefficients});
        }
        if (samplesPerBlock < 1) stop();
        for (uint64_t k = 0; k < std::min<uint64_t>(coefficients, 7); ++k) bytesRead += h_.readf("22", {nullptr, nullptr});
        break;
      }
      case 0x0031: {  // GSM 6.10
        if (channels != 1 || align != 65) stop();
        uint64_t samplesPerBlock = 0;
        bytesRead += h_.readf("22", {nullptr, &samplesPerBlock});
        if (samplesPerBlock != 320) stop();
        break;
      }
      case 0x0055:  // MPEG layer 3
        bytesRead += h_.readf("24222", {nullptr, nullptr, nullptr, nullptr, nullptr});
        break;
      case 0xFFFE:  // extensible
        bytesRead += h_.readf("224", {nullptr, nullptr, nullptr});
        bytesRead += h_.readf("422", {nullptr, nullptr, nullptr});
        for (int k = 0; k < 8; ++k) bytesRead += h_.readf("1", {nullptr});
        break;
      case 0x0040:  // G.721 ADPCM
        if (size >= 20) bytesRead += h_.readf("22", {nullptr, nullptr});
        else if (size == 18) bytesRead += h_.readf("2", {nullptr});
        break;
      case 0x0038:  // NMS VBXADPCM
        if (channels != 1 || bits < 2 || bits * 20 + 2 != align) stop();
        if (size >= 18) bytesRead += h_.readf("2", {nullptr});
        break;
      default: stop();
    }
    if (bytesRead > size) stop();
    jump(size - bytesRead);
  }

  // wavlike_read_peak_chunk.
  void readPeak(uint32_t size) {
    if (size != 8 + uint64_t(channels_) * 8) stop();
    h_.readf("44", {nullptr, nullptr});
    for (int k = 0; k < channels_; ++k) h_.readf("f4", {nullptr, nullptr});
  }

  // The cue chunk, read in wav_read_header itself.
  void readCue(uint32_t size) {
    uint64_t count = 0;
    uint32_t bytesRead = h_.readf("4", {&count});
    if (count > 2500) {
      jump(uint32_t(size - bytesRead));
      return;
    }
    for (; count; --count) {
      const int got = h_.readf("e44m444", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
      if (got == 0) break;
      bytesRead += uint32_t(got);
    }
    if (bytesRead != size) jump(uint32_t(size - bytesRead));
  }

  // wav_read_smpl_chunk.
  void readSmpl(uint32_t size) {
    const uint32_t length = size + (size & 1);
    uint32_t bytesRead = 0;
    uint64_t loops = 0;
    for (int k = 0; k < 7; ++k) bytesRead += h_.readf("4", {nullptr});
    bytesRead += h_.readf("4", {&loops});
    if (loops == 0 && length == bytesRead) return;
    bytesRead += h_.readf("4", {nullptr});
    while (loops > 0 && length - bytesRead >= 24) {
      const int got = h_.readf("4", {nullptr});
      if (got == 0) break;
      bytesRead += uint32_t(got);
      for (int k = 0; k < 5; ++k) bytesRead += h_.readf("4", {nullptr});
    }
    const auto samplerData = int32_t(length - bytesRead);
    for (int32_t k = 0; k < samplerData; ++k) {
      if (h_.readf("1", {nullptr}) == 0) break;
    }
  }

  // wavlike_read_bext_chunk.
  void readBext(uint32_t size) {
    if (size < 602 || size > 10 * 1024) {
      jump(size);
      return;
    }
    uint32_t bytes = 0;
    for (int field : {256, 32, 32, 10, 8}) bytes += h_.readf("b", {{nullptr, field}});
    bytes += h_.readf("442", {nullptr, nullptr, nullptr});
    bytes += h_.readf("b", {{nullptr, 64}});
    bytes += h_.readf("22", {nullptr, nullptr});
    bytes += h_.readf("222", {nullptr, nullptr, nullptr});
    bytes += h_.readf("j", {int64_t(180)});
    if (size > 602) bytes += h_.readf("b", {{nullptr, int64_t(size - 602)}});
    if (bytes < size) jump(uint32_t(size - bytes));
  }

  // wavlike_read_cart_chunk.
  void readCart(uint32_t size) {
    if (size < 2048 || size >= 18432) {
      jump(size);
      return;
    }
    for (int field : {4, 64, 64, 64, 64, 64, 64, 64, 10, 8, 10, 8, 64, 64, 64}) h_.readf("b", {{nullptr, field}});
    h_.readf("e4", {nullptr});
    for (int k = 0; k < 8; ++k) h_.readf("b4", {{nullptr, 4}, nullptr});
    h_.readf("b", {{nullptr, 276}});
    h_.readf("b", {{nullptr, 1024}});
    if (size > 2048) h_.readf("b", {{nullptr, int64_t(size - 2048)}});
  }

  // wavlike_subchunk_parse: a LIST or INFO chunk of `size` bytes.
  void readList(uint32_t size) {
    const int64_t at = h_.seek(0, SEEK_CUR);
    if (size <= 8) {
      h_.readf("mj", {nullptr, int64_t(uint32_t(size - 4))});
      return;
    }
    if (at + size > h_.fileLength) size = uint32_t(h_.fileLength - at);
    if (const auto bytesRead = listItems(size); bytesRead && size > *bytesRead) jump(uint32_t(size - *bytesRead));
  }

  // The sub-chunks of a LIST, until the loop ends or an item makes it give
  // up; nothing when a data chunk in it sends the parser back out.
  std::optional<uint32_t> listItems(uint32_t size) {
    uint32_t bytesRead = 0;
    RepeatWatch<SubLoopState> watch;
    while (bytesRead < size) {
      if (watch.repeats({h_.position(), bytesRead})) endless(topChunk_);
      step();
      uint64_t marker = 0;
      const int got = h_.readf("m", {&marker});
      if (got == 0) break;
      bytesRead += uint32_t(got);
      if (marker == id("adtl") || marker == id("INFO")) continue;  // markers without a size
      if (marker == id("exif")) {
        if (size > bytesRead) bytesRead += exifItems(size - bytesRead);
        continue;
      }
      if (marker == id("data")) {
        jump(-4);
        return std::nullopt;
      }
      if (marker == 0) break;
      uint64_t field = 0;
      const bool label = marker == id("labl");
      bytesRead += h_.readf(label ? "44" : "4", {&field, nullptr});
      uint32_t length = uint32_t(field) - (label ? 4 : 0);
      length += length & 1;
      if (among(uint32_t(marker), kInfoTexts) || label) {
        if ((label && length < 1) || length >= 2048 || bytesRead + length > size) break;
        bytesRead += h_.readf("b", {{nullptr, length}});
      } else if (marker == id("DISP") || marker == id("ltxt") || marker == id("note")) {
        break;
      } else {
        if (bytesRead + length > size) break;
        bytesRead += h_.readf("j", {int64_t(length)});
      }
    }
    return bytesRead;
  }

  // exif_subchunk_parse.
  uint32_t exifItems(uint32_t length) {
    uint32_t bytesRead = 0;
    RepeatWatch<SubLoopState> watch;
    while (bytesRead < length) {
      if (watch.repeats({h_.position(), bytesRead})) endless(topChunk_);
      step();
      uint64_t marker = 0, field = 0;
      const int got = h_.readf("m", {&marker});
      if (got == 0) break;
      bytesRead += uint32_t(got);
      if (marker == id("ever")) {
        bytesRead += h_.readf("j4", {int64_t(4), nullptr});
      } else if (marker == id("olym")) {
        bytesRead += h_.readf("4", {&field});
        auto size = uint32_t(field);
        if (size > length || bytesRead + size > length) continue;
        size += size & 1;
        bytesRead += h_.readf("j", {int64_t(size)});
      } else if (marker == id("emnt") || marker == id("emdl") || marker == id("ecor") || marker == id("etim") ||
                 marker == id("erel") || marker == id("eucm")) {
        bytesRead += h_.readf("4", {&field});
        bytesRead += 4;
        auto size = uint32_t(field);
        size += size & 1;
        if (size >= 4096) return bytesRead;
        std::string text;
        bytesRead += h_.readf("b", {{&text, size}});
        if (marker == id("emdl") && size == std::min(text.find('\0'), text.size())) bytesRead += h_.readf("j", {int64_t(2)});
        if (size > length) return bytesRead;
      }
    }
    return bytesRead;
  }

  // rf64_read_header's loop.
  void rf64() {
    uint64_t marker = 0, wave = 0;
    h_.readf("pmmm", {int64_t(0), &marker, nullptr, &wave});
    if (marker != id("RF64") || wave != id("WAVE")) stop();
    uint64_t riffSize = 0, ds64DataLength = 0;
    int stage = 0;
    RepeatWatch<LoopState> watch;
    uint32_t steppedBack = 0;
    for (bool done = false; !done;) {
      if (watch.repeats(loopState(0, riffSize, ds64DataLength, stage))) endless(steppedBack);
      step();
      const int64_t began = h_.position().index;
      uint64_t read = 0, size = 0;
      h_.readf("em4", {&read, &size});
      const auto chunk = uint32_t(read);
      auto chunkSize = uint32_t(size);
      if (chunk == 0) break;
      topChunk_ = chunk;
      if (chunk == id("ds64")) {
        if (!(stage & kDs64)) readDs64(chunkSize, riffSize, ds64DataLength);
        stage |= kDs64;
      } else if (chunk == id("fmt ")) {
        readFmt(int32_t(chunkSize));
        stage |= kFmt;
      } else if (chunk == id("bext")) {
        readBext(chunkSize);
      } else if (chunk == id("cart")) {
        readCart(chunkSize);
      } else if (chunk == id("INFO") || chunk == id("LIST")) {
        readList(chunkSize);
        stage |= kOther;
      } else if (chunk == id("PEAK")) {
        if ((stage & (kDs64 | kFmt)) != (kDs64 | kFmt)) stop();
        stage |= kPeak;
        readPeak(chunkSize);
      } else if (chunk == id("data")) {
        if (stage & kDs64) dataLength_ = int64_t(ds64DataLength);
        else if (chunkSize != 0xffffffff) dataLength_ = chunkSize;
        const int64_t dataOffset = h_.tell();
        if (dataOffset > 0) {
          if (chunkSize == 0 && riffSize == 8 && h_.fileLength > 44) dataLength_ = h_.fileLength - dataOffset;
          h_.seek(dataLength_, SEEK_CUR);
        }
      } else if (chunk == id("JUNK") || chunk == id("PAD ")) {
        jump(chunkSize);
      } else {
        done = unknownChunk(chunk, chunkSize, stage, false);
      }
      if (h_.position().index < began) steppedBack = chunk;
      if (chunk != id("data") && int64_t(chunkSize) >= h_.fileLength) break;
      if (h_.tell() >= h_.fileLength - 4) break;
    }
  }

  void readDs64(uint32_t chunkSize, uint64_t& riffSize, uint64_t& dataLength) {
    uint64_t tableLength = 0;
    uint32_t bytesRead = h_.readf("888", {&riffSize, &dataLength, nullptr});
    bytesRead += h_.readf("4", {&tableLength});
    bytesRead += h_.readf("j", {int64_t(tableLength)});
    if (chunkSize != bytesRead && chunkSize >= bytesRead + 4) {
      if (u("m") == id("fmt ")) jump(-4);
      else jump(uint32_t(chunkSize - bytesRead - 4));
    }
  }

  // w64_read_header's loop.
  void wave64() {
    h_.readf("p", {int64_t(0)});
    int stage = 0;
    RepeatWatch<LoopState> watch;
    for (;;) {
      if (watch.repeats(loopState(0, 0, 0, stage))) endless(id("riff"));
      step();
      if (h_.position().index & 7) jump(8 - (h_.position().index & 7));
      uint64_t hash = 0, size = 0;
      if (h_.readf("eh8", {&hash, &size}) == 0) break;
      auto chunkSize = int64_t(size);
      if (hash == guidHash(kRiffGuid)) {
        if (stage) stop();
        stage |= kRiff;
        if (u("h") == guidHash(kWaveGuid)) stage |= kWave;
        chunkSize = 0;
      } else if (hash == guidHash(kAcidGuid)) {
        stop();
      } else if (hash == guidHash(kFmtGuid)) {
        if ((stage & (kRiff | kWave)) != (kRiff | kWave)) stop();
        chunkSize -= 24;
        readFmt(int32_t(chunkSize));
        if (chunkSize % 8) jump(8 - chunkSize % 8);
        stage |= kFmt;
        chunkSize = 0;
      } else if (hash == guidHash(kFactGuid)) {
        h_.readf("e8", {nullptr});
        chunkSize = 0;
      } else if (hash == guidHash(kDataGuid)) {
        if ((stage & (kRiff | kWave | kFmt)) != (kRiff | kWave | kFmt)) stop();
        if (chunkSize % 8) chunkSize += 8 - chunkSize % 8;
        stage |= kData;
        h_.seek(chunkSize, SEEK_CUR);
        chunkSize = 0;
      }
      if (chunkSize >= h_.fileLength) break;
      if (h_.tell() >= h_.fileLength - 8) break;
      if (chunkSize > 0 && chunkSize < 0xffff0000) jump(int32_t(uint32_t(int32_t(chunkSize)) - 24));
    }
  }

  LibraryHeaderCursor h_;
  int channels_ = 0;         // from the fmt chunk; the PEAK chunk's size depends on it
  int64_t dataLength_ = -1;  // the library's datalength, which an RF64 data chunk may keep
  uint32_t topChunk_ = 0;    // the chunk the parser's outer loop is in
  uint64_t steps_ = 0;
};

}  // namespace

std::optional<std::string> endlessHeaderParse(uint64_t fileLength, const ByteSource& read, LibraryAccess access) {
  return LibraryParse(fileLength, read, access).run();
}

}  // namespace audio
