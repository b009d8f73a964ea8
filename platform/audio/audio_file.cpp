#include "audio/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "audio/wave_chunk_bounds.h"
#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/unique_fd.h"

namespace audio {
namespace {

using foundation::PlatformError;

PlatformError fileError(int code, const std::string& action, const std::string& name, const std::string& why) {
  return PlatformError(kAudioFileDomain, code, action + " " + name + ": " + why);
}

// The bytes of a memory reader, seen by libsndfile through its virtual I/O.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  sf_count_t position = 0;
};

sf_count_t memoryLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

sf_count_t memorySeek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(file->bytes.size());
  sf_count_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? size : 0;
  if (offset > 0 && base > INT64_MAX - offset) return -1;
  const sf_count_t target = base + offset;
  if (target < 0) return -1;
  file->position = target;
  return file->position;
}

sf_count_t memoryRead(void* ptr, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(file->bytes.size());
  if (count <= 0 || file->position >= size) return 0;
  const sf_count_t n = std::min(count, size - file->position);
  std::memcpy(ptr, file->bytes.data() + file->position, static_cast<size_t>(n));
  file->position += n;
  return n;
}

sf_count_t memoryWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t memoryTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

size_t readFully(int fd, uint64_t offset, uint8_t* into, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// About 45 minutes of 48 kHz stereo 16-bit samples.
constexpr std::size_t kMaxStreamBytes = std::size_t(512) << 20;

// The rest of the stream `fd`, up to kMaxStreamBytes, copied into an
// anonymous file in memory, which holds it once.
foundation::UniqueFd heldStream(int fd, const std::filesystem::path& path) {
  foundation::UniqueFd held(::memfd_create("vantle-audio-stream", MFD_CLOEXEC));
  if (!held) throw PlatformError::fromErrno(errno, "open audio file", path.string());
  std::vector<char> buffer(size_t(1) << 16);
  for (size_t total = 0;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PlatformError::fromErrno(errno, "read", path.string());
    if (n == 0) return held;
    total += size_t(n);
    if (total > kMaxStreamBytes) {
      throw PlatformError(foundation::domains::kSystem, foundation::codes::kFileReadTooLarge,
                          "The file " + path.string() + " holds more than the " + std::to_string(kMaxStreamBytes) +
                              " bytes an audio stream may have.");
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t wrote = ::write(held.get(), buffer.data() + done, size_t(n - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) throw PlatformError::fromErrno(errno, "open audio file", path.string());
      done += wrote;
    }
  }
}

// A wave file whose header the library would parse for ever is refused
// before the library sees it.
void refuseEndlessParse(const std::string& name, uint64_t length, const ByteSource& read, LibraryAccess access) {
  if (auto why = endlessHeaderParse(length, read, access))
    throw fileError(kAudioFileUnsupportedType, "open audio file", name, *why);
}

// The headerless formats sf_open(path) gives a file it cannot identify by
// its bytes, by the name's extension (its format_from_extension).
std::optional<SF_INFO> formatFromExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  struct Known {
    const char* extension;
    int format, sampleRate;
  };
  static constexpr Known kKnown[] = {
      {"au", SF_FORMAT_RAW | SF_FORMAT_ULAW, 8000},        {"snd", SF_FORMAT_RAW | SF_FORMAT_ULAW, 8000},
      {"vox", SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM, 8000},  {"vox8", SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM, 8000},
      {"vox6", SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM, 6000}, {"gsm", SF_FORMAT_RAW | SF_FORMAT_GSM610, 8000},
  };
  for (const Known& known : kKnown) {
    if (extension == known.extension) {
      SF_INFO info{};
      info.format = known.format;
      info.channels = 1;
      info.samplerate = known.sampleRate;
      return info;
    }
  }
  return std::nullopt;
}

// Opens through `open` (which reads from the start each time it is called);
// a file the library cannot identify by its bytes is opened again in the
// format its name's extension gives, as sf_open(path) does.
SNDFILE* openAs(const std::string& name, SF_INFO& info, const std::function<SNDFILE*(SF_INFO&)>& open) {
  info = SF_INFO{};
  SNDFILE* opened = open(info);
  if (!opened && sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT) {
    if (const auto byName = formatFromExtension(name)) {
      info = *byName;
      opened = open(info);
    }
  }
  if (!opened) throw fileError(kAudioFileUnsupportedType, "open audio file", name, sf_strerror(nullptr));
  return opened;
}

}  // namespace

