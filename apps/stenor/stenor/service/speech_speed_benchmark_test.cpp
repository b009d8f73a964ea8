// The speed measurement with a real synthesiser (espeak-ng), real speech
// commands run through the shell (small scripts, and pocketsphinx), and an
// injected in-process recogniser.
#include "stenor/service/speech_speed_benchmark.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "dispatch/cancellation_error.h"
#include "foundation/paths.h"
#include "foundation/tool_table.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/runtimes/aurelo_model_repository.h"
#include "stenor/runtimes/llama_speech_chunker.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace SSB = SpeechSpeedBenchmark;

std::string failure(const std::function<void()>& work) {
  try {
    work();
    return "ok";
  } catch (const dispatch::CancellationError&) {
    return "cancelled";
  } catch (const foundation::Error& e) {
    return e.description();
  }
}

class SpeechSpeedTest : public support::TempHomeTest {
 protected:
  SpeechSpeedTest() {
    statusDir = tempHome.root() / "status";
    // A synthesiser that counts its runs and speaks through the real espeak-ng.
    espeakCalls = tempHome.root() / "espeak-calls";
    script("espeak-counting", "echo x >> '" + espeakCalls.string() + "'\nexec /usr/bin/espeak-ng \"$@\"\n");
    foundation::setToolPath("espeak-ng", tempHome.root() / "espeak-counting");
    // Commands run on the real clock: a fake one would let the runner's time
    // limit pass in a burst of polls while a loaded machine starts the child.
    services.repository = &repository;
    services.preferredLanguages = std::vector<std::string>{"de-DE"};
    services.environment = Environment{};
  }
  ~SpeechSpeedTest() override { foundation::setToolPath("espeak-ng", ""); }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = tempHome.root() / name;
    support::writeText(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  int lines(const fs::path& file) {
    if (!fs::exists(file)) return 0;
    const std::string text = support::readText(file);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  SSB::Outcome measure(const ResolvedASRCommand& command, std::stop_token stop = {}) {
    return SSB::run(command, preferences, statusDir, [this](SSB::Phase p, const JSONObject&) { phases.push_back(p); },
                    stop, services);
  }
  std::vector<fs::path> workFolders() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(foundation::paths::privateScratchDirectory()))
      if (entry.path().filename().string().rfind("vantle-speed-", 0) == 0) found.push_back(entry.path());
    return found;
  }

  fs::path statusDir;
  fs::path espeakCalls;
  dispatch::FakeClock clock;
  // The repository's idle timer sleeps on a clock of its own: on the one the
  // passes are timed with, its sleep would move their time at any moment.
  dispatch::FakeClock idleClock;
  AureloModelRepository repository{idleClock};
  SSB::Services services;
  DictationPreferences preferences;
  std::vector<SSB::Phase> phases;
};

TEST(SpeechSpeedMedian, OfTheTimedPasses) {
  EXPECT_EQ(SSB::median({}), 0);
  EXPECT_EQ(SSB::median({1.0, 3.0}), 2.0);
  EXPECT_EQ(SSB::median({3.0, 1.0, 2.0}), 2.0);
  EXPECT_EQ(SSB::median({4.0}), 4.0);
}

