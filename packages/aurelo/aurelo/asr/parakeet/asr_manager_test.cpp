// The batch recogniser end to end on small Parakeet-shaped ML Program
// folders (token audio: each encoder frame of the waveform names a token),
// plus its thresholds, bad input, progress and the token-level results.
#include "aurelo/asr/parakeet/asr_manager.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "aurelo/asr/asr_error.h"
#include "dispatch/cancellation_error.h"
#include "foundation/error.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::ParakeetModelBuilder;

const char* kVocabulary =
    R"({"100": "\u2581hello", "200": "\u2581wor", "300": "ld", "7": "\u2581x"})";

// 3 silent frames, "▁hello" for 4, "▁wor" for 3, "ld" for 5, 2 silent: 17 frames.
std::vector<float> helloWorld() {
  // Id 0 stands for silence here. The 17 frames of 1280 samples make 21760 samples, and the three
  // tokens begin at frames 3, 7 and 10, which the expected timings below rely on.
  return ParakeetModelBuilder::tokenWaveform({{0, 3}, {100, 4}, {200, 3}, {300, 5}, {0, 2}});
}

// Runs the call and returns the case of the ASRError it throws. An exception of another type is
// not caught here and fails the test by itself.
template <typename F>
ASRError::Case asrFailure(F&& f) {
  try {
    f();
  } catch (const ASRError& error) {
    return error.errorCase();
  }
  // The failure is recorded here; the value returned afterwards only completes the function, and
  // no test expects that case.
  ADD_FAILURE() << "no ASRError";
  return ASRError::Case::unsupportedPlatform;
}

// Writes and loads two small bundles once for the whole suite, while each test gets a fresh
// manager, a fresh decoder state and a temporary home of its own. Tests copy the shared bundles
// and change only the copies.
class AsrManagerTest : public support::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    folders_ = new support::TempHome();
    // The last part of the path has to be the repository's folder name, because load goes up to
    // the parent folder and appends that name itself.
    fs::path v3 = folders_->root() / "models" / "parakeet-tdt-0.6b-v3";
    auto options = ParakeetModelBuilder::v3();
    options.vocabularyJson = kVocabulary;
    ParakeetModelBuilder::write(v3, options);
    // This store opens models from disk only and throws when asked to fetch, so a file missing
    // from the built folder fails the setup and does not start a download.
    LocalModelStore local;
    v3Models_ =
        new AsrModels(AsrModels::load(v3, std::nullopt, AsrModelVersion::v3,
                                      ParakeetEncoderPrecision::int8, std::nullopt, {}, &local));
    fs::path small = folders_->root() / "models" / "parakeet-tdt-ctc-110m";
    auto fused = ParakeetModelBuilder::tdtCtc110m();
    fused.vocabularyJson = kVocabulary;
    ParakeetModelBuilder::write(small, fused);
    smallModels_ =
        new AsrModels(AsrModels::load(small, std::nullopt, AsrModelVersion::tdtCtc110m,
                                      ParakeetEncoderPrecision::int8, std::nullopt, {}, &local));
  }
  // The bundles go before the temporary folder from which their models were loaded.
  static void TearDownTestSuite() {
    delete v3Models_;
    delete smallModels_;
    delete folders_;
  }

  static support::TempHome* folders_;
  static AsrModels* v3Models_;
  static AsrModels* smallModels_;
  // The manager receives a copy of the bundle, so cleanup or a reload in one test leaves the
  // shared one as it was.
  AsrManager manager{ASRConfig::defaults(), *v3Models_};
  // Two layers, as the v3 row of the generation table says; the fused bundle needs a state with
  // one.
  TdtDecoderState state{2};
};

support::TempHome* AsrManagerTest::folders_ = nullptr;
AsrModels* AsrManagerTest::v3Models_ = nullptr;
AsrModels* AsrManagerTest::smallModels_ = nullptr;

