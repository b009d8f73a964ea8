#include "stenor/runtimes/llama_speech_chunker.h"

#include <algorithm>
#include <limits>

#include "audio/audio_file.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

void put16(LlamaSpeechChunker::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(LlamaSpeechChunker::Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

void putText(LlamaSpeechChunker::Bytes& out, const char* text) {
  for (const char* p = text; *p; ++p) out.push_back(static_cast<uint8_t>(*p));
}

// About a second at common rates: small beside a chunk, large enough that
// reads stay few.
constexpr size_t kBlockFrames = 16384;

// Below 1 the sample is clamped at -1 and scaled; 1 and above, and NaN, give
// full scale; then truncated toward zero.
int16_t toPCM16(float x) {
  const float scaled = x < 1.0f ? std::max(x, -1.0f) * 32767.0f : 32767.0f;
  return static_cast<int16_t>(scaled);
}

void putHeader(LlamaSpeechChunker::Bytes& out, size_t frames, uint32_t channels, uint32_t sampleRate) {
  const auto dataBytes = static_cast<uint32_t>(frames * channels * 2);
  out.reserve(44 + dataBytes);
  putText(out, "RIFF");
  put32(out, dataBytes + 36);
  putText(out, "WAVEfmt ");
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<uint16_t>(channels));
  put32(out, sampleRate);
  put32(out, sampleRate * channels * 2);
  put16(out, static_cast<uint16_t>(channels * 2));
  put16(out, 16);
  putText(out, "data");
  put32(out, dataBytes);
}

void putSamples(LlamaSpeechChunker::Bytes& out, const std::vector<std::vector<float>>& samples, size_t begin,
                size_t end) {
  for (size_t frame = begin; frame < end; ++frame)
    for (const auto& channel : samples) put16(out, static_cast<uint16_t>(toPCM16(channel[frame])));
}

class FileReader final : public LlamaSpeechChunker::SampleReader {
 public:
  explicit FileReader(const std::filesystem::path& path) : file_(path) {}

  double sampleRate() const override { return file_.processingFormat().sampleRate; }
  uint32_t channelCount() const override { return file_.processingFormat().channelCount; }
  int64_t length() const override { return file_.length(); }

  std::shared_ptr<const LlamaSpeechChunker::SampleBlock> read(size_t frames) override {
    if (!buffer_ || buffer_->frameCapacity() < frames) {
      buffer_ = audio::PCMBuffer::make(file_.processingFormat(), static_cast<uint32_t>(frames));
      if (!buffer_) throw SpikeError::noSpeechDetected();
    }
    file_.read(*buffer_, static_cast<uint32_t>(frames));
    auto block = std::make_shared<LlamaSpeechChunker::SampleBlock>();
    const uint32_t channels = channelCount();
    const size_t got = buffer_->frameLength();
    block->channels.assign(channels, std::vector<float>(got));
    for (uint32_t c = 0; c < channels; ++c) {
      const float* plane = buffer_->floatChannelData(buffer_->planeCount() == 1 ? 0 : c);
      if (!plane) throw LlamaSpeechError::runtime("unsupported audio format");
      const uint32_t stride = buffer_->stride();
      const uint32_t offset = buffer_->planeCount() == 1 ? c : 0;
      for (size_t f = 0; f < got; ++f) block->channels[c][f] = plane[f * stride + offset];
    }
    return block;
  }

  // The file already open, from its start: a path such as /dev/stdin may
  // not give the same bytes when opened again.
  void rewind() override { file_.rewind(); }

 private:
  audio::AudioFile file_;
  std::optional<audio::PCMBuffer> buffer_;
};

}  // namespace

std::string LlamaSpeechError::description() const {
  if (case_ == Case::modelIncomplete)
    return "The speech model is incomplete or llama.cpp is missing. Reinstall it in Models.";
  return "The speech model could not transcribe: " + message_;
}

