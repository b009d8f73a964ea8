#pragma once
// WavStreamWriter: records 16-bit PCM into a WAVE file as the audio arrives,
// so the file on disk is a valid, playable WAV at every moment a reader might
// look (and after a crash): a 44-byte header is written first, and after
// every append the header's two sizes are rewritten to count the samples now
// on disk. The samples go out before the sizes that count them, so the
// header never claims more than the file holds.
//
//   auto writer = audio::WavStreamWriter::create(path, 16000, 1);
//   writer.append(samples.data(), samples.size());  // floats in [-1, 1]
//   writer.close();
//
// Floats become 16-bit integers rounded to the nearest value and clipped to
// the range. Errors are foundation::PlatformError with the operating
// system's words and the path. One caller at a time; move-only.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "foundation/unique_fd.h"

namespace audio {

class WavStreamWriter {
 public:
  static constexpr uint32_t kHeaderBytes = 44;

  // Creates (or truncates) the file, owner-only (0600) when new, and writes
  // the header of an empty recording.
  static WavStreamWriter create(const std::filesystem::path& path, uint32_t sampleRate, uint16_t channels);

  WavStreamWriter(WavStreamWriter&&) noexcept = default;
  WavStreamWriter& operator=(WavStreamWriter&&) noexcept = default;
  WavStreamWriter(const WavStreamWriter&) = delete;
  WavStreamWriter& operator=(const WavStreamWriter&) = delete;
  // Closes without reporting: the header already counts what was written.
  ~WavStreamWriter() = default;

  // Appends interleaved samples (a whole number of frames).
  void append(const float* samples, size_t count);
  // Closes the file; later appends throw. Closing twice does nothing.
  void close();

  bool isOpen() const { return fd_.valid(); }
  int64_t frames() const { return static_cast<int64_t>(dataBytes_ / (2u * channels_)); }
  const std::filesystem::path& path() const { return path_; }

 private:
  WavStreamWriter(std::filesystem::path path, foundation::UniqueFd fd, uint16_t channels);
  void writeAt(const void* bytes, size_t size, uint64_t offset);
  void writeSizes();

  std::filesystem::path path_;
  foundation::UniqueFd fd_;
  uint16_t channels_ = 1;
  uint64_t dataBytes_ = 0;
  std::vector<int16_t> scratch_;
};

}  // namespace audio
