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

// Below 1 the sample is clamped at -1 and scaled; 1 and above, and NaN, give
// full scale; then truncated toward zero.
int16_t toPCM16(float x) {
  const float scaled = x < 1.0f ? std::max(x, -1.0f) * 32767.0f : 32767.0f;
  return static_cast<int16_t>(scaled);
}

}  // namespace

std::string LlamaSpeechError::description() const {
  if (case_ == Case::modelIncomplete)
    return "The speech model is incomplete or llama.cpp is missing. Reinstall it in Models.";
  return "The speech model could not transcribe: " + message_;
}

LlamaSpeechChunker::Bytes LlamaSpeechChunker::wav(const std::vector<std::vector<float>>& samples, uint32_t channels,
                                                  uint32_t sampleRate, size_t rangeBegin, size_t rangeEnd) {
  const size_t frames = rangeEnd > rangeBegin ? rangeEnd - rangeBegin : 0;
  const auto dataBytes = static_cast<uint32_t>(frames * channels * 2);
  Bytes out;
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
  for (size_t frame = rangeBegin; frame < rangeBegin + frames; ++frame)
    for (uint32_t c = 0; c < channels; ++c) put16(out, static_cast<uint16_t>(toPCM16(samples[c][frame])));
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

std::vector<LlamaSpeechChunker::Bytes> LlamaSpeechChunker::chunks(const std::filesystem::path& path) {
  audio::AudioFile file(path);
  const audio::AudioFormat format = file.processingFormat();
  const int64_t length = file.length();
  if (length <= 0 || length > std::numeric_limits<uint32_t>::max()) throw SpikeError::noSpeechDetected();
  auto buffer = audio::PCMBuffer::make(format, static_cast<uint32_t>(length));
  if (!buffer) throw SpikeError::noSpeechDetected();
  file.read(*buffer, static_cast<uint32_t>(length));
  const uint32_t channels = format.channelCount;
  const size_t frames = buffer->frameLength();

  std::vector<std::vector<float>> samples(channels, std::vector<float>(frames));
  for (uint32_t c = 0; c < channels; ++c) {
    const float* plane = buffer->floatChannelData(buffer->planeCount() == 1 ? 0 : c);
    if (!plane) throw LlamaSpeechError::runtime("unsupported audio format");
    const uint32_t stride = buffer->stride();
    const uint32_t offset = buffer->planeCount() == 1 ? c : 0;
    for (size_t f = 0; f < frames; ++f) samples[c][f] = plane[f * stride + offset];
  }

  const size_t window = std::max<size_t>(1, static_cast<size_t>(format.sampleRate * 0.02));
  std::vector<float> energies;
  for (size_t begin = 0; begin < frames; begin += window) {
    const size_t end = std::min(frames, begin + window);
    float sum = 0;
    for (uint32_t c = 0; c < channels; ++c)
      for (size_t f = begin; f < end; ++f) sum += samples[c][f] * samples[c][f];
    energies.push_back(sum / static_cast<float>((end - begin) * channels));
  }

  const auto cuts = boundaries(energies, window, format.sampleRate, frames);
  std::vector<Bytes> out;
  for (size_t i = 0; i + 1 < cuts.size(); ++i)
    out.push_back(wav(samples, channels, static_cast<uint32_t>(format.sampleRate), cuts[i], cuts[i + 1]));
  return out;
}

}  // namespace stenor
