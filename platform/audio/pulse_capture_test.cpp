// Needs a sound server: VANTLE_TEST_PULSE_SERVER names one whose null sink
// "vantle_test" is recorded from its monitor.
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pulse_capture.h"
#include "foundation/error.h"

namespace {

TEST(PulseCaptureTest, RecordsWhatIsPlayedIntoTheSink) {
  const char* server = std::getenv("VANTLE_TEST_PULSE_SERVER");
  if (!server || !*server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
  audio::PulseStreamOptions options;
  options.server = server;
  options.sampleRate = 16000;
  options.device = "vantle_test.monitor";
  audio::PulseCapture capture(options);
  EXPECT_EQ(capture.format().sampleRate, 16000);

  options.device = "vantle_test";
  options.streamName = "tone";
  audio::PulsePlayback playback(options);
  std::vector<float> tone(16000 / 2);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 500 * i / 16000.0));
  std::thread player([&] {
    playback.write(tone);
    playback.drain();
  });
  // Read until the tone shows up; the monitor starts with silence.
  double peak = 0;
  for (int block = 0; block < 40 && peak < 0.25; ++block) {
    auto buffer = capture.read(1600);
    ASSERT_EQ(buffer.frameLength(), 1600u);
    for (uint32_t i = 0; i < buffer.frameLength(); ++i) {
      peak = std::max(peak, static_cast<double>(std::fabs(buffer.floatChannelData(0)[i])));
    }
  }
  player.join();
  EXPECT_GT(peak, 0.25);
}

TEST(PulseCaptureTest, UnknownDeviceIsAnError) {
  const char* server = std::getenv("VANTLE_TEST_PULSE_SERVER");
  if (!server || !*server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
  audio::PulseStreamOptions options;
  options.server = server;
  options.device = "no_such_source_here";
  EXPECT_THROW(audio::PulseCapture capture(options), foundation::PlatformError);
}

}  // namespace
