#include "audio/pulse_capture.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include "foundation/error.h"

namespace audio {
namespace {

constexpr const char* kPulseDomain = "PulseAudio";

pa_simple* connect(const PulseStreamOptions& options, pa_stream_direction_t direction) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = options.sampleRate;
  spec.channels = static_cast<uint8_t>(options.channels);
  if (!pa_sample_spec_valid(&spec)) {
    throw foundation::PlatformError(kPulseDomain, PA_ERR_INVALID, "pulse: invalid sample specification");
  }
  // Small fragments so a capture read returns soon after its frames exist.
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = static_cast<uint32_t>(-1);
  attributes.prebuf = static_cast<uint32_t>(-1);
  attributes.minreq = static_cast<uint32_t>(-1);
  attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20000, &spec));
  int error = 0;
  pa_simple* handle = pa_simple_new(options.server ? options.server->c_str() : nullptr,
                                    options.applicationName.c_str(), direction,
                                    options.device ? options.device->c_str() : nullptr, options.streamName.c_str(),
                                    &spec, nullptr, &attributes, &error);
  if (!handle) {
    const std::string where = options.device ? " " + *options.device : std::string();
    throw foundation::PlatformError(kPulseDomain, error, "pulse: cannot open" + where + ": " + pa_strerror(error));
  }
  return handle;
}

}  // namespace

PulseCapture::PulseCapture(const PulseStreamOptions& options)
    : handle_(connect(options, PA_STREAM_RECORD)),
      format_{static_cast<double>(options.sampleRate), options.channels, CommonFormat::float32, options.channels > 1} {}

PulseCapture::~PulseCapture() { pa_simple_free(static_cast<pa_simple*>(handle_)); }

PCMBuffer PulseCapture::read(uint32_t frames) {
  auto buffer = PCMBuffer::make(format_, frames);
  if (!buffer) throw foundation::PlatformError(kPulseDomain, PA_ERR_INVALID, "pulse: cannot allocate capture buffer");
  int error = 0;
  const size_t bytes = static_cast<size_t>(frames) * format_.channelCount * sizeof(float);
  if (frames > 0 && pa_simple_read(static_cast<pa_simple*>(handle_), buffer->floatChannelData(0), bytes, &error) < 0) {
    throw foundation::PlatformError(kPulseDomain, error, std::string("pulse: read failed: ") + pa_strerror(error));
  }
  buffer->setFrameLength(frames);
  return std::move(*buffer);
}

PulsePlayback::PulsePlayback(const PulseStreamOptions& options) : handle_(connect(options, PA_STREAM_PLAYBACK)) {}

PulsePlayback::~PulsePlayback() { pa_simple_free(static_cast<pa_simple*>(handle_)); }

void PulsePlayback::write(const std::vector<float>& interleaved) {
  int error = 0;
  if (!interleaved.empty() && pa_simple_write(static_cast<pa_simple*>(handle_), interleaved.data(),
                                              interleaved.size() * sizeof(float), &error) < 0) {
    throw foundation::PlatformError(kPulseDomain, error, std::string("pulse: write failed: ") + pa_strerror(error));
  }
}

void PulsePlayback::drain() {
  int error = 0;
  if (pa_simple_drain(static_cast<pa_simple*>(handle_), &error) < 0) {
    throw foundation::PlatformError(kPulseDomain, error, std::string("pulse: drain failed: ") + pa_strerror(error));
  }
}

}  // namespace audio