LlamaSpeechChunker::Bytes LlamaSpeechChunker::wav(const std::vector<std::vector<float>>& samples, uint32_t channels,
                                                  uint32_t sampleRate, size_t rangeBegin, size_t rangeEnd) {
  const size_t frames = rangeEnd > rangeBegin ? rangeEnd - rangeBegin : 0;
  Bytes out;
  putHeader(out, frames, channels, sampleRate);
  putSamples(out, samples, rangeBegin, rangeBegin + frames);
  return out;
}

std::vector<size_t> LlamaSpeechChunker::boundaries(const std::vector<float>& energies, size_t window,
                                                   double sampleRate, size_t totalFrames) {
  const double windowsPerSecond = sampleRate / static_cast<double>(window);
  const auto minWindows = static_cast<size_t>(windowsPerSecond * 60);
  const auto maxWindows = static_cast<size_t>(windowsPerSecond * 90);
  std::vector<size_t> cuts = {0};
  size_t start = 0;
  while (energies.size() - start > maxWindows) {
    size_t quietest = start + minWindows;
    for (size_t i = start + minWindows; i < start + maxWindows; ++i)
      if (energies[i] <= energies[quietest]) quietest = i;  // the later window wins a tie
    start = quietest + 1;
    cuts.push_back(std::min(start * window, totalFrames));
  }
  cuts.push_back(totalFrames);
  return cuts;
}

std::vector<float> LlamaSpeechChunker::windowEnergies(SampleReader& reader, size_t window, size_t& frames) {
  const uint32_t channels = reader.channelCount();
  // A window's samples, gathered across blocks so that each window sums in
  // one order (channel by channel) however the reads fall.
  std::vector<std::vector<float>> pending(channels);
  std::vector<float> energies;
  const auto closeWindow = [&] {
    const size_t length = pending.front().size();
    float sum = 0;
    for (auto& channel : pending) {
      for (const float x : channel) sum += x * x;
      channel.clear();
    }
    energies.push_back(sum / static_cast<float>(length * channels));
  };
  frames = 0;
  for (;;) {
    const auto block = reader.read(kBlockFrames);
    const size_t got = block->frames();
    if (got == 0) break;
    for (size_t f = 0; f < got; ++f) {
      for (uint32_t c = 0; c < channels; ++c) pending[c].push_back(block->channels[c][f]);
      if (pending.front().size() == window) closeWindow();
    }
    frames += got;
  }
  if (!pending.front().empty()) closeWindow();
  return energies;
}

LlamaSpeechChunker::Chunks::Chunks(std::unique_ptr<SampleReader> reader) : reader_(std::move(reader)) {
  if (reader_->length() <= 0) throw SpikeError::noSpeechDetected();
  const double rate = reader_->sampleRate();
  const size_t window = std::max<size_t>(1, static_cast<size_t>(rate * 0.02));
  size_t frames = 0;
  const auto energies = windowEnergies(*reader_, window, frames);
  cuts_ = boundaries(energies, window, rate, frames);
  reader_->rewind();
}

std::optional<LlamaSpeechChunker::Bytes> LlamaSpeechChunker::Chunks::next() {
  if (nextChunk_ >= count()) return std::nullopt;
  const size_t frames = cuts_[nextChunk_ + 1] - cuts_[nextChunk_];
  ++nextChunk_;
  Bytes out;
  putHeader(out, frames, reader_->channelCount(), static_cast<uint32_t>(reader_->sampleRate()));
  for (size_t left = frames; left > 0;) {
    const auto block = reader_->read(std::min(left, kBlockFrames));
    const size_t got = block->frames();
    // The file gave fewer frames than on the first pass: it changed under us.
    if (got == 0) throw LlamaSpeechError::runtime("the recording changed while it was read");
    putSamples(out, block->channels, 0, got);
    left -= got;
  }
  return out;
}

LlamaSpeechChunker::Chunks LlamaSpeechChunker::chunks(const std::filesystem::path& audio) {
  return Chunks(openFile(audio));
}

std::unique_ptr<LlamaSpeechChunker::SampleReader> LlamaSpeechChunker::openFile(const std::filesystem::path& path) {
  return std::make_unique<FileReader>(path);
}

}  // namespace stenor
