// Wave files written byte by byte here, in every layout the audio library
// reads, read through AudioFile from a path, from memory, through a pipe and
// through a FIFO exactly as plain sf_open reads the same bytes; and the
// files it refuses, or would parse for ever, refused.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "audio/wav_stream_writer.h"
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

// The ID3v1 tag a tagging tool appends: "TAG", then title, artist, album,
// year, comment and genre in fixed widths.
std::string id3v1(const std::string& title) {
  const auto field = [](const std::string& text, size_t width) { return (text + std::string(width, '\0')).substr(0, width); };
  return "TAG" + field(title, 30) + field("Vantle", 30) + field("", 30) + "2026" + field("", 30) + std::string(1, '\xff');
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


// What plain sf_open makes of a file: its channels and every sample, or why
// it refuses the file.
struct LibraryRead {
  uint32_t channels = 0;
  std::vector<float> interleaved;
  std::optional<std::string> refused;
};

LibraryRead readWithTheLibrary(const fs::path& path) {
  LibraryRead read;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    read.refused = sf_strerror(nullptr);
    return read;
  }
  read.channels = uint32_t(info.channels);
  std::vector<float> block(size_t(64 * info.channels));
  for (sf_count_t got; (got = sf_readf_float(file, block.data(), 64)) > 0;)
    read.interleaved.insert(read.interleaved.end(), block.begin(), block.begin() + got * info.channels);
  sf_close(file);
  return read;
}

void expectSameAsTheLibrary(AudioFile& file, const LibraryRead& expected) {
  ASSERT_EQ(file.processingFormat().channelCount, expected.channels);
  const auto planes = readAll(file);
  const size_t frames = expected.interleaved.size() / expected.channels;
  EXPECT_EQ(file.length(), int64_t(frames));
  for (uint32_t c = 0; c < expected.channels; ++c) {
    ASSERT_EQ(planes[c].size(), frames) << "channel " << c;
    for (size_t i = 0; i < frames; ++i) ASSERT_EQ(planes[c][i], expected.interleaved[i * expected.channels + c]) << "frame " << i;
  }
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
  // Opens `bytes` as the /dev/fd name of a pipe(2) that a thread fills.
  template <typename Open>
  void throughAPipe(const std::string& bytes, const Open& open) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
      for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(ends[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      ::close(ends[1]);
    });
    open(fs::path("/dev/fd/" + std::to_string(ends[0])));
    writer.join();
    ::close(ends[0]);
  }

  // A recording WavStreamWriter was making when it was cut off between
  // writing samples and rewriting the sizes that count them.
  std::string streamWriterCutOff() {
    const fs::path path = tempHome.root() / "recording.wav";
    auto writer = audio::WavStreamWriter::create(path, 16000, 1);
    writer.append(kSignal.data(), kSignal.size());
    writer.close();
    return support::readText(path) + pcm(16);
  }
  // A file libsndfile was recording when it was killed after a header update.
  std::string libraryRecorderKilled() {
    const fs::path path = tempHome.root() / "recorder.wav";
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr);
    if (!file) return "";
    sf_writef_float(file, kSignal.data(), sf_count_t(kSignal.size()));
    sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    sf_writef_float(file, kSignal.data(), sf_count_t(kSignal.size()));
    const std::string onDisk = support::readText(path);
    sf_close(file);
    return onDisk;
  }
};

