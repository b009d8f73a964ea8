/*
 * Opens a blocking playback stream on a PulseAudio server and feeds it float samples. connect()
 * checks the sample format and opens the stream or throws, so a constructed PulsePlayback holds a
 * non-null handle, which write(), drain() and the destructor use without testing it. Failed
 * library calls become PlatformError with the library's error text. Destruction does not wait for
 * queued audio, so call drain() first when the tail must be heard.
 */
#include "audio/pulse_playback.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include "foundation/error.h"

namespace audio {
namespace {

constexpr const char* kPulseDomain = "PulseAudio";

pa_simple* connect(const PulsePlaybackOptions& options) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = options.sampleRate;
  spec.channels = static_cast<uint8_t>(options.channels);
  if (!pa_sample_spec_valid(&spec)) {
    throw foundation::PlatformError(kPulseDomain, PA_ERR_INVALID, "pulse: invalid sample specification");
  }
  // A short server buffer, so drain() returns soon after the last frame plays.
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<uint32_t>(-1);
  // Aims for 100 ms of queued audio: at the default 16000 Hz mono that is 1600 frames of 4 bytes,
  // 6400 bytes. The fields set to -1 leave their values to the server.
  attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(100000, &spec));
  attributes.prebuf = static_cast<uint32_t>(-1);
  attributes.minreq = static_cast<uint32_t>(-1);
  attributes.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  pa_simple* handle =
      pa_simple_new(options.server ? options.server->c_str() : nullptr, options.applicationName.c_str(),
                    PA_STREAM_PLAYBACK, options.sink ? options.sink->c_str() : nullptr, options.streamName.c_str(),
                    &spec, nullptr, &attributes, &error);
  if (!handle) {
    const std::string where = options.sink ? " " + *options.sink : std::string();
    throw foundation::PlatformError(kPulseDomain, error, "pulse: cannot open" + where + ": " + pa_strerror(error));
  }
  return handle;
}

}  // namespace

PulsePlayback::PulsePlayback(const PulsePlaybackOptions& options) : handle_(connect(options)) {}

PulsePlayback::~PulsePlayback() { pa_simple_free(static_cast<pa_simple*>(handle_)); }

void PulsePlayback::write(const std::vector<float>& interleaved) {
  int error = 0;
  // An empty block is skipped here because pa_simple_write refuses a length of zero as invalid.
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
