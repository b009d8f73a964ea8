/*
 * Turns audio files of any length into mono float samples that can be copied out by range, without
 * holding a whole recording in heap memory. A factory call sweeps leftover files, creates a locked
 * temporary file, converts the audio into it chunk by chunk, then maps it read-only and hands the
 * mapping and the lock to the returned source. The in-memory and disk-backed sources share one
 * copy routine, so both treat ranges alike. Failures leave the factory as AudioSourceError, after
 * the partial file has been removed.
 */
#include "aurelo/audio/audio_sample_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "audio/audio_file.h"
#include "audio/converter.h"
#include "aurelo/download/download_error.h"
#include "foundation/file_io.h"
#include "foundation/locked_file.h"
#include "foundation/numbers.h"
#include "foundation/paths.h"
#include "foundation/unique_fd.h"
#include "foundation/uuid.h"

namespace aurelo {
namespace {

using audio::AudioFormat;
using audio::Converter;
using audio::PCMBuffer;
using foundation::PlatformError;

// Capacity of the input buffer, and so the most that one read may ask of the file.
constexpr uint32_t kInputFrames = 16384;
constexpr std::string_view kSampleFilePrefix = "aurelo-streaming-";

// Where sample files go: the per-user folder under the temporary directory
// that large files use.
std::filesystem::path sampleFolder() {
  return foundation::paths::temporaryDirectory() / ("vantle-" + std::to_string(::getuid()));
}
// Keeps the output buffer useful after a steep rate drop: 192000 to 8000 Hz needs only 683 frames
// per input chunk, which is raised to 1024.
constexpr uint32_t kMinimumOutputFrames = 1024;

// The rules of copySamples, shared by both sources.
void copyRange(const float* samples, std::ptrdiff_t total, float* destination, std::ptrdiff_t offset,
               std::ptrdiff_t count) {
  // Parts of the destination that get no samples are left untouched. With a total of 100, offset
  // 95 and count 10 copy 5 samples; a negative offset starts at 0 with the count unchanged.
  // Comparing count with total − offset avoids an offset + count that could overflow.
  if (count <= 0 || total == 0) return;
  offset = std::max<std::ptrdiff_t>(offset, 0);
  if (offset >= total) return;
  const std::ptrdiff_t n = std::min(count, total - offset);
  std::memcpy(destination, samples + offset, static_cast<size_t>(n) * sizeof(float));
}

// Only builds the error; the caller throws it.
AudioSourceError allocationFailed(const std::string& kind, uint64_t frames) {
  return AudioSourceError::processingFailed("Failed to allocate " + kind + " buffer (" + std::to_string(frames) +
                                            " frames)");
}

// write() may accept fewer bytes than offered, so the loop advances by what was taken. An
// interrupted call is repeated; any other error throws and leaves the file partly written.
void writeAll(int fd, const float* samples, size_t count, const std::string& path) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
  size_t left = count * sizeof(float);
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno(errno, "write", path);
    }
    bytes += n;
    left -= static_cast<size_t>(n);
  }
}

