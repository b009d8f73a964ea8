// Microphone capture on the real sound server: a LibriVox recording is played
// into a null sink of the test's own, whose monitor is remapped into an input
// device (the sink's monitor itself is no microphone), chosen as the
// preferred microphone, and recorded. Needs VANTLE_TEST_PULSE_SERVER and,
// for the recognition check, Debian's pocketsphinx.
#include <algorithm>
#include <cmath>
#include <future>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "audio/pulse_playback.h"
#include "audio/resampler.h"
#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/dictation/live_audio_capture.h"
#include "stenor/dictation/pulse_capture_backend.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using support::waitUntil;

const fs::path kLibriVox = "/usr/share/pocketsphinx/test/data/librivox";
constexpr const char* kUtterance = "sense_and_sensibility_01_austen_64kb-0870";
constexpr float kSilence = 1e-4f;

std::vector<float> samplesOf(const fs::path& wav) {
  audio::AudioFile file(wav);
  EXPECT_EQ(file.processingFormat().sampleRate, 16000);
  EXPECT_EQ(file.processingFormat().channelCount, 1u);
  auto buffer = audio::PCMBuffer::make(file.processingFormat(), 8192);
  std::vector<float> out;
  for (;;) {
    file.read(*buffer, 8192);
    if (buffer->frameLength() == 0) break;
    out.insert(out.end(), buffer->floatChannelData(0), buffer->floatChannelData(0) + buffer->frameLength());
  }
  return out;
}

// The first and one past the last sample louder than the null sink's silence.
std::pair<size_t, size_t> soundingSpan(const std::vector<float>& x) {
  const auto loud = [](float v) { return std::fabs(v) > kSilence; };
  const auto first = std::find_if(x.begin(), x.end(), loud);
  const auto last = std::find_if(x.rbegin(), x.rend(), loud);
  if (first == x.end()) return {0, 0};
  return {static_cast<size_t>(first - x.begin()), static_cast<size_t>(x.rend() - last)};
}

// The normalised cross-correlation of `source` placed at `offset` in `capture`.
double correlationAt(const std::vector<float>& source, const std::vector<float>& capture, long offset) {
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    const long j = static_cast<long>(i) + offset;
    const double y = j >= 0 && j < static_cast<long>(capture.size()) ? capture[static_cast<size_t>(j)] : 0.0;
    xy += source[i] * y;
    xx += static_cast<double>(source[i]) * source[i];
    yy += y * y;
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) {
    if (w == "<s>" || w == "</s>" || w.front() == '(') continue;
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back(w);
  }
  return out;
}

// Word error rate: word-level edit distance over the reference's length.
double wordErrorRate(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  std::vector<size_t> row(hypothesis.size() + 1);
  for (size_t j = 0; j <= hypothesis.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hypothesis.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return static_cast<double>(row[hypothesis.size()]) / static_cast<double>(reference.size());
}

std::string referenceTranscript(const std::string& utterance) {
  std::istringstream lines(support::readText(kLibriVox / "transcription"));
  for (std::string line; std::getline(lines, line);)
    if (line.find("(" + utterance + ")") != std::string::npos) return line;
  return "";
}

class PulseLiveCaptureTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    server_ = support::testPulseServer();
    if (!server_) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
    sink_ = support::pulseDeviceName("vantle_cap_sink", "play");
    mic_ = support::pulseDeviceName("vantle_cap_mic", "remap");
    // A 48 kHz stereo device, so the recording is converted on the way in.
    sinkModule_.emplace(*server_, "module-null-sink",
                        std::vector<std::string>{"sink_name=" + sink_, "rate=48000", "channels=2"});
    micModule_.emplace(*server_, "module-remap-source",
                       std::vector<std::string>{"master=" + sink_ + ".monitor", "source_name=" + mic_});
    microphone::saveAudioInputPreference(mic_, statusDir());
    backend_.emplace(server_);
  }

  fs::path statusDir() const { return tempHome.root() / "status"; }
  fs::path wav() const { return tempHome.root() / "live-dictation" / "take.wav"; }

  std::shared_ptr<LiveAudioCapture> startCapture() {
    auto capture = LiveAudioCapture::create(wav(), "pocketsphinx-en-us", "whisper.cpp", std::nullopt, statusDir(),
                                            {.backend = &*backend_});
    capture->start();
    EXPECT_EQ(capture->activeInputId(), mic_);
    return capture;
  }

  // The words the pocketsphinx speech command hears in `audio`, through the pipeline.
  std::vector<std::string> recognise(const fs::path& audio, const std::string& name) const {
    ActiveLiveDictation dictation;
    dictation.mode = "notes";
    dictation.audioOutput = audio;
    dictation.transcriptOutput = tempHome.root() / (name + ".txt");
    dictation.commandTemplate = "/usr/bin/pocketsphinx_continuous -infile {audio} -logfn /dev/null > {output}";
    dictation.asrRuntimeId = "pocketsphinx";
    return words(DictationPipeline::process(dictation, [](const std::string&) {}).rawText);
  }

  // Plays 16 kHz audio at the device's own 48 kHz, upsampled here with the
  // best filter, so the server plays it as it is.
  void play(const std::vector<float>& samples) {
    auto upsampler = audio::Resampler::make(16000, 48000, 1, audio::ResamplerQuality::veryHigh);
    std::vector<float> at48k;
    upsampler->process(samples.data(), samples.size(), at48k);
    upsampler->flush(at48k);
    audio::PulsePlayback playback({.server = server_, .sink = sink_, .sampleRate = 48000, .channels = 1});
    playback.write(at48k);
    playback.drain();
  }

  // Waits until the recording (read from disk, which is valid at every
  // moment) holds `samples` samples from the first sound on, and 0.2 s more:
  // all of what was played, however late the server delivers it.
  void waitUntilHeard(size_t samples) const {
    waitUntil([&] {
      const auto recorded = samplesOf(wav());
      const auto [start, end] = soundingSpan(recorded);
      return end > start && recorded.size() >= start + samples + 3200;
    });
  }

  // Waits until another `seconds` of audio went into the file.
  static void recordFor(LiveAudioCapture& capture, double seconds) {
    const int64_t until = capture.frameCount() + static_cast<int64_t>(seconds * 16000);
    waitUntil([&] { return capture.frameCount() >= until; });
  }

  std::optional<std::string> server_;
  std::string sink_, mic_;
  std::optional<support::PulseModule> sinkModule_;
  std::optional<support::PulseModule> micModule_;
  std::optional<PulseCaptureBackend> backend_;
};