TEST_F(AsrManagerTest, KnownWaveformGivesKnownTokensAndTimings) {
  ASRResult result = manager.transcribe(helloWorld(), state);
  EXPECT_EQ(result.text, "hello world");
  ASSERT_TRUE(result.tokenTimings);
  const auto& t = *result.tokenTimings;
  ASSERT_EQ(t.size(), 3u);
  // A frame lasts 1280 / 16000 = 0.08 s and the default emission delay is one frame, so a start is
  // (frame - 1) * 0.08: frame 3 gives 0.16, frame 7 gives 0.48 and frame 10 gives 0.72.
  struct Row {
    std::string token;
    int id;
    double start;
  } expected[] = {{" hello", 100, 0.16},
                  {" wor", 200, 0.48},
                  {"ld", 300, 0.72}};  // frames 3, 7, 10, one frame early
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(t[k].token, expected[k].token);
    EXPECT_EQ(t[k].tokenId, expected[k].id);
    EXPECT_NEAR(t[k].startTime, expected[k].start, 1e-9);
    // The end is one frame after the start, although "▁hello" sounds for four frames, so it ends
    // at 0.24 and leaves a gap before 0.48.
    EXPECT_NEAR(t[k].endTime, expected[k].start + 0.08, 1e-9);
    EXPECT_FLOAT_EQ(t[k].confidence, ParakeetModelBuilder::kTokenProbability);
  }
  EXPECT_FLOAT_EQ(result.confidence, ParakeetModelBuilder::kTokenProbability);
  // The duration comes from the length of the input, 21760 / 16000 = 1.36 s, and not from the end
  // of the last token at 0.80 s.
  EXPECT_DOUBLE_EQ(result.duration, 17 * 1280 / 16000.0);
  // The leading space of " wor" opens a word and "ld" continues it, so "world" runs from the start
  // of the first piece to the end of the second, 0.72 + 0.08 = 0.80.
  auto words = buildWordTimings(t);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1].word, "world");
  EXPECT_NEAR(words[1].startTime, 0.48, 1e-9);
  EXPECT_NEAR(words[1].endTime, 0.80, 1e-9);
  // Priming and three tokens ran the prediction network, in place.
  EXPECT_EQ((*state.hiddenState)[0], 4.0);
  // The caller's state is changed by a one-window call: it keeps the last token, and no time jump
  // is left over once the audio has been decoded to its end.
  EXPECT_EQ(state.lastToken, 300);
  EXPECT_FALSE(state.timeJump);
}

TEST_F(AsrManagerTest, FusedGenerationDecodesTheSameAndIgnoresTheLanguage) {
  AsrManager small(ASRConfig::defaults(), *smallModels_);
  EXPECT_EQ(small.decoderLayerCount(), 1);
  TdtDecoderState one(small.decoderLayerCount());
  // The hint names a language that does not fit the Latin letters of the tokens, and the text must
  // still be the same as without a hint.
  EXPECT_EQ(small.transcribe(helloWorld(), one, Language::russian).text, "hello world");
}

// The lower limit is inclusive: 4799 samples are refused, while 4800, which is 0.3 s at 16 kHz,
// are recognised.
TEST_F(AsrManagerTest, MinimumLengthAndOneWindowThresholds) {
  EXPECT_EQ(asrFailure([&] { manager.transcribe(std::vector<float>(4799), state); }),
            ASRError::Case::invalidAudioData);
  ASRResult silence = manager.transcribe(std::vector<float>(4800), state);
  EXPECT_EQ(silence.text, "");
  // An empty text gets the fixed lowest confidence of 0.1, and its timings are present but empty,
  // not missing.
  EXPECT_FLOAT_EQ(silence.confidence, 0.1f);
  EXPECT_TRUE(silence.tokenTimings->empty());

  // A token in the last whole frames of a full window still comes out.
  auto full = ParakeetModelBuilder::tokenWaveform({{0, 185}, {7, 2}});
  // 187 frames are 239360 samples; the 640 zeros added here, half a frame, fill the window exactly
  // without passing its limit.
  full.resize(240000, 0.0f);
  // The earlier calls in this test have already used the fixture's state, so this one starts from
  // a new one.
  TdtDecoderState fresh(2);
  EXPECT_EQ(manager.transcribe(full, fresh).text, "x");
}

