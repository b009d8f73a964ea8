#pragma once
// AudioFile: reads an audio file (WAV, AIFF, FLAC, Ogg Vorbis/Opus, MP3 and
// the other containers libsndfile knows) as 32-bit float frames at the
// file's own rate and channel count, the "processing format".
//
// Errors are foundation::PlatformError and always name the file: a missing
// path gives the file domain's "no such file" (260); anything that is not
// readable audio gives kAudioFileDomain with the library's words. A wave
// file (RIFF, RIFX, RF64, Wave64) whose header the library would parse for
// ever is refused with kAudioFileUnsupportedType naming the chunk, before
// the library reads it; every other file reads as plain sf_open reads it,
// a headerless GSM, VOX or u-law file known by its name's extension too.
// A path is opened once; a pipe, FIFO or device is read whole (up to 512
// MiB) into an anonymous file in memory, held once, and read from there as
// a regular file is. One reader per caller; not thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/format.h"
#include "audio/pcm_buffer.h"

namespace audio {

inline constexpr const char* kAudioFileDomain = "com.apple.coreaudio.avfaudio";
// The platform's codes: unsupported or unreadable file type, and a failed read.
inline constexpr int kAudioFileUnsupportedType = 1954115647;  // 'typ?'
inline constexpr int kAudioFileReadFailed = 2003334207;       // 'wht?'

class AudioFile {
 public:
  explicit AudioFile(const std::filesystem::path& path);
  // A reader over bytes in memory (named `name` in errors); the reader keeps
  // its own copy.
  static AudioFile fromMemory(std::vector<uint8_t> bytes, std::string name);

  AudioFile(AudioFile&&) noexcept;
  AudioFile& operator=(AudioFile&&) noexcept;
  ~AudioFile();

  const std::string& name() const;
  // 32-bit float, non-interleaved, at the file's rate and channel count.
  const AudioFormat& processingFormat() const;
  // Frames in the file, and the next frame to read.
  int64_t length() const;
  int64_t framePosition() const;

  // Reads up to min(frames, buffer capacity) frames into `buffer`, which must
  // be in the processing format, and sets its frame length to what was read.
  // At the end of the file (or of a cut-short file) it reads 0 frames.
  void read(PCMBuffer& buffer, uint32_t frames);
  // Back to the first frame of the file already open (it is not opened
  // again, so a file replaced meanwhile is not read instead). Throws when
  // the file cannot seek.
  void rewind();

 private:
  struct State;
  explicit AudioFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Container and encoding of a file to write.
enum class AudioFileType { wavFloat, wav16, aiff16, flac16, oggVorbis, oggOpus, mp3 };

// Writes `interleaved` (frames × channels floats) as a new file; throws
// PlatformError naming the file. Used for fixtures and tools.
void writeAudioFile(const std::filesystem::path& path, const std::vector<float>& interleaved, uint32_t channels,
                    int sampleRate, AudioFileType type);

}  // namespace audio
