/*
 * Writes float samples to disk as a 16-bit WAV whose header is kept current. create() opens the
 * file and writes a header with a data size of zero; each append() then converts its block, writes
 * it after the samples already counted in dataBytes_, and patches the two size fields. All output
 * goes through writeAt(), which takes explicit offsets, so patching the header does not disturb
 * where the next samples go. After close() the descriptor is gone and append() throws.
 */
#include "audio/wav_stream_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "foundation/error.h"
#include "foundation/file_io.h"

namespace audio {
namespace {

// The RIFF size field counts everything after itself; a WAV cannot describe
// more than 4 GiB of data, so the sizes stop growing there.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - (WavStreamWriter::kHeaderBytes - 8);

// Stores the low byte first whatever the host's byte order: 16000 (0x3E80) in 4 bytes becomes 80
// 3E 00 00. `bytes` must not exceed 4, the width of `value`.
void putLE(uint8_t* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

std::array<uint8_t, WavStreamWriter::kHeaderBytes> header(uint32_t sampleRate, uint16_t channels) {
  std::array<uint8_t, WavStreamWriter::kHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  putLE(h.data() + 4, WavStreamWriter::kHeaderBytes - 8, 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  putLE(h.data() + 16, 16, 4);  // the size of a plain PCM format chunk
  putLE(h.data() + 20, 1, 2);   // PCM
  putLE(h.data() + 22, channels, 2);
  putLE(h.data() + 24, sampleRate, 4);
  putLE(h.data() + 28, sampleRate * channels * 2u, 4);  // bytes per second
  putLE(h.data() + 32, channels * 2u, 2);               // bytes per frame
  putLE(h.data() + 34, 16, 2);                          // bits per sample
  std::memcpy(h.data() + 36, "data", 4);
  putLE(h.data() + 40, 0, 4);
  return h;
}

int16_t toInt16(float x) {
  if (!(x == x)) return 0;  // NaN
  // Clamping comes before scaling, so the result stays within -32767 to 32767 and the cast cannot
  // overflow; -32768 is never produced.
  const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  return static_cast<int16_t>(std::lrint(scaled));
}

}  // namespace

WavStreamWriter::WavStreamWriter(std::filesystem::path path, foundation::UniqueFd fd, uint16_t channels)
    : path_(std::move(path)), fd_(std::move(fd)), channels_(channels) {}

WavStreamWriter WavStreamWriter::create(const std::filesystem::path& path, uint32_t sampleRate, uint16_t channels) {
  if (sampleRate == 0 || channels == 0)
    throw foundation::PlatformError(foundation::domains::kPosix, EINVAL,
                                    "cannot record " + path.string() + ": no sample rate or channels", EINVAL);
  // A recording holds what the user said: theirs alone, like the text made of it.
  foundation::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, foundation::kPrivateFileMode));
  if (!fd) throw foundation::PlatformError::fromErrno(errno, "could not create the recording", path.string());
  WavStreamWriter writer(path, std::move(fd), channels);
  const auto h = header(sampleRate, channels);
  // If this write throws, `writer` closes the descriptor, but the new or truncated file stays on
  // disk.
  writer.writeAt(h.data(), h.size(), 0);
  return writer;
}

void WavStreamWriter::append(const float* samples, size_t count) {
  if (!fd_) throw foundation::PlatformError::fromErrno(EBADF, "could not write the recording", path_.string());
  if (count == 0) return;
  scratch_.resize(count);
  std::transform(samples, samples + count, scratch_.begin(), toInt16);
  const size_t bytes = count * sizeof(int16_t);
  writeAt(scratch_.data(), bytes, kHeaderBytes + dataBytes_);
  // Advanced only once the whole block is written. If writeAt() throws, the count stands and the
  // next append overwrites the partial block.
  dataBytes_ += bytes;
  writeSizes();
}

void WavStreamWriter::close() {
  if (!fd_) return;
  // Ownership is given up before closing, so the descriptor is not closed a second time by fd_,
  // even when the error below is thrown.
  const int fd = fd_.release();
  if (::close(fd) != 0 && errno != EINTR)
    throw foundation::PlatformError::fromErrno(errno, "could not close the recording", path_.string());
}

void WavStreamWriter::writeAt(const void* bytes, size_t size, uint64_t offset) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    // pwrite may take only part of the block, so the loop moves on by what was written and retries
    // when a signal interrupts.
    const ssize_t n = ::pwrite(fd_.get(), at, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw foundation::PlatformError::fromErrno(errno, "could not write the recording", path_.string());
    }
    at += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void WavStreamWriter::writeSizes() {
  // After 1000 mono samples the data size is 2000 and the RIFF size 2036. At the cap the RIFF size
  // is exactly 0xFFFFFFFF, so the addition below cannot wrap.
  const auto data = static_cast<uint32_t>(std::min(dataBytes_, kMaxDataBytes));
  uint8_t riff[4];
  uint8_t chunk[4];
  putLE(riff, data + (kHeaderBytes - 8), 4);
  putLE(chunk, data, 4);
  writeAt(riff, 4, 4);
  writeAt(chunk, 4, 40);
}

}  // namespace audio