struct AudioFile::State {
  std::string name;
  std::unique_ptr<MemoryFile> memory;
  SNDFILE* file = nullptr;
  AudioFormat format;
  int64_t length = 0;
  int64_t position = 0;
  std::vector<float> interleaved;

  ~State() {
    if (file) sf_close(file);
  }

  void adopt(SNDFILE* opened, const SF_INFO& info) {
    file = opened;
    if (info.channels <= 0 || info.samplerate <= 0) {
      throw fileError(kAudioFileUnsupportedType, "open audio file", name, "no channels or no sample rate");
    }
    format = AudioFormat{static_cast<double>(info.samplerate), static_cast<uint32_t>(info.channels),
                         CommonFormat::float32, false};
    length = std::max<sf_count_t>(info.frames, 0);
  }
};

AudioFile::AudioFile(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  state_->name = path.string();
  // The library reads the descriptor the header was checked on, so a file
  // replaced meanwhile is not read unchecked.
  foundation::UniqueFd fd(::open(state_->name.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) throw PlatformError::fromErrno(errno, "open audio file", state_->name);
  if (S_ISDIR(st.st_mode)) throw PlatformError::fromErrno(EISDIR, "open audio file", state_->name);
  uint64_t length = static_cast<uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode)) {
    // A pipe or a device cannot be looked at and then handed over unread:
    // it is read whole, up to a bound, into an anonymous file in memory,
    // which is then read as a regular file is (the library's virtual I/O
    // would misplace what follows an ID3v2 tag).
    fd = heldStream(fd.get(), path);
    length = static_cast<uint64_t>(::lseek(fd.get(), 0, SEEK_END));
  }
  const int raw = fd.get();
  refuseEndlessParse(
      state_->name, length,
      [raw](uint64_t offset, uint8_t* into, size_t length) { return readFully(raw, offset, into, length); },
      LibraryAccess::descriptor);
  SF_INFO info{};
  SNDFILE* opened = openAs(state_->name, info, [raw](SF_INFO& format) {
    // The library closes a descriptor it fails to open whatever it is told,
    // so each attempt gets a duplicate of ours, which it then owns. It
    // counts positions from where the descriptor stands.
    const int copy = ::fcntl(raw, F_DUPFD_CLOEXEC, 0);
    if (copy < 0 || ::lseek(copy, 0, SEEK_SET) != 0) {
      if (copy >= 0) ::close(copy);
      return static_cast<SNDFILE*>(nullptr);
    }
    return sf_open_fd(copy, SFM_READ, &format, SF_TRUE);
  });
  state_->adopt(opened, info);
}

AudioFile::AudioFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

AudioFile AudioFile::fromMemory(std::vector<uint8_t> bytes, std::string name) {
  auto state = std::make_unique<State>();
  state->name = std::move(name);
  state->memory = std::make_unique<MemoryFile>();
  state->memory->bytes = std::move(bytes);
  const std::vector<uint8_t>& held = state->memory->bytes;
  refuseEndlessParse(
      state->name, held.size(),
      [&held](uint64_t offset, uint8_t* into, size_t length) {
        if (offset >= held.size()) return size_t{0};
        const size_t n = std::min<uint64_t>(length, held.size() - offset);
        std::memcpy(into, held.data() + offset, n);
        return n;
      },
      LibraryAccess::virtualIo);
  static SF_VIRTUAL_IO io{memoryLength, memorySeek, memoryRead, memoryWrite, memoryTell};
  MemoryFile* file = state->memory.get();
  SF_INFO info{};
  SNDFILE* opened = openAs(state->name, info, [file](SF_INFO& format) {
    file->position = 0;
    return sf_open_virtual(&io, SFM_READ, &format, file);
  });
  state->adopt(opened, info);
  return AudioFile(std::move(state));
}

AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
AudioFile::~AudioFile() = default;

const std::string& AudioFile::name() const { return state_->name; }
const AudioFormat& AudioFile::processingFormat() const { return state_->format; }
int64_t AudioFile::length() const { return state_->length; }
int64_t AudioFile::framePosition() const { return state_->position; }

void AudioFile::read(PCMBuffer& buffer, uint32_t frames) {
  State& s = *state_;
  if (!(buffer.format() == s.format)) {
    throw fileError(kAudioFileReadFailed, "read audio file", s.name, "buffer is not in the processing format");
  }
  buffer.setFrameLength(0);
  const int64_t wanted = std::min<int64_t>({static_cast<int64_t>(frames), buffer.frameCapacity(), s.length - s.position});
  if (wanted <= 0) return;
  const uint32_t channels = s.format.channelCount;
  // Mono needs no de-interleaving: decode straight into the buffer.
  float* target = channels == 1 ? buffer.floatChannelData(0) : nullptr;
  if (!target) {
    s.interleaved.resize(static_cast<size_t>(wanted) * channels);
    target = s.interleaved.data();
  }
  const sf_count_t got = sf_readf_float(s.file, target, wanted);
  if (got < wanted && sf_error(s.file) != SF_ERR_NO_ERROR) {
    throw fileError(kAudioFileReadFailed, "read audio file", s.name, sf_strerror(s.file));
  }
  if (got <= 0) {
    // A file cut short: what the header promised is not there. End here.
    s.position = s.length;
    return;
  }
  for (uint32_t c = 0; c < channels && channels > 1; ++c) {
    float* plane = buffer.floatChannelData(c);
    for (sf_count_t i = 0; i < got; ++i) plane[i] = s.interleaved[static_cast<size_t>(i) * channels + c];
  }
  buffer.setFrameLength(static_cast<uint32_t>(got));
  s.position += got;
}

void AudioFile::rewind() {
  State& s = *state_;
  if (sf_seek(s.file, 0, SEEK_SET) < 0)
    throw fileError(kAudioFileReadFailed, "rewind audio file", s.name, sf_strerror(s.file));
  s.position = 0;
}

void writeAudioFile(const std::filesystem::path& path, const std::vector<float>& interleaved, uint32_t channels,
                    int sampleRate, AudioFileType type) {
  SF_INFO info{};
  info.channels = static_cast<int>(channels);
  info.samplerate = sampleRate;
  switch (type) {
    case AudioFileType::wavFloat: info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT; break;
    case AudioFileType::wav16: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; break;
    case AudioFileType::aiff16: info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16; break;
    case AudioFileType::flac16: info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16; break;
    case AudioFileType::oggVorbis: info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS; break;
    case AudioFileType::oggOpus: info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS; break;
    case AudioFileType::mp3: info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III; break;
  }
  const std::string name = path.string();
  SNDFILE* file = sf_open(name.c_str(), SFM_WRITE, &info);
  if (!file) throw fileError(kAudioFileUnsupportedType, "write audio file", name, sf_strerror(nullptr));
  const sf_count_t frames = channels ? static_cast<sf_count_t>(interleaved.size() / channels) : 0;
  const sf_count_t written = frames ? sf_writef_float(file, interleaved.data(), frames) : 0;
  const std::string why = sf_strerror(file);
  const int closed = sf_close(file);
  if (written != frames || closed != 0) throw fileError(kAudioFileReadFailed, "write audio file", name, why);
}

}  // namespace audio
