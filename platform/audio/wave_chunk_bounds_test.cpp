// Wave files written byte by byte here: well-formed ones of every layout
// still read through AudioFile, and ones with a chunk that runs past the end
// of the file are refused naming that chunk, from a path and from memory.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "audio/pcm_buffer.h"
#include "foundation/error.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using audio::AudioFile;

const std::vector<float> kSignal = {0.5f, -0.25f, 0.125f, -0.5f};

std::string little(uint64_t value, int bytes) {
  std::string out;
  for (int k = 0; k < bytes; ++k) out += char((value >> (8 * k)) & 0xff);
  return out;
}

std::string big(uint64_t value, int bytes) {
  std::string out = little(value, bytes);
  return std::string(out.rbegin(), out.rend());
}

enum class Endian { little, big };

std::string u32(uint32_t value, Endian endian) { return endian == Endian::big ? big(value, 4) : little(value, 4); }

// A chunk whose header tells the truth, with its pad byte when odd-sized.
std::string chunk(const std::string& id, const std::string& body, Endian endian = Endian::little) {
  return id + u32(uint32_t(body.size()), endian) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}

// A chunk header claiming `size` bytes, followed by `body` as given.
std::string claimed(const std::string& id, uint32_t size, const std::string& body, Endian endian = Endian::little) {
  return id + u32(size, endian) + body;
}

std::string form(const std::string& chunks, Endian endian = Endian::little) {
  return (endian == Endian::big ? "RIFX" : "RIFF") + u32(uint32_t(4 + chunks.size()), endian) + "WAVE" + chunks;
}

std::string fmt(uint16_t tag, uint16_t channels, uint16_t bits, Endian endian = Endian::little) {
  auto u16 = [&](uint16_t v) { return endian == Endian::big ? big(v, 2) : little(v, 2); };
  const uint32_t rate = 16000, block = channels * bits / 8;
  return u16(tag) + u16(channels) + u32(rate, endian) + u32(rate * block, endian) + u16(uint16_t(block)) + u16(bits);
}

std::string extensibleFmt(uint16_t channels, uint16_t bits) {
  static const unsigned char pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71};
  return fmt(0xFFFE, channels, bits) + little(22, 2) + little(bits, 2) + little(channels == 2 ? 3 : 4, 4) +
         std::string(reinterpret_cast<const char*>(pcm), 16);
}

// kSignal as integer samples of `bits`, interleaved with its negation when stereo.
std::string pcm(int bits, int channels = 1, Endian endian = Endian::little) {
  std::string out;
  for (float s : kSignal) {
    for (int c = 0; c < channels; ++c) {
      const auto v = int64_t(std::ldexp(c ? -s : s, bits - 1));
      out += endian == Endian::big ? big(uint64_t(v), bits / 8) : little(uint64_t(v), bits / 8);
    }
  }
  return out;
}

std::string floats() {
  std::string out;
  for (float s : kSignal) {
    uint32_t bits;
    std::memcpy(&bits, &s, 4);
    out += little(bits, 4);
  }
  return out;
}

std::string rf64(const std::string& chunksAfterData, const std::string& tail = "") {
  const std::string data = pcm(16);
  const std::string rest = chunk("fmt ", fmt(1, 1, 16)) + "data" + little(0xFFFFFFFF, 4) + data + chunksAfterData + tail;
  const std::string ds64 = little(0, 8) + little(data.size(), 8) + little(kSignal.size(), 8) + little(0, 4);
  const std::string body = "WAVE" + chunk("ds64", ds64) + rest;
  return "RF64" + little(0xFFFFFFFF, 4) + body;
}

// Wave64: GUID ids whose first four bytes spell the RIFF id, 64-bit sizes
// counting the 24-byte header, chunks on 8-byte boundaries.
std::string guid(const std::string& id) {
  static const unsigned char riffTail[12] = {0x2e, 0x91, 0xcf, 0x11, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0, 0};
  static const unsigned char listTail[12] = {0x2f, 0x91, 0xcf, 0x11, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0, 0};
  static const unsigned char waveTail[12] = {0xf3, 0xac, 0xd3, 0x11, 0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};
  const unsigned char* tail = id == "riff" ? riffTail : id == "list" ? listTail : waveTail;
  return id + std::string(reinterpret_cast<const char*>(tail), 12);
}

std::string chunk64(const std::string& id, const std::string& body) {
  std::string out = guid(id) + little(24 + body.size(), 8) + body;
  return out + std::string((8 - out.size() % 8) % 8, '\0');
}