TEST_F(AsrManagerTest, LongerThanOneWindowRunsInAProgressSession) {
  // The stream is taken before the call, so what it receives belongs to the session that this
  // transcription runs in.
  auto stream = manager.transcriptionProgressStream();
  // A marker value: audio past one window is decoded with states of its own, so the 9 must still
  // be there afterwards.
  state.timeJump = 9;
  EXPECT_EQ(manager.transcribe(std::vector<float>(240001), state).text, "");
  EXPECT_EQ(state.timeJump, 9);
  EXPECT_EQ(stream->receive(), 0.0);
  // One value arrives between start and end: 238080 is 186 whole frames of 1280 samples, divided
  // by the full length of 240001.
  EXPECT_EQ(stream->receive(), 238080.0 / 240001);
  EXPECT_EQ(stream->receive(), 1.0);
  EXPECT_EQ(stream->receive(), std::nullopt);

  // A failure ends the session with its error.
  auto failed = manager.transcriptionProgressStream();
  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_THROW(
      manager.transcribe(std::vector<float>(240001), state, std::nullopt, cancelled.get_token()),
      dispatch::CancellationError);
  EXPECT_EQ(failed->receive(), 0.0);
  // The session had already begun with 0.0 when the stop was noticed, so a listener learns of the
  // cancellation by the same exception as the caller.
  EXPECT_THROW(failed->receive(), dispatch::CancellationError);
}

template <typename F>
std::string asrDescription(F&& f) {
  try {
    f();
  } catch (const ASRError& error) {
    return error.description();
  }
  // This text differs from every expected message, so a call that fails to throw shows up in the
  // comparison.
  return "no ASRError";
}

// Samples that are not numbers, or beyond any signal's range, are refused
// before any model runs, whatever the path: samples in memory, a short file, a long file read from disk.
TEST_F(AsrManagerTest, AudioWithSamplesThatAreNotNumbersIsRefused) {
  const std::string refusal = "ASR processing failed: audio holds samples that are not finite numbers or are out of range";
  struct Row {
    const char* name;
    size_t samples;
    float bad;
  };
  // 3e38 and -1e20 are finite floats, the largest being about 3.4e38, so a test for NaN and
  // infinity alone would let these rows through. 300000 samples take the chunked path, and 68 s
  // from a file the disk-backed one.
  const Row rows[] = {{"a short clip", 21760, NAN},  // 1.36 s
                      {"a clip with an infinity", 21760, INFINITY},
                      {"a clip with one sample of 3e38", 21760, 3e38f},
                      {"a clip with one sample of -1e20", 21760, -1e20f},
                      {"longer than one window", 300000, NAN},
                      {"longer than the disk-backed threshold", 68 * 16000, NAN}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto samples = helloWorld();
    samples.resize(row.samples, 0.0f);
    // The bad sample sits in the middle. In the 68 s row that is at 34 s, beyond the first window
    // of 15 s, so a check of the first window alone would miss it.
    samples[row.samples / 2] = row.bad;
    EXPECT_EQ(asrDescription([&] { manager.transcribe(samples, state); }), refusal);
    const fs::path wav = tempHome.root() / "clip.wav";
    // A float WAV can hold NaN and infinity unchanged; an integer format has no way to write them.
    audio::writeAudioFile(wav, samples, 1, 16000, audio::AudioFileType::wavFloat);
    EXPECT_EQ(asrDescription([&] { manager.transcribe(wav, state); }), refusal);
  }
  // Too short stays too short, whatever it holds.
  EXPECT_EQ(asrFailure([&] { manager.transcribe(std::vector<float>(4799, NAN), state); }),
            ASRError::Case::invalidAudioData);
  // The same state went through all the refusals above, so a correct text here shows that refused
  // audio leaves nothing behind in it.
  EXPECT_EQ(manager.transcribe(helloWorld(), state).text, "hello world");
}