TEST_F(WaveChunkBoundsTest, EveryFileTheLibraryReadsReadsAsPlainSfOpenReadsIt) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  const std::string format = chunk("fmt ", fmt(1, 1, 16));
  const std::string data = chunk("data", pcm(16));
  const std::string list = chunk("LIST", "INFO" + chunk("INAM", "Tone\0") + chunk("ICMT", "abc"));
  // LIST/INFO sub-chunks of odd size written without their pad byte.
  const std::string unpadded = "INFO" + claimed("IART", 7, "Someone") + claimed("INAM", 5, "Title");
  const std::string unpaddedList = claimed("LIST", uint32_t(unpadded.size()), unpadded);
  const std::string eightBit = chunk("fmt ", fmt(1, 1, 8)) + claimed("data", 3, std::string("\x90\x70\xa0", 3));
  const std::string lagging = form(format + data) + pcm(16);  // RIFF and data sizes count the first samples only
  const Row rows[] = {
      {"PCM 16", form(format + data)},
      {"PCM 24", form(chunk("fmt ", fmt(1, 1, 24)) + chunk("data", pcm(24)))},
      {"PCM 32", form(chunk("fmt ", fmt(1, 1, 32)) + chunk("data", pcm(32)))},
      {"float", form(chunk("fmt ", fmt(3, 1, 32)) + chunk("fact", little(4, 4)) + chunk("data", floats()))},
      {"extensible stereo", form(chunk("fmt ", extensibleFmt(2, 16)) + chunk("data", pcm(16, 2)))},
      {"odd-sized chunks with their pad byte", form(format + chunk("JUNK", "abc") + list + data + list)},
      {"an odd-sized last chunk whose pad byte is missing", form(format + data + claimed("JUNK", 3, "abc"))},
      {"a LIST of a type other than INFO",
       form(format + chunk("LIST", "exif" + chunk("ever", "0220") + chunk("ecor", "Sony")) + data)},
      {"a LIST sub-chunk running past its LIST but not the file",
       form(format + chunk("LIST", "INFO" + claimed("INAM", 12, "abcd")) + data)},
      {"RIFX", form(chunk("fmt ", fmt(1, 1, 16, Endian::big), Endian::big) + chunk("data", pcm(16, 1, Endian::big), Endian::big),
                    Endian::big)},
      {"RF64", rf64(list)},
      {"Wave64 with an odd-sized chunk", wave64(chunk64("fmt ", fmt(1, 1, 16)) + chunk64("junk", "abc") + chunk64("data", pcm(16)))},
      {"a recording cut short", form(format + claimed("data", 1000, pcm(16)))},
      {"a recording still being written (data size 0)", form(format + claimed("data", 0, pcm(16)))},
      {"a recording still being written (data size 0xFFFFFFFF)", form(format + claimed("data", 0xFFFFFFFF, pcm(16)))},
      // Bytes after the RIFF form.
      {"an ID3v1 trailer", form(format + data) + id3v1("Kitchen memo")},
      {"text after the form", form(format + data) + "recorded on the kitchen tablet\n"},
      // A header that lags its samples.
      {"sizes counting only the first samples", lagging},
      {"WavStreamWriter cut off between its two writes", streamWriterCutOff()},
      {"a libsndfile recorder killed after a header update", libraryRecorderKilled()},
      {"RF64 whose ds64 counts only the first samples", rf64("", pcm(16))},
      // Odd-sized chunks without their pad byte.
      {"unpadded LIST sub-chunks before the data", form(format + unpaddedList + data)},
      {"unpadded LIST sub-chunks after the data", form(format + data + unpaddedList)},
      {"an odd 8-bit data chunk followed by a LIST", form(eightBit + list)},
      // Chunks running past the end of the file, which the library reads round.
      {"a LIST after the data, cut off", form(format + data + claimed("LIST", 200, "INFO"))},
      {"a LIST sub-chunk running past the file", form(format + data + chunk("LIST", "INFO" + claimed("INAM", 100, "abcd")))},
      {"an unknown chunk of size 0xFFFFFFFF after the data",
       form(format + data + claimed(std::string("\x01\x02\x03\x04", 4), 0xFFFFFFFF, ""))},
      {"RF64, a LIST cut off after a data chunk sized in ds64", rf64("", claimed("LIST", 200, "INFO"))},
      {"Wave64, a list chunk running past the file",
       wave64(chunk64("fmt ", fmt(1, 1, 16)) + chunk64("data", pcm(16)) + guid("list") + little(24 + 100, 8) + "INFO")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = write("good.wav", row.bytes);
    const LibraryRead expected = readWithTheLibrary(path);
    ASSERT_FALSE(expected.refused) << *expected.refused;
    const auto expectRead = [&](const char* how, const std::function<AudioFile()>& open) {
      SCOPED_TRACE(how);
      try {
        AudioFile file = open();
        expectSameAsTheLibrary(file, expected);
      } catch (const foundation::Error& error) {
        ADD_FAILURE() << "refused: " << error.description();
      }
    };
    expectRead("from a path", [&] { return AudioFile(path); });
    expectRead("from memory", [&] { return AudioFile::fromMemory(bytesOf(row.bytes), "good"); });
    throughAPipe(row.bytes, [&](const fs::path& pipe) { expectRead("through a pipe", [&] { return AudioFile(pipe); }); });
    throughAFifo(row.bytes, [&](const fs::path& fifo) { expectRead("through a FIFO", [&] { return AudioFile(fifo); }); });
  }
}