std::string wave64(const std::string& chunks) {
  return guid("riff") + little(40 + chunks.size(), 8) + guid("wave") + chunks;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<std::vector<float>> readAll(AudioFile& file) {
  const uint32_t channels = file.processingFormat().channelCount;
  std::vector<std::vector<float>> planes(channels);
  auto buffer = audio::PCMBuffer::make(file.processingFormat(), 64);
  for (;;) {
    file.read(*buffer, 64);
    if (buffer->frameLength() == 0) break;
    for (uint32_t c = 0; c < channels; ++c)
      planes[c].insert(planes[c].end(), buffer->floatChannelData(c), buffer->floatChannelData(c) + buffer->frameLength());
  }
  return planes;
}

class WaveChunkBoundsTest : public support::TempHomeTest {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = tempHome.root() / name;
    support::writeText(path, bytes);
    return path;
  }
  // Opens `bytes` as a stream: a FIFO that a thread of the test fills.
  template <typename Open>
  void throughAFifo(const std::string& bytes, const Open& open) {
    const fs::path fifo = tempHome.root() / "stream.wav";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { support::writeText(fifo, bytes); });
    open(fifo);
    writer.join();
  }
};

TEST_F(WaveChunkBoundsTest, WellFormedFilesOfEveryLayoutStillRead) {
  struct Row {
    const char* name;
    std::string bytes;
    uint32_t channels;
    size_t frames;  // as the library reads them
  };
  const std::string list = chunk("LIST", "INFO" + chunk("INAM", "Tone\0") + chunk("ICMT", "abc"));
  const Row rows[] = {
      {"PCM 16", form(chunk("fmt ", fmt(1, 1, 16)) + chunk("data", pcm(16))), 1, 4},
      {"PCM 24", form(chunk("fmt ", fmt(1, 1, 24)) + chunk("data", pcm(24))), 1, 4},
      {"PCM 32", form(chunk("fmt ", fmt(1, 1, 32)) + chunk("data", pcm(32))), 1, 4},
      {"float", form(chunk("fmt ", fmt(3, 1, 32)) + chunk("fact", little(4, 4)) + chunk("data", floats())), 1, 4},
      {"extensible stereo", form(chunk("fmt ", extensibleFmt(2, 16)) + chunk("data", pcm(16, 2))), 2, 4},
      {"odd-sized chunks with their pad byte",
       form(chunk("fmt ", fmt(1, 1, 16)) + chunk("JUNK", "abc") + list + chunk("data", pcm(16)) + list), 1, 4},
      {"an odd-sized last chunk whose pad byte is missing",
       form(chunk("fmt ", fmt(1, 1, 16)) + chunk("data", pcm(16)) + claimed("JUNK", 3, "abc")), 1, 4},
      {"a LIST of a type other than INFO",
       form(chunk("fmt ", fmt(1, 1, 16)) + chunk("LIST", "exif" + chunk("ever", "0220") + chunk("ecor", "Sony")) + chunk("data", pcm(16))), 1,
       4},
      {"a LIST sub-chunk running past its LIST but not the file",
       form(chunk("fmt ", fmt(1, 1, 16)) + chunk("LIST", "INFO" + claimed("INAM", 12, "abcd")) + chunk("data", pcm(16))), 1, 4},
      {"RIFX", form(chunk("fmt ", fmt(1, 1, 16, Endian::big), Endian::big) + chunk("data", pcm(16, 1, Endian::big), Endian::big), Endian::big),
       1, 4},
      {"RF64", rf64(list), 1, 4},
      {"Wave64 with an odd-sized chunk", wave64(chunk64("fmt ", fmt(1, 1, 16)) + chunk64("junk", "abc") + chunk64("data", pcm(16))), 1, 4},
      {"a recording cut short", form(chunk("fmt ", fmt(1, 1, 16)) + claimed("data", 1000, pcm(16))), 1, 4},
      {"a recording still being written (data size 0)", form(chunk("fmt ", fmt(1, 1, 16)) + claimed("data", 0, pcm(16))), 1, 0},
      {"a recording still being written (data size 0xFFFFFFFF)",
       form(chunk("fmt ", fmt(1, 1, 16)) + claimed("data", 0xFFFFFFFF, pcm(16))), 1, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = write("good.wav", row.bytes);
    AudioFile fromPath(path);
    AudioFile fromMemory = AudioFile::fromMemory(bytesOf(row.bytes), "good");
    std::optional<AudioFile> fromStream;
    throughAFifo(row.bytes, [&](const fs::path& fifo) { fromStream.emplace(fifo); });
    for (AudioFile* file : {&fromPath, &fromMemory, &*fromStream}) {
      ASSERT_EQ(file->processingFormat().channelCount, row.channels);
      const auto planes = readAll(*file);
      ASSERT_EQ(planes[0].size(), row.frames);
      for (size_t i = 0; i < row.frames; ++i) {
        EXPECT_NEAR(planes[0][i], kSignal[i], 1e-6);
        if (row.channels == 2) {
          EXPECT_NEAR(planes[1][i], -kSignal[i], 1e-6);
        }
      }
    }
  }
}

TEST_F(WaveChunkBoundsTest, AChunkRunningPastTheEndOfTheFileIsRefusedNamingIt) {
  // A LIST chunk that hangs libsndfile's parser for ever.
  const std::string hang =
      "RIFF" + little(0x2a4, 4) + "WAVELIST" + little(0xffffff10, 4) + std::string(68, '\xff') + '\xbf' +
      std::string(31, '\xff') + "\xcd\x0a" + std::string(3, '\0') + "\x40RIFX" + std::string(3, '\0');
  ASSERT_EQ(hang.size(), 133u);
  struct Row {
    const char* name;
    std::string bytes;
    std::string why;
  };
  const std::string format = chunk("fmt ", fmt(1, 1, 16));
  const std::string data = chunk("data", pcm(16));
  const Row rows[] = {
      {"a LIST chunk far past the end", hang, "its LIST chunk claims 4294966943 bytes past the end of the file"},
      {"fmt", form(claimed("fmt ", 1000, fmt(1, 1, 16)) + data), "its fmt  chunk claims 968 bytes past the end of the file"},
      {"JUNK before the data", form(format + claimed("JUNK", 1000, "abcd")), "its JUNK chunk claims 996 bytes past the end of the file"},
      {"a LIST after the data, cut off", form(format + data + claimed("LIST", 200, "INFO")),
       "its LIST chunk claims 196 bytes past the end of the file"},
      {"a LIST sub-chunk", form(format + data + chunk("LIST", "INFO" + claimed("INAM", 100, "abcd"))),
       "its INAM chunk claims 96 bytes past the end of the file"},
      // The library takes the list type for a chunk, whose size sends it back onto itself.
      {"a LIST of a type the library reads as a chunk", form(format + data + chunk("LIST", "FORM" + little(0xfffffff7, 4) + little(0, 4))),
       "its FORM chunk claims 4294967283 bytes past the end of the file"},
      {"an unknown chunk", form(format + data + claimed(std::string("\x01\x02\x03\x04", 4), 0xFFFFFFFF, "")),
       "its \\x01\\x02\\x03\\x04 chunk claims 4294967295 bytes past the end of the file"},
      {"RIFX", form(chunk("fmt ", fmt(1, 1, 16, Endian::big), Endian::big) + claimed("LIST", 0x10000, "INFO", Endian::big), Endian::big),
       "its LIST chunk claims 65532 bytes past the end of the file"},
      {"RF64, after a data chunk sized in ds64", rf64("", claimed("LIST", 200, "INFO")),
       "its LIST chunk claims 196 bytes past the end of the file"},
      {"Wave64", wave64(chunk64("fmt ", fmt(1, 1, 16)) + chunk64("data", pcm(16)) + guid("list") + little(24 + 100, 8) + "INFO"),
       "its list chunk claims 96 bytes past the end of the file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = write("damaged.wav", row.bytes);
    const auto expectRefused = [&](const std::function<void()>& open, const std::string& name) {
      try {
        open();
        ADD_FAILURE() << "opened " << name;
      } catch (const foundation::PlatformError& error) {
        EXPECT_EQ(error.domain(), audio::kAudioFileDomain);
        EXPECT_EQ(error.code(), audio::kAudioFileUnsupportedType);
        EXPECT_EQ(error.description(), "open audio file " + name + ": " + row.why);
      }
    };
    expectRefused([&] { AudioFile file(path); }, path.string());
    expectRefused([&] { AudioFile::fromMemory(bytesOf(row.bytes), "dictation take"); }, "dictation take");
    throughAFifo(row.bytes, [&](const fs::path& fifo) { expectRefused([&] { AudioFile file(fifo); }, fifo.string()); });
  }
}

}  // namespace