TEST_F(AsrManagerTest, BadSamplesAndMissingModelsFailWithTheirErrors) {
  AsrManager empty;
  EXPECT_FALSE(empty.isAvailable());
  EXPECT_EQ(asrFailure([&] { empty.transcribe(helloWorld(), state); }),
            ASRError::Case::notInitialized);

  manager.cleanup();
  EXPECT_EQ(asrFailure([&] { manager.transcribe(helloWorld(), state); }),
            ASRError::Case::notInitialized);
  // cleanup removes the bundle but keeps the vocabulary, so ids can still be turned into text
  // while transcribing fails.
  EXPECT_EQ(manager.convertTokensToText({100, 200, 300}), "hello world");
  manager.loadModels(*v3Models_);
  EXPECT_TRUE(manager.isAvailable());
}

// An encoder that asks for an input nobody gives.
class PickyEncoder : public coreml::MLModelImplementation {
 public:
  // "mel" is what the preprocessor supplies and "features" is supplied by no one, so the input
  // lookup has to fail on the second name.
  PickyEncoder() {
    description_.inputDescriptionsByName["features"] =
        coreml::MLFeatureDescription{.name = "features"};
    description_.inputDescriptionsByName["mel"] = coreml::MLFeatureDescription{.name = "mel"};
  }
  const coreml::MLModelDescription& description() const override { return description_; }
  std::shared_ptr<coreml::MLFeatureProvider> predict(
      const coreml::MLFeatureProvider&, const coreml::MLPredictionOptions&) const override {
    // The missing input must be noticed while the encoder's input is put together, before a
    // prediction starts.
    ADD_FAILURE() << "must not run";
    return nullptr;
  }

 private:
  coreml::MLModelDescription description_;
};

TEST_F(AsrManagerTest, StagesThatDoNotFitTogetherFailWithTheirMessages) {
  AsrModels picky = *v3Models_;
  picky.encoder = std::make_shared<coreml::MLModel>("Encoder", coreml::MLModelConfiguration{},
                                                    std::make_shared<PickyEncoder>());
  AsrModels noEncoderOutput = *v3Models_;  // a fused generation whose preprocessor only gives "mel"
  // Under this version the preprocessor's result is taken as the encoder output, but the v3
  // preprocessor in this bundle does not give one.
  noEncoderOutput.version = AsrModelVersion::tdtCtc110m;
  noEncoderOutput.encoder = nullptr;
  struct Row {
    AsrModels models;
    std::string message;
  } rows[] = {{picky,
               "ASR processing failed: Missing required encoder input: features. Available inputs: "
               "mel, fallback "
               "inputs: audio_length, audio_signal"},
              {noEncoderOutput, "ASR processing failed: Invalid encoder output"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    AsrManager m(ASRConfig::defaults(), row.models);
    // The rows differ in version, so the layer count is asked of the manager: two for the first
    // row, one for the second.
    TdtDecoderState s(m.decoderLayerCount());
    try {
      m.transcribe(helloWorld(), s);
      ADD_FAILURE() << "no failure";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), row.message);
    }
  }
}

TEST_F(AsrManagerTest, GenerationsWithTheSmallVocabularyDecodeWithBlank1024) {
  fs::path v2 = tempHome.root() / "models" / "parakeet-tdt-0.6b-v2";
  auto options = ParakeetModelBuilder::v3();
  options.blankId = 1024;
  // Must equal the joint file name in the v2 row of the generation table; v3 uses another name,
  // and the local store throws when a requested file is absent.
  options.jointFile = "JointDecision.mlmodelc";
  options.vocabularyJson = kVocabulary;
  ParakeetModelBuilder::write(v2, options);
  LocalModelStore local;
  AsrManager m(ASRConfig::defaults(),
               AsrModels::load(v2, std::nullopt, AsrModelVersion::v2,
                               ParakeetEncoderPrecision::int8, std::nullopt, {}, &local));
  ASRResult result = m.transcribe(helloWorld(), state, Language::spanish);
  EXPECT_EQ(result.text, "hello world");
  // The text alone could not show a blank taken for a token, because ids without a vocabulary
  // entry are left out of it. The count would show it.
  EXPECT_EQ(result.tokenTimings->size(), 3u);  // no blank among the tokens
}

