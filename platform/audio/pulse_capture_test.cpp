// Needs a sound server: VANTLE_TEST_PULSE_SERVER names one. Each test plays
// into a null sink of its own (named after the process id), so tests sharing
// the server do not hear each other.
#include "audio/pulse_capture.h"


#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pulse_playback.h"
#include "foundation/error.h"
#include "support/pulse_server.h"
#include "support/wait_until.h"

namespace audio {
namespace {

using support::waitUntil;

// A null sink of the test's own, for its lifetime; its monitor records what is played.
class NullSink {
 public:
  NullSink(const std::string& server, const std::string& tag)
      : name_(support::pulseDeviceName("vantle_sink", tag)),
        module_(server, "module-null-sink", {"sink_name=" + name_, "rate=48000", "channels=2"}) {}
  // Takes the device away while the object still lives, for the test of a vanishing source.
  void unload() { module_.unload(); }
  const std::string& name() const { return name_; }
  std::string monitor() const { return name_ + ".monitor"; }

 private:
  // Has to stay above module_, whose arguments are built from it during construction.
  std::string name_;
  support::PulseModule module_;
};

TEST(PulseRecordStreamTest, RecordsWhatIsPlayedAtTheSourcesOwnFormat) {
  const auto server = support::testPulseServer();
  if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
  NullSink sink(*server, "tone");
  PulseRecordStream stream({.server = server, .source = sink.monitor()}, [] {});
  const AudioFormat format = stream.sourceFormat();
  EXPECT_EQ(format.sampleRate, 48000);
  EXPECT_EQ(format.channelCount, 2u);
  EXPECT_TRUE(format.interleaved);

  // Guards peak, which the tap thread writes and the test's thread polls.
  std::mutex mu;
  double peak = 0;
  std::atomic<uint32_t> largest{0};
  stream.start(format, [&](const PCMBuffer& buffer) {
    EXPECT_EQ(buffer.format(), format);
    // Only the tap thread writes this, so a separate load and store lose no update.
    largest = std::max(largest.load(), buffer.frameLength());
    std::lock_guard lock(mu);
    // Two interleaved channels share plane 0, hence twice the frame length.
    for (uint32_t i = 0; i < buffer.frameLength() * 2; ++i)
      peak = std::max(peak, static_cast<double>(std::fabs(buffer.floatChannelData(0)[i])));
  });
  EXPECT_TRUE(stream.isRunning());

  // Mono into a stereo sink at the same rate; the server spreads it over both channels.
  PulsePlayback playback({.server = server, .sink = sink.name(), .sampleRate = 48000, .channels = 1});
  // Half a second, 24000 samples.
  std::vector<float> tone(48000 / 2);
  // 500 Hz at 48000 Hz is 96 samples a period. The amplitude of 0.5 is twice the 0.25 waited for
  // below, so the recording need not match it exactly.
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 500 * i / 48000.0));
  playback.write(tone);
  playback.drain();
  waitUntil([&] {
    std::lock_guard lock(mu);
    return peak > 0.25;
  });
  // The tap refers to mu, peak and largest, which are declared after stream and so destroyed
  // before it. Stopping here ends the tap's use of them in time.
  stream.stop();
  EXPECT_FALSE(stream.isRunning());
  // Four times the default framesPerBuffer of 1024: the requested size is approximate, but
  // fragments must stay near it.
  EXPECT_LE(largest.load(), 4096u);
}

TEST(PulseRecordStreamTest, ASourceThatGoesAwayStopsTheStreamAndIsReported) {
  const auto server = support::testPulseServer();
  if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
  NullSink sink(*server, "gone");
  // Declared before the stream so that it outlives the loop's thread, which increments it.
  std::atomic<int> changes{0};
  PulseRecordStream stream({.server = server, .source = sink.monitor()}, [&] { ++changes; });
  stream.start(stream.sourceFormat(), [](const PCMBuffer&) {});
  ASSERT_TRUE(stream.isRunning());
  // Unloading the sink takes its monitor along, the source being recorded.
  sink.unload();
  // The stream's failure and the server's removal notice come apart, in
  // either order; both are reported.
  waitUntil([&] { return !stream.isRunning() && changes.load() > 0 && !stream.sourceFormat().valid(); });
}

TEST(PulseRecordStreamTest, AnUnknownSourceOrServerIsThePlatformsError) {
  const auto server = support::testPulseServer();
  if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
  try {
    // The lookup is part of construction, so the throw is expected here and the next line is
    // reached only without one.
    PulseRecordStream stream({.server = server, .source = "no_such_source_here"}, [] {});
    ADD_FAILURE();
  } catch (const foundation::PlatformError& e) {
    EXPECT_EQ(e.domain(), kPulseErrorDomain);
    EXPECT_EQ(e.code(), 5);  // PA_ERR_NOENTITY
  }
  // No socket exists at this path, so this fails in connecting, before any lookup.
  EXPECT_THROW(PulseRecordStream({.server = std::string("unix:/nonexistent/pulse/native"), .source = "x"}, [] {}),
               foundation::PlatformError);
}

}  // namespace
}  // namespace audio