TEST_F(PulseLiveCaptureTest, RecordsAPlayedRecordingFaithfullyAndItIsRecognisedAsWell) {
  const fs::path original = kLibriVox / (std::string(kUtterance) + ".wav");
  if (!fs::exists(original)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
  const std::vector<float> source = samplesOf(original);
  auto capture = startCapture();
  recordFor(*capture, 0.2);
  play(source);
  waitUntilHeard(source.size());
  capture->stop();
  const std::vector<float> recorded = samplesOf(wav());
  EXPECT_EQ(static_cast<int64_t>(recorded.size()), capture->frameCount());

  // The sounding part lasts as long as the original's, within 2%.
  const auto [sourceStart, sourceEnd] = soundingSpan(source);
  const auto [start, end] = soundingSpan(recorded);
  ASSERT_GT(end, start) << "nothing was recorded";
  const double sourceSeconds = static_cast<double>(sourceEnd - sourceStart) / 16000;
  const double recordedSeconds = static_cast<double>(end - start) / 16000;
  EXPECT_NEAR(recordedSeconds, sourceSeconds, 0.02 * sourceSeconds);

  // And matches it sample for sample once aligned.
  const long guess = static_cast<long>(start) - static_cast<long>(sourceStart);
  double peak = 0;
  long offset = guess;
  for (long lag = guess - 160; lag <= guess + 160; ++lag) {
    const double c = correlationAt(source, recorded, lag);
    if (c > peak) std::tie(peak, offset) = std::pair(c, lag);
  }
  EXPECT_GT(peak, 0.9);

  // The speech command hears the recording as well as it hears the original.
  // Its words depend on where its 10 ms frames fall, by two or three words of
  // this utterance, so the original is given the silence around it that the
  // recording has and is heard at four framings a quarter-frame apart; the
  // recording may miss at most one word more than the worst of them.
  if (!fs::exists("/usr/bin/pocketsphinx_continuous")) GTEST_SKIP() << "pocketsphinx is not installed";
  ASSERT_GE(offset, 0);
  const auto reference = words(referenceTranscript(kUtterance));
  ASSERT_FALSE(reference.empty());
  std::vector<std::future<double>> originalRates;
  for (const long shift : {0L, 40L, 80L, 120L}) {
    std::vector<float> placed(static_cast<size_t>(offset + shift), 0.0f);
    placed.insert(placed.end(), source.begin(), source.end());
    placed.resize(std::max(placed.size(), recorded.size()), 0.0f);
    const std::string name = "original-" + std::to_string(shift);
    const fs::path path = tempHome.root() / (name + ".wav");
    audio::writeAudioFile(path, placed, 1, 16000, audio::AudioFileType::wav16);
    originalRates.push_back(std::async(std::launch::async, [this, &reference, path, name] {
      return wordErrorRate(reference, recognise(path, name));
    }));
  }
  const double capturedRate = wordErrorRate(reference, recognise(wav(), "captured"));
  double worstOriginal = 0;
  for (auto& rate : originalRates) worstOriginal = std::max(worstOriginal, rate.get());
  EXPECT_LE(capturedRate, worstOriginal + 1.0 / static_cast<double>(reference.size()) + 1e-9)
      << "original at worst " << worstOriginal << ", captured " << capturedRate;
}

TEST_F(PulseLiveCaptureTest, ARecordingWhoseMicrophoneIsPulledKeepsWhatItHeard) {
  std::vector<float> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 16000.0));
  auto capture = startCapture();
  play(tone);
  waitUntilHeard(tone.size());
  micModule_->unload();  // the microphone goes away mid-recording
  waitUntil([&] { return capture->activeInputId() != mic_; });
  capture->stop();
  const std::vector<float> recorded = samplesOf(wav());
  EXPECT_EQ(static_cast<int64_t>(recorded.size()), capture->frameCount());
  // The server may start a new playback a few milliseconds in, and on a busy
  // machine its playback can run short by a few periods; the rest is there.
  const auto [start, end] = soundingSpan(recorded);
  EXPECT_GE(end - start, 14000u);
  EXPECT_LE(end - start, 16000u);
  float peak = 0;
  for (size_t i = start; i < end; ++i) peak = std::max(peak, std::fabs(recorded[i]));
  EXPECT_GT(peak, 0.4f);
}

}  // namespace
}  // namespace stenor