// An ID3v2 tag before the form (a tagging tool puts it there): the library
// reads the file from a descriptor past the tag, so a stream, read whole,
// reads the same samples as the file itself, whatever the tag's size.
TEST_F(WaveChunkBoundsTest, AWaveBehindAnId3v2TagReadsFromAStreamAsPlainSfOpenReadsIt) {
  const std::string wave = form(chunk("fmt ", fmt(1, 1, 16)) + chunk("data", pcm(16)));
  const auto tagged = [&](size_t frameBytes) {
    const std::string frame = "PRIV" + std::string{char(0), char(frameBytes >> 16), char(frameBytes >> 8), char(frameBytes)} +
                              std::string(2, '\0') + std::string(frameBytes, '\0');
    const size_t size = frame.size();
    return "ID3" + std::string{char(3), char(0), char(0)} +
           std::string{char((size >> 21) & 0x7f), char((size >> 14) & 0x7f), char((size >> 7) & 0x7f), char(size & 0x7f)} +
           frame + wave;
  };
  for (const size_t frameBytes : {size_t(21), size_t(3000)}) {
    SCOPED_TRACE(frameBytes);
    const std::string bytes = tagged(frameBytes);
    const LibraryRead expected = readWithTheLibrary(write("tagged.wav", bytes));
    ASSERT_FALSE(expected.refused) << *expected.refused;
    const auto expectRead = [&](const fs::path& stream) {
      try {
        AudioFile file(stream);
        expectSameAsTheLibrary(file, expected);
      } catch (const foundation::Error& error) {
        ADD_FAILURE() << "refused: " << error.description();
      }
    };
    throughAPipe(bytes, expectRead);
    throughAFifo(bytes, expectRead);
  }
}

TEST_F(WaveChunkBoundsTest, AFileTheLibraryRefusesOrWouldParseForEverIsRefused) {
  // A LIST chunk that hangs libsndfile's parser for ever.
  const std::string hang =
      "RIFF" + little(0x2a4, 4) + "WAVELIST" + little(0xffffff10, 4) + std::string(68, '\xff') + '\xbf' +
      std::string(31, '\xff') + "\xcd\x0a" + std::string(3, '\0') + "\x40RIFX" + std::string(3, '\0');
  ASSERT_EQ(hang.size(), 133u);
  struct Row {
    const char* name;
    std::string bytes;
    std::string why;
    bool libraryRefusesIt;  // else it would parse the file for ever
  };
  const std::string format = chunk("fmt ", fmt(1, 1, 16));
  const std::string data = chunk("data", pcm(16));
  const std::string forEver = " chunk sends the audio library's parser round for ever";
  const std::string noData = "Error in WAV file. No 'data' chunk marker.";
  const fs::path corpus = VANTLE_AUDIO_FILE_CORPUS;
  const Row rows[] = {
      {"a LIST chunk far past the end", hang, "its LIST" + forEver, false},
      {"the corpus's LIST chunk past the end", support::readText(corpus / "list-chunk-past-end.wav"), "its LIST" + forEver, false},
      // The library takes the list type for a chunk, whose size sends it back onto itself.
      {"a LIST of a type the library reads as a chunk",
       form(format + data + chunk("LIST", "FORM" + little(0xfffffff7, 4) + little(0, 4))), "its LIST" + forEver, false},
      {"the corpus's RF64 LIST of such a type", support::readText(corpus / "rf64-list-type-read-as-chunk.wav"), "its LIST" + forEver,
       false},
      {"fmt", form(claimed("fmt ", 1000, fmt(1, 1, 16)) + data), noData, true},
      {"JUNK before the data", form(format + claimed("JUNK", 1000, "abcd")), noData, true},
      // Read as one more chunk of the first form, whose second RIFF header the library refuses.
      {"a second RIFF form after the first", form(format + data) + form(format + data),
       "Error in WAV file. No 'RIFF' chunk marker.", true},
      {"RIFX", form(chunk("fmt ", fmt(1, 1, 16, Endian::big), Endian::big) + claimed("LIST", 0x10000, "INFO", Endian::big), Endian::big),
       noData, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = write("damaged.wav", row.bytes);
    if (row.libraryRefusesIt) {
      EXPECT_EQ(readWithTheLibrary(path).refused, row.why);
    }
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
    throughAPipe(row.bytes, [&](const fs::path& pipe) { expectRefused([&] { AudioFile file(pipe); }, pipe.string()); });
    throughAFifo(row.bytes, [&](const fs::path& fifo) { expectRefused([&] { AudioFile file(fifo); }, fifo.string()); });
  }
}

}  // namespace