// Converts the whole file into `fd`, chunk by chunk; returns the samples written.
int64_t streamConvert(audio::AudioFile& file, Converter& converter, int fd, const std::string& path) {
  auto input = PCMBuffer::make(file.processingFormat(), kInputFrames);
  if (!input) throw allocationFailed("input", kInputFrames);
  // Output frames that one full input chunk can yield, rounded up: 44100 to 16000 Hz gives 16000 *
  // 16384 / 44100 = 5944.3, so 5945.
  const double capacity =
      std::ceil(converter.outputFormat().sampleRate * kInputFrames / converter.inputFormat().sampleRate);
  // A capacity beyond 32 bits becomes 0 before any cast, which skips the allocation and ends in
  // the error below, reporting 0 frames.
  const uint64_t outputFrames = capacity > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint64_t>(capacity);
  auto output = outputFrames > 0 ? PCMBuffer::make(converter.outputFormat(),
                                                   static_cast<uint32_t>(std::max<uint64_t>(outputFrames,
                                                                                            kMinimumOutputFrames)))
                                 : std::nullopt;
  if (!output) throw allocationFailed("output", outputFrames);

  // The callback runs on this thread inside convert(), so plain state will do.
  bool endOfInput = false;
  // A read failure is stored here instead of being thrown through the converter. The callback then
  // reports the end of the stream, and the loop below raises the error once convert() has
  // returned.
  std::optional<std::string> readError;
  const Converter::InputBlock block = [&](uint32_t wanted, Converter::InputStatus& status) -> const PCMBuffer* {
    // The end is sticky: after it has been reported once, later calls never touch the file again.
    if (endOfInput) {
      status = Converter::InputStatus::endOfStream;
      return nullptr;
    }
    const int64_t left = file.length() - file.framePosition();
    // Bounded by the request, by what is left in the file and by the buffer's capacity; a negative
    // remainder becomes 0, which skips the read.
    const auto n = static_cast<uint32_t>(std::clamp<int64_t>(std::min<int64_t>(wanted, left), 0, kInputFrames));
    // Cleared first, so that a skipped or failed read leaves length 0, the sign of the end below.
    input->setFrameLength(0);
    if (n > 0) {
      try {
        file.read(*input, n);
      } catch (const foundation::Error& error) {
        readError = error.description();
        input->setFrameLength(0);
      }
    }
    if (input->frameLength() > 0) {
      status = Converter::InputStatus::haveData;
      // Points at the one input buffer, which the next call overwrites.
      return &*input;
    }
    endOfInput = true;
    status = Converter::InputStatus::endOfStream;
    return nullptr;
  };

  int64_t total = 0;
  for (;;) {
    output->setFrameLength(0);
    std::string errorText;
    const auto status = converter.convert(*output, block, errorText);
    if (status == Converter::OutputStatus::error) {
      throw AudioSourceError::processingFailed("Audio conversion failed: " + errorText);
    }
    // Checked before writing, because after a failed read the converter has seen an ordinary end
    // of stream and the shortened recording would pass for complete.
    if (readError) throw AudioSourceError::processingFailed("Failed while reading audio: " + *readError);
    if (output->frameLength() > 0) {
      const float* samples = output->floatChannelData(0);
      if (!samples) throw AudioSourceError::processingFailed("Missing channel data during conversion");
      writeAll(fd, samples, output->frameLength(), path);
      total += output->frameLength();
    }
    // Tested only after the write, since the final call can deliver samples together with the end
    // of the stream.
    if (status == Converter::OutputStatus::endOfStream) return total;
  }
}

}  // namespace

void ArrayAudioSampleSource::copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const {
  copyRange(samples.data(), sampleCount(), destination, offset, count);
}