TEST_F(SpeechSpeedTest, ClipLengthFromItsSizeBehindTheHeader) {
  struct Row {
    std::size_t bytes;
    double seconds;
  } rows[] = {{0, 0}, {44, 0}, {20, 0}, {44 + 32000, 1.0}, {44 + 16000, 0.5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    const fs::path file = tempHome.root() / "clip.wav";
    support::writeText(file, std::string(row.bytes, '\0'));
    EXPECT_EQ(SSB::wavSeconds(file), row.seconds);
  }
  EXPECT_THROW(SSB::wavSeconds(tempHome.root() / "missing.wav"), foundation::PlatformError);
}

TEST_F(SpeechSpeedTest, SpeaksTheClipOnceInTheRecordingFormat) {
  auto [file, seconds] = SSB::clip(statusDir);
  EXPECT_EQ(file, statusDir / "speed-test" / "clip-v1.wav");
  EXPECT_FALSE(fs::exists(statusDir / "speed-test" / "clip-v1.partial.wav"));
  audio::AudioFile wav(file);
  EXPECT_EQ(wav.processingFormat().sampleRate, 16000);
  EXPECT_EQ(wav.processingFormat().channelCount, 1u);
  // The length read from the size is the frames in the file: the header is 44 bytes.
  EXPECT_EQ(fs::file_size(file), 44 + 2 * static_cast<std::uintmax_t>(wav.length()));
  EXPECT_NEAR(seconds, wav.length() / 16000.0, 1e-9);
  EXPECT_GT(seconds, 3.0);

  auto again = SSB::clip(statusDir);
  EXPECT_EQ(again.second, seconds);
  EXPECT_EQ(lines(espeakCalls), 1);
}

TEST_F(SpeechSpeedTest, ASynthesiserFailureNamesItsStatus) {
  foundation::setToolPath("espeak-ng", script("espeak-broken", "exit 3\n"));
  EXPECT_EQ(failure([&] { SSB::clip(statusDir); }), "socket failed: The speed test clip could not be made (espeak-ng exited 3).");
  EXPECT_FALSE(fs::exists(statusDir / "speed-test" / "clip-v1.wav"));
}

TEST_F(SpeechSpeedTest, CommandRuntimeRunsTwiceAndLeavesNoWorkFolder) {
  const fs::path runs = tempHome.root() / "runs";
  // Writes its audio argument and language as the transcript, one run per line in `runs`.
  const fs::path asr = script("fake-asr", "echo \"$1\" >> '" + runs.string() + "'\nprintf '%s %s\\n' \"$1\" \"$3\" > \"$2\"\n");
  statusDir = tempHome.root() / "it's status";  // the clip path holds a single quote
  preferences.language = "system";
  SSB::Outcome outcome = measure({.commandTemplate = asr.string() + " {audio} {output} {language}",
                                  .modelId = "fake",
                                  .runtimeId = "Fake"});
  EXPECT_EQ(lines(runs), 2);
  EXPECT_EQ(outcome.transcript, (statusDir / "speed-test" / "clip-v1.wav").string() + " de");
  EXPECT_EQ(outcome.runs.size(), 2u);
  EXPECT_EQ(outcome.seconds, SSB::median(outcome.runs));
  EXPECT_GT(outcome.clipSeconds, 3.0);
  EXPECT_EQ(phases, (std::vector<SSB::Phase>{SSB::Phase::preparing, SSB::Phase::testing}));
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(SpeechSpeedTest, ATemplateWithoutPlaceholdersForLanguageAndOutputTextFile) {
  // Writes "<output>.txt" only, and takes no language.
  const fs::path asr = script("fake-asr-txt", "echo 'hello there' > \"$1.txt\"\n");
  EXPECT_EQ(measure({.commandTemplate = asr.string() + " {output}"}).transcript, "hello there");
}

TEST_F(SpeechSpeedTest, OnlyTheLastPassMustHearSomething) {
  const fs::path count = tempHome.root() / "count";
  // Pass 1 hears nothing, pass 2 hears "two"; a second measurement hears nothing at all.
  const fs::path asr = script("fake-asr-quiet",
                              "echo x >> '" + count.string() + "'\n"
                              "if [ \"$(wc -l < '" + count.string() + "')\" -eq 2 ]; then echo two > \"$1\"; else : > \"$1\"; fi\n");
  const ResolvedASRCommand command{.commandTemplate = asr.string() + " {output}"};
  EXPECT_EQ(measure(command).transcript, "two");
  EXPECT_EQ(failure([&] { measure(command); }), "no speech was detected");
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(SpeechSpeedTest, InAgentRuntimeWarmsUpFirst) {
  int calls = 0;
  services.clock = &clock;  // the recogniser below moves it: the passes' times are exact
  services.recognizeParakeet = [&](const fs::path& audio, const std::string& artifact,
                                   const std::optional<std::string>& language) {
    EXPECT_EQ(audio.filename(), "clip-v1.wav");
    EXPECT_EQ(artifact, "/models/parakeet");
    EXPECT_EQ(language, std::nullopt);  // "auto"
    clock.advance(std::chrono::milliseconds(++calls * 1000));
    return " pass " + std::to_string(calls) + " ";
  };
  SSB::Outcome outcome = measure({.commandTemplate = "", .runtimeId = "Aurelo", .artifactPath = "/models/parakeet"});
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(outcome.runs, (std::vector<double>{2.0, 3.0}));
  EXPECT_EQ(outcome.seconds, 2.5);
  EXPECT_EQ(outcome.transcript, "pass 3");
}

TEST_F(SpeechSpeedTest, InAgentRuntimesNeedTheirModel) {
  services.recognizeParakeet = [](const fs::path&, const std::string&, const std::optional<std::string>&) {
    return std::string("text");
  };
  EXPECT_EQ(failure([&] { measure({.runtimeId = "aurelo"}); }),
            "socket failed: Install the local Parakeet model before recording.");
  EXPECT_EQ(failure([&] { measure({.runtimeId = "llama.cpp", .artifactPath = "/missing"}); }),
            LlamaSpeechError::modelIncomplete().description());
  EXPECT_EQ(phases, (std::vector<SSB::Phase>{SSB::Phase::preparing, SSB::Phase::preparing}));
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(SpeechSpeedTest, CancelledBeforeATimedPass) {
  std::stop_source stop;
  stop.request_stop();
  const fs::path runs = tempHome.root() / "runs";
  const fs::path asr = script("fake-asr-c", "echo x >> '" + runs.string() + "'\necho hi > \"$1\"\n");
  EXPECT_EQ(failure([&] { measure({.commandTemplate = asr.string() + " {output}"}, stop.get_token()); }), "cancelled");
  EXPECT_EQ(lines(runs), 0);
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(SpeechSpeedTest, MeasuresPocketsphinxAsASpeechCommand) {
  if (!fs::exists("/usr/bin/pocketsphinx_continuous")) GTEST_SKIP() << "pocketsphinx is not installed";
  // Narrow beams: a speed test needs text, not the best text.
  SSB::Outcome outcome = measure({.commandTemplate = "pocketsphinx_continuous -infile {audio} -logfn /dev/null "
                                                     "-fwdflat no -bestpath no -maxhmmpf 3000 -beam 1e-40 "
                                                     "-wbeam 1e-30 -pbeam 1e-40 > {output}",
                                  .modelId = "pocketsphinx-en-us",
                                  .runtimeId = "pocketsphinx"});
  EXPECT_FALSE(outcome.transcript.empty());
  EXPECT_EQ(outcome.runs.size(), 2u);
  EXPECT_GT(outcome.seconds, 0);
  EXPECT_GT(outcome.clipSeconds, 3.0);
}

}  // namespace
}  // namespace stenor