TEST_F(AsrManagerTest, OneWindowLeavesTheProgressSessionAlone) {
  auto stream = manager.transcriptionProgressStream();
  // 240000 samples are exactly one window; a session is run only for longer audio.
  manager.transcribe(std::vector<float>(240000), state);
  EXPECT_EQ(stream->receive(), 0.0);
  EXPECT_EQ(manager.transcriptionProgressStream(), stream);  // still the same, still open
}

TEST_F(AsrManagerTest, ConcurrentTranscriptionsWithTheirOwnStatesAgree) {
  std::vector<std::string> texts(3);
  std::vector<std::thread> workers;
  // Each worker has its own decoder state, since a state belongs to one transcription at a time,
  // and writes only its own element of a vector that is not resized meanwhile.
  for (size_t k = 0; k < texts.size(); ++k)
    workers.emplace_back([&, k] {
      TdtDecoderState own(2);
      texts[k] = manager.transcribe(helloWorld(), own).text;
    });
  for (int k = 0; k < 3; ++k)
    manager.loadModels(*v3Models_);  // replacing the bundle mid-flight is allowed
  for (auto& worker : workers) worker.join();
  for (const std::string& text : texts) EXPECT_EQ(text, "hello world");
}

TEST_F(AsrManagerTest, CancellationStopsBeforeTheModelsRun) {
  std::stop_source source;
  source.request_stop();
  EXPECT_THROW(manager.transcribe(helloWorld(), state, std::nullopt, source.get_token()),
               dispatch::CancellationError);
  // No last token in the state means that decoding did not begin.
  EXPECT_FALSE(state.lastToken);
}

TEST_F(AsrManagerTest, FilesAreReadConvertedAndRecognised) {
  fs::path wav = tempHome.root() / "hello.wav";
  audio::writeAudioFile(wav, helloWorld(), 1, 16000, audio::AudioFileType::wavFloat);
  EXPECT_EQ(manager.transcribe(wav, state).text, "hello world");

  fs::path text = tempHome.root() / "notes.wav";
  support::writeText(text, "this is not audio");
  // The .wav name does not help: the contents decide, and the error of opening the file reaches
  // the caller as it is, not as an ASRError.
  EXPECT_THROW(manager.transcribe(text, state), foundation::PlatformError);
  EXPECT_THROW(manager.transcribe(tempHome.root() / "missing.wav", state),
               foundation::PlatformError);
}

TEST_F(AsrManagerTest, LongFilesGoDiskBackedWithoutTouchingTheCallersState) {
  ASRConfig config = ASRConfig::defaults();
  // The clip has 21760 samples, above this threshold but far below one window, so only the file
  // path and the threshold send it to the disk-backed route.
  config.streamingThreshold = 16000;  // anything over a second is "long"
  AsrManager streaming(config, *v3Models_);
  fs::path wav = tempHome.root() / "hello.wav";
  audio::writeAudioFile(wav, helloWorld(), 1, 16000, audio::AudioFileType::wavFloat);
  state.timeJump = 4;
  EXPECT_EQ(streaming.transcribe(wav, state).text, "hello world");
  EXPECT_EQ(state.timeJump, 4);
  EXPECT_FALSE(state.lastToken);
}

TEST_F(AsrManagerTest, MissingVocabularyIdsStayOutOfTheText) {
  EXPECT_EQ(manager.convertTokensToText({}), "");
  EXPECT_EQ(manager.convertTokensToText({5, 6}), "");
  EXPECT_EQ(manager.convertTokensToText({100, 5, 200, 300}), "hello world");
  // Timings keep an id that the vocabulary lacks, under a made-up name, whereas the joined text
  // drops it.
  auto timings = manager.createTokenTimings({5}, {2}, {0.5f}, {1});
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(timings[0].token, "token_5");
}