// The descriptor closes when the constructor returns; a mapping stays valid without it.
MappedSampleData::MappedSampleData(const std::filesystem::path& path) {
  const foundation::UniqueFd fd = foundation::openRegularFile(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw PlatformError::fromErrno(errno, "stat", path.string());
  size_ = static_cast<size_t>(st.st_size);
  // mmap() rejects a length of 0, so an empty file becomes an empty object with nothing to unmap.
  if (size_ == 0) return;
  void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (mapping != MAP_FAILED) {
    bytes_ = static_cast<const uint8_t*>(mapping);
    mapped_ = true;
    return;
  }
  // Not mappable here: read it instead.
  read_.resize(size_);
  size_t done = 0;
  while (done < size_) {
    const ssize_t n = ::pread(fd.get(), read_.data() + done, size_ - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PlatformError::fromErrno(errno, "read", path.string());
    // The file turned out shorter than fstat() said; size_ is cut below to the bytes really read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  size_ = done;
  bytes_ = read_.data();
}

MappedSampleData::~MappedSampleData() {
  // Only a mapping needs releasing by hand; the fallback bytes belong to read_, which frees
  // itself.
  if (mapped_) ::munmap(const_cast<uint8_t*>(bytes_), size_);
}

// The count is in 4-byte floats, and an incomplete one at the end is dropped. It reads
// this->mappedData because the parameter of that name has been moved from, so the member has to be
// declared before sampleCount_.
DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const MappedSampleData> mappedData,
                                                         std::filesystem::path fileURL,
                                                         std::shared_ptr<const foundation::LockedFile> held)
    : mappedData(std::move(mappedData)),
      fileURL(std::move(fileURL)),
      held_(std::move(held)),
      sampleCount_(this->mappedData ? static_cast<std::ptrdiff_t>(this->mappedData->size() / 4) : 0) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const {
  if (!mappedData) return;
  // The mapping is page-aligned, so its floats are aligned too.
  copyRange(reinterpret_cast<const float*>(mappedData->bytes()), sampleCount_, destination, offset, count);
}

// On POSIX systems removing the name does not disturb an existing mapping, so samples stay
// readable until the mapped data is destroyed.
void DiskBackedAudioSampleSource::cleanup() const {
  std::error_code ignored;  // a file already gone is what cleanup wants
  std::filesystem::remove(fileURL, ignored);
}

// Only composes a fresh name and creates nothing. Prefix and suffix must stay in step with
// isSampleFileName(), or the sweep would no longer recognise these files.
std::filesystem::path AudioSourceFactory::makeTemporaryURL() {
  return sampleFolder() / (std::string(kSampleFilePrefix) + foundation::newUUIDString() + ".raw");
}

bool AudioSourceFactory::isSampleFileName(std::string_view name) {
  return foundation::isNameWithUUID(name, kSampleFilePrefix, ".raw");
}

void AudioSourceFactory::removeAbandonedSampleFiles() {
  foundation::removeUnlockedFiles(sampleFolder(), [](std::string_view name) {
    return isSampleFileName(name) ? std::string(name) : std::string();
  });
}

DiskBackedSourceResult AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                int targetSampleRate) const {
  // The file is opened inside convertToSampleFile()'s try block, so a failure to open is logged
  // and wrapped like any other.
  return convertToSampleFile([&] { return audio::AudioFile(url); }, targetSampleRate);
}

DiskBackedSourceResult AudioSourceFactory::makeDiskBackedSource(audio::AudioFile file, int targetSampleRate) const {
  // Moves the file out of the parameter, so this opener is good for a single call.
  return convertToSampleFile([&] { return std::move(file); }, targetSampleRate);
}

DiskBackedSourceResult AudioSourceFactory::convertToSampleFile(const std::function<audio::AudioFile()>& open,
                                                              int targetSampleRate) const {
  // Started before the sweep, so the reported time includes the cleanup as well as the conversion.
  const auto start = std::chrono::steady_clock::now();
  removeAbandonedSampleFiles();
  // Declared outside the try block so that the handlers can remove the file; it is still empty if
  // opening the audio or creating the file failed.
  std::optional<foundation::LockedFile> sampleFile;
  try {
    audio::AudioFile file = open();
    const AudioFormat inputFormat = file.processingFormat();
    const AudioFormat targetFormat = AudioFormat::float32Mono(targetSampleRate);

    const auto path = makeTemporaryURL();
    try {
      foundation::paths::ensurePrivateDirectory(path.parent_path());
      // Owner-only: the file holds the user's recording. Locked while a source
      // of it lives, so that no other process's sweep takes it for abandoned.
      sampleFile = foundation::LockedFile::create(path, 0600);
    } catch (const foundation::Error&) {
    }
    if (!sampleFile)
      throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path.string());

    // The same highest-quality rate change as the in-memory path, so both
    // give the same samples.
    auto converter = Converter::make(inputFormat, targetFormat, audio::ResamplerQuality::veryHigh);
    if (!converter) {
      throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                               "; failed to create converter");
    }
    logger_.debug("Streaming conversion " + foundation::formatDouble(inputFormat.sampleRate) + "Hz×" +
                  std::to_string(inputFormat.channelCount) + "ch → " +
                  foundation::formatDouble(targetFormat.sampleRate) + "Hz×" +
                  std::to_string(targetFormat.channelCount) + "ch");
    int64_t tracked = 0;
    try {
      // An error here is logged and passed on; the outer handlers remove the file.
      tracked = streamConvert(file, *converter, sampleFile->fd(), path.string());
    } catch (const std::exception& error) {
      logger_.error("Streaming conversion failed before file mapping: " + describe(error));
      throw;
    }
    // Writes go straight to the kernel, so nothing is left to flush; the file
    // is read back through the page cache and deleted after use, so forcing
    // it to the disk (a second per hour of audio) would buy nothing. Its
    // descriptor stays open for the lock.

    std::error_code sizeError;
    // The size is wanted only for the log, so failing to get it does not stop the conversion.
    const auto size = std::filesystem::file_size(path, sizeError);
    if (!sizeError) logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
    logger_.debug("Streaming audio total samples=" + std::to_string(tracked));

    // The lock moves into the source together with the mapping, so it is held beyond this call for
    // as long as the source keeps it.
    DiskBackedAudioSampleSource source(std::make_shared<const MappedSampleData>(path), path,
                                       std::make_shared<const foundation::LockedFile>(std::move(*sampleFile)));
    // A mismatch is only logged: the source takes its count from the mapped size, so copies stay
    // within the mapping whatever was tracked.
    if (source.sampleCount() != tracked) {
      logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                      ", tracked=" + std::to_string(tracked) + "); continuing");
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return DiskBackedSourceResult{std::move(source), elapsed};
  } catch (const AudioSourceError&) {
    // Caught ahead of the general handler so that a message already made for the caller is passed
    // on unchanged instead of gaining a second prefix.
    if (sampleFile) sampleFile->remove();
    throw;
  } catch (const std::exception& error) {
    // A failed conversion leaves no partial recording behind.
    if (sampleFile) sampleFile->remove();
    const std::string text = "Streaming audio source creation failed: " + describe(error);
    logger_.error(text);
    throw AudioSourceError::processingFailed(text);
  }
}

std::string caseName(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

}  // namespace aurelo
