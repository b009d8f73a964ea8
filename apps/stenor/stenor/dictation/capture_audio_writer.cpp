#include "stenor/dictation/capture_audio_writer.h"

#include <cmath>
#include <string>

#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

constexpr uint32_t kDrainFrames = 4096;

}  // namespace

const audio::AudioFormat CaptureAudioWriter::format = audio::AudioFormat::float32Mono(16000);

CaptureAudioWriter::CaptureAudioWriter(const std::filesystem::path& output)
    : file_(audio::WavStreamWriter::create(output, 16000, 1)) {}

void CaptureAudioWriter::write(const audio::PCMBuffer& buffer) {
  if (!file_ || buffer.frameLength() == 0) return;
  if (!converter_ || !(converter_->inputFormat() == buffer.format())) {
    drain();
    converter_ = audio::Converter::make(buffer.format(), format);
    if (!converter_) throw SpikeError::socketFailed("Microphone audio format could not be converted.");
  }
  const double ratio = format.sampleRate / buffer.format().sampleRate;
  const auto capacity = static_cast<uint32_t>(std::ceil(ratio * buffer.frameLength())) + 32;
  auto output = audio::PCMBuffer::make(format, capacity);
  if (!output) throw SpikeError::recorderCreationFailed();
  bool given = false;
  std::string errorText;
  // The buffer goes in on the first request and "nothing for now" after it,
  // so the converter keeps its filter state for the next buffer. A converter
  // with a full output may not ask for input at all, and its output comes in
  // bursts: converting until the output is no longer full takes the buffer
  // in and everything it made ready.
  const auto input = [&](uint32_t, audio::Converter::InputStatus& inputStatus) -> const audio::PCMBuffer* {
    if (given) {
      inputStatus = audio::Converter::InputStatus::noDataNow;
      return nullptr;
    }
    given = true;
    inputStatus = audio::Converter::InputStatus::haveData;
    return &buffer;
  };
  do {
    if (converter_->convert(*output, input, errorText) == audio::Converter::OutputStatus::error)
      throw SpikeError::recorderCreationFailed();
    append(*output);
  } while (!given || output->frameLength() == output->frameCapacity());
}

void CaptureAudioWriter::drain() {
  if (!file_ || !converter_) return;
  auto output = audio::PCMBuffer::make(format, kDrainFrames);
  if (!output) throw SpikeError::recorderCreationFailed();
  std::string errorText;
  for (;;) {
    const auto status = converter_->convert(
        *output,
        [](uint32_t, audio::Converter::InputStatus& inputStatus) -> const audio::PCMBuffer* {
          inputStatus = audio::Converter::InputStatus::endOfStream;
          return nullptr;
        },
        errorText);
    if (status == audio::Converter::OutputStatus::error) throw SpikeError::recorderCreationFailed();
    append(*output);
    if (status != audio::Converter::OutputStatus::haveData) break;
  }
  // An ended converter gives nothing more; the next buffer makes a new one.
  converter_.reset();
}

void CaptureAudioWriter::close() {
  converter_.reset();
  if (!file_) return;
  auto file = std::move(*file_);
  file_.reset();
  file.close();
}

void CaptureAudioWriter::append(const audio::PCMBuffer& converted) {
  if (converted.frameLength() == 0) return;
  file_->append(converted.floatChannelData(0), converted.frameLength());
  frameCount_ += converted.frameLength();
}

}  // namespace stenor