TEST_F(AsrManagerTest, TokenTimingsFollowTheEmissionDelayAndDurations) {
  // Token 100 is at frame 10, so its start is (10 - delay) * 0.08: a delay of 0 gives 0.80 and 3
  // gives 0.56. "x1" is not a number and falls back to the default of 1, as does an unset
  // variable.
  struct Row {
    std::optional<std::string> delay;
    double start;
  } rows[] = {{std::nullopt, 0.72}, {"0", 0.8}, {"x1", 0.72}, {"3", 0.56}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.delay.value_or("unset"));
    tempHome.setEnv("TDT_EMISSION_DELAY_FRAMES", row.delay);
    auto t = manager.createTokenTimings({100, 200}, {10, 0}, {0.5f, 0.6f}, {});
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].tokenId, 200);  // sorted by frame
    // Frame 0 less one frame of delay would be negative; the start is held at zero.
    EXPECT_EQ(t[0].startTime, 0.0);
    EXPECT_NEAR(t[1].startTime, row.start, 1e-9);
  }
  // Unset again, because the variable is read at every call and the checks below count on the
  // default delay.
  tempHome.setEnv("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
  // Without durations a token ends where the next starts, at least one frame later.
  auto t = manager.createTokenTimings({1, 2, 3}, {5, 5, 9}, {1, 1, 1}, {});
  // Frames 5, 5 and 9 start at 0.32, 0.32 and 0.64. The first token's successor starts at the same
  // moment, so it gets the minimum of one frame; the second ends at 0.64; the last has no
  // successor and also gets one frame.
  EXPECT_NEAR(t[0].endTime, t[0].startTime + 0.08, 1e-9);
  EXPECT_NEAR(t[1].endTime, 0.64, 1e-9);
  EXPECT_NEAR(t[2].endTime, t[2].startTime + 0.08, 1e-9);
  // A given duration takes precedence: three frames are 0.24 s.
  EXPECT_NEAR(manager.createTokenTimings({1}, {5}, {1}, {3})[0].endTime, 0.32 + 0.24, 1e-9);
  // Two ids with one timestamp cannot be paired, and the result is an empty list instead of a
  // partial one.
  EXPECT_TRUE(manager.createTokenTimings({1, 2}, {5}, {1, 1}, {}).empty());
}

TEST(AsrManagerAlignment, AlignsToWholeFramesWithinOneWindow) {
  // Lengths are rounded up to whole frames, 5000 to 4 * 1280 = 5120, unless that would pass the
  // window. 187 * 1280 + 1 would become 240640, more than 240000, so it stays as it is, and so
  // does 240000, which is 187.5 frames.
  struct Row {
    int samples;
    int aligned;
  } rows[] = {{5000, 5120},
              {186 * 1280 + 1, 187 * 1280},
              {187 * 1280 + 1, 187 * 1280 + 1},
              {240000, 240000},
              {2560, 2560}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.samples);
    auto a = AsrManager::frameAlignedAudio(std::vector<float>(size_t(row.samples), 1.0f), true);
    EXPECT_EQ(a.frameAlignedLength, row.aligned);
    EXPECT_EQ(a.samples.size(), size_t(row.aligned));
    // With alignment not allowed, each length comes back unchanged.
    EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(size_t(row.samples)), false)
                  .frameAlignedLength,
              row.samples);
  }
}

TEST(AsrManagerConfidence, MeanClampedOrFallbacks) {
  AsrManager manager;
  // Emptiness is decided first, so the high token values do not count. The next rows are a count
  // that does not match the values (0.5), a mean of 0.03 raised to the floor of 0.1, and a plain
  // mean of 0.6.
  EXPECT_FLOAT_EQ(manager.calculateConfidence(2, true, {0.9f, 0.9f}), 0.1f);
  EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, {0.9f}), 0.5f);
  EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, {0.01f, 0.05f}), 0.1f);
  EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, {0.5f, 0.7f}), 0.6f);
}

}  // namespace
}  // namespace aurelo
