#pragma once
// Random-access views of mono float samples at the recognition rate, for
// long recordings: ArrayAudioSampleSource over samples in memory, and
// DiskBackedAudioSampleSource over a temporary file of raw 32-bit floats
// that AudioSourceFactory fills by converting an audio file chunk by chunk
// and then maps into memory.
//
// Both sources are immutable after construction: any number of threads may
// call copySamples at once. Copies of a disk-backed source share one mapping,
// which stays readable while any copy holds it, also after cleanup().

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_file.h"
#include "aurelo/shared/app_logger.h"
#include "foundation/error.h"
#include "foundation/locked_file.h"

namespace aurelo {

class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;
  virtual std::ptrdiff_t sampleCount() const = 0;
  // Copies min(count, sampleCount − offset) samples starting at `offset`
  // (a negative offset counts as 0) to `destination`; the rest of the
  // destination's `count` values are left as they were.
  virtual void copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const = 0;
};

struct ArrayAudioSampleSource final : AudioSampleSource {
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}
  std::ptrdiff_t sampleCount() const override { return static_cast<std::ptrdiff_t>(samples.size()); }
  void copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const override;

  std::vector<float> samples;
};

// The bytes of a sample file: mapped read-only where possible, else read.
class MappedSampleData {
 public:
  // Opens only a regular file, never waiting on a FIFO or a device
  // (foundation::openRegularFile). Throws foundation::PlatformError naming
  // the file.
  explicit MappedSampleData(const std::filesystem::path& path);
  ~MappedSampleData();
  MappedSampleData(const MappedSampleData&) = delete;
  MappedSampleData& operator=(const MappedSampleData&) = delete;

  const uint8_t* bytes() const { return bytes_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  std::vector<uint8_t> read_;
};

struct DiskBackedAudioSampleSource final : AudioSampleSource {
  // `held`: the sample file's lock, kept while any copy lives.
  DiskBackedAudioSampleSource(std::shared_ptr<const MappedSampleData> mappedData, std::filesystem::path fileURL,
                              std::shared_ptr<const foundation::LockedFile> held = nullptr);

  std::ptrdiff_t sampleCount() const override { return sampleCount_; }
  void copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const override;
  // Deletes the sample file; never fails (a second call does nothing).
  void cleanup() const;

  std::shared_ptr<const MappedSampleData> mappedData;
  std::ptrdiff_t floatStride = 4;
  std::filesystem::path fileURL;

 private:
  std::shared_ptr<const foundation::LockedFile> held_;
  std::ptrdiff_t sampleCount_;
};

class AudioSourceError : public foundation::Error {
 public:
  static AudioSourceError processingFailed(std::string message) { return AudioSourceError(std::move(message)); }
  const std::string& message() const { return message_; }
  std::string description() const override { return "Processing failed: " + message_; }
  std::string domain() const override { return "Aurelo.AudioSourceError"; }
  int code() const override { return 0; }

 private:
  explicit AudioSourceError(std::string message) : message_(std::move(message)) {}
  std::string message_;
};

// Where live audio comes from.
enum class AudioSource { microphone, system };
// Its text form in log and error texts: "microphone" or "system".
std::string caseName(AudioSource source);

struct DiskBackedSourceResult {
  DiskBackedAudioSampleSource source;
  double loadDuration;  // seconds of wall time
};

class AudioSourceFactory {
 public:
  AudioSourceFactory() = default;

  // Converts the file to mono float32 at `targetSampleRate` into a new
  // owner-only sample file "aurelo-streaming-<UUID>.raw" in the private
  // temporary folder, maps it and returns it. The caller deletes it with
  // cleanup(); a failed conversion removes it here. Memory stays bounded by
  // the conversion buffers whatever the file's length. The file is locked
  // while a source of it lives (LockedFile); the sample files of killed
  // processes are removed first.
  DiskBackedSourceResult makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate) const;
  // The same from a file already open (a stream, which can be read only
  // once, is held in memory by its reader until the conversion is done).
  DiskBackedSourceResult makeDiskBackedSource(audio::AudioFile file, int targetSampleRate) const;

  static std::filesystem::path makeTemporaryURL();

  // Removes the sample files that no process holds: what killed runs left.
  // Programs call it as they start; it never throws.
  static void removeAbandonedSampleFiles();
  static bool isSampleFileName(std::string_view name);

 private:
  DiskBackedSourceResult convertToSampleFile(const std::function<audio::AudioFile()>& open,
                                             int targetSampleRate) const;

  AppLogger logger_{"AudioSourceFactory"};
};

}  // namespace aurelo
