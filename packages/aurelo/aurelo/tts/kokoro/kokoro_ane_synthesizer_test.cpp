/*
 * Drives the whole stage chain with small models from KokoroModelBuilder, whose audio can be
 * computed from the ids, the style row and the speed. The fixture writes a model folder, loads a
 * store on it and works out the expected frame counts separately. The tests then cover the audio
 * itself, the rounding and its cap, failures that must come before a prediction, and the input
 * types and cancellation around the vocoder. That last part replaces the vocoder with a recording
 * model.
 */
#include "aurelo/tts/kokoro/kokoro_ane_synthesizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>

#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/kokoro/kokoro_test_util.h"
#include "coreml/ml_model.h"
#include "dispatch/cancellation_error.h"
#include "support/kokoro_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using testing::kokoroError;

namespace fs = std::filesystem;
using support::KokoroModelBuilder;

class KokoroChainTest : public support::TempHomeTest {
 protected:
  fs::path models() const { return tempHome.root() / "models"; }
  // Must match the place where an English store looks below the directory it is given, since
  // store() writes the models here and passes models() as that directory.
  fs::path folder() const { return models() / "kokoro-82m-coreml" / "ANE"; }

  // Writes the models for `options`, then builds and loads a new store on them. It replaces the
  // previous store, so a reference from an earlier call dangles after the next one.
  KokoroAneModelStore& store(const support::KokoroModelOptions& options = {}) {
    KokoroModelBuilder::write(folder(), options);
    support::writeText(folder() / "af_heart.bin", KokoroModelBuilder::voicePack());
    store_ = std::make_unique<KokoroAneModelStore>(models(), KokoroAneComputeUnits::cpuOnly(),
                                                   KokoroAneVariant::english);
    store_->loadIfNeeded();
    return *store_;
  }

  // The frame counts the stand-in's durations give for `ids` at `speed`.
  static std::vector<int> expectedFrames(const std::vector<int32_t>& ids, const support::KokoroModelOptions& o,
                                         float speed) {
    std::vector<int> frames;
    // The speed divides the duration before rounding, and the floor comes last. With a factor of
    // 1, an offset of 0 and speed 2, id 5 gives 2.5 and so 3 frames.
    for (int32_t id : ids)
      frames.push_back(std::max(1, int(std::round((float(id) * o.durationPerId + o.durationOffset) / speed))));
    return frames;
  }

  std::unique_ptr<KokoroAneModelStore> store_;
};

// Fills each half with a single value derived from `r`, so the row that was used can be recognised
// in the audio.
KokoroAneVoicePack::Style row(int r) {
  return {std::vector<float>(128, KokoroModelBuilder::styleOf(r)),
          std::vector<float>(128, KokoroModelBuilder::timbreOf(r))};
}

TEST_F(KokoroChainTest, AudioFollowsThePredictedDurationsFrameByFrame) {
  const support::KokoroModelOptions options;
  auto& s = store(options);
  // The zeros at both ends are boundary ids. They count as tokens, hence the 5 expected below, and
  // they get frames of their own.
  const std::vector<int32_t> ids = {0, 5, 12, 3, 0};
  for (float speed : {1.0f, 2.0f}) {
    SCOPED_TRACE(speed);
    const auto style = row(4);
    const auto result = KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, s);
    const auto frames = expectedFrames(ids, options, speed);
    int total = 0;
    for (int f : frames) total += f;
    EXPECT_EQ(result.acousticFrames, total);
    EXPECT_EQ(result.encoderTokens, 5);
    EXPECT_EQ(result.sampleRate, 24000);
    ASSERT_EQ(result.samples.size(), size_t(total) * KokoroModelBuilder::kSamplesPerFrame);
    // `k` moves through the samples one frame at a time, over as many frames as the token was
    // given. A token with too many or too few frames would shift the values after it.
    size_t k = 0;
    for (size_t token = 0; token < ids.size(); ++token)
      for (int f = 0; f < frames[token]; ++f, k += KokoroModelBuilder::kSamplesPerFrame) {
        // The expected value depends on both the token's id and style row 4, so a match shows that
        // both came through the chain.
        EXPECT_EQ(result.samples[k], KokoroModelBuilder::frameValue(ids[token], 4)) << "token " << token;
        // The last sample of the frame equals the first, so the value holds up to the frame's
        // edge.
        EXPECT_EQ(result.samples[k + KokoroModelBuilder::kSamplesPerFrame - 1], result.samples[k]);
      }
    EXPECT_GT(result.timings.totalMs(), 0);
    EXPECT_DOUBLE_EQ(result.durationSeconds(), double(result.samples.size()) / 24000);
  }
}

TEST(KokoroAneSynthesizer, FrameCountsRoundHalfAwayWithAFloorOfOne) {
  // The floor acts on 0.4, which rounds to 0, and on -3. The halves 0.5, 1.5 and 2.5 go up to 1, 2
  // and 3, where rounding to even would give 0, 2 and 2.
  EXPECT_EQ(KokoroAneSynthesizer::frameCounts({0.4f, 1.5f, 2.5f, -3.0f, 7.49f, 0.5f}),
            (std::vector<int32_t>{1, 2, 3, 1, 7, 1}));
  // 3e9 lies above the 32-bit limit of 2147483647. -3e9 must throw as well rather than be raised
  // to 1 as -3 is, because the range is tested before the floor.
  for (float bad : {NAN, INFINITY, 3e9f, -3e9f}) {
    SCOPED_TRACE(bad);
    const auto e = kokoroError([&] { KokoroAneSynthesizer::frameCounts({1.0f, bad}); });
    EXPECT_EQ(e.kind(), KokoroAneError::Kind::predictionFailed);
    EXPECT_EQ(e.text(), "postAlbert");
  }
}

TEST_F(KokoroChainTest, RoundedDurationsAndTheFrameCap) {
  support::KokoroModelOptions rounding;
  rounding.durationPerId = 0.01f;
  rounding.durationOffset = -10;  // id 1040 gives 0.4, 1150 gives 1.5, ...
  const auto style = row(0);
  // Each 0 gives -10 and 700 gives -3, so the floor makes them 1 frame each. 1250 gives 2.5 and so
  // 3 frames, and 1749 gives 7.49 and so 7.
  auto result = KokoroAneSynthesizer::synthesize({0, 1040, 1150, 1250, 700, 1749, 0}, style.styleS,
                                                 style.styleTimbre, 1.0f, store(rounding));
  EXPECT_EQ(result.acousticFrames, 16);  // 1 + 1 + 2 + 3 + 1 + 7 + 1

  // Here an id is its own frame count, apart from 0, which the floor raises to 1.
  support::KokoroModelOptions identity;
  identity.durationPerId = 1;
  identity.durationOffset = 0;
  auto& s = store(identity);
  // 1 + 999 + 999 + 1 is exactly the cap and must pass; the next run adds a single frame and must
  // fail.
  EXPECT_EQ(KokoroAneSynthesizer::synthesize({0, 999, 999, 0}, style.styleS, style.styleTimbre, 1.0f, s).acousticFrames,
            2000);
  const auto e = kokoroError(
      [&] { KokoroAneSynthesizer::synthesize({0, 1000, 999, 0}, style.styleS, style.styleTimbre, 1.0f, s); });
  EXPECT_EQ(e.kind(), KokoroAneError::Kind::acousticFramesExceedCap);
  EXPECT_EQ(e.count(), 2001);
  EXPECT_EQ(e.cap(), 2000);
}

TEST_F(KokoroChainTest, DurationsThatAreNoFrameCountFailAtPostAlbert) {
  const auto style = row(0);
  // NaN makes each duration not finite, while 5e9 is finite but does not fit 32 bits; the two
  // reach the same error by different tests.
  for (float offset : {NAN, 5e9f}) {
    SCOPED_TRACE(offset);
    support::KokoroModelOptions options;
    options.durationOffset = offset;
    auto& s = store(options);
    const auto e = kokoroError([&] { KokoroAneSynthesizer::synthesize({0, 3, 0}, style.styleS, style.styleTimbre, 1, s); });
    EXPECT_EQ(e.kind(), KokoroAneError::Kind::predictionFailed);
    EXPECT_EQ(e.text(), "postAlbert");
  }
}

TEST_F(KokoroChainTest, StyleHalvesAndUnloadedModelsFailBeforeAnyPrediction) {
  // loadIfNeeded() is not called on this store, so getting a style error from it proves that the
  // widths are checked before a model is requested.
  KokoroAneModelStore unloaded(models(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
  const std::vector<float> good(128, 0), shortRow(127, 0), longRow(129, 0);
  EXPECT_EQ(kokoroError([&] { KokoroAneSynthesizer::synthesize({0, 0}, shortRow, good, 1, unloaded); }).description(),
            "KokoroAne voice pack is invalid: style_s must be length 128, got 127");
  EXPECT_EQ(kokoroError([&] { KokoroAneSynthesizer::synthesize({0, 0}, good, longRow, 1, unloaded); }).description(),
            "KokoroAne voice pack is invalid: style_timbre must be length 128, got 129");
  // With both halves valid, the run gets as far as the first stage, and so the error names the
  // albert bundle.
  EXPECT_EQ(kokoroError([&] { KokoroAneSynthesizer::synthesize({0, 0}, good, good, 1, unloaded); }).description(),
            "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first.");
}

// A vocoder that records the types it is given, may cancel the run while it
// predicts, and gives no output.
class RecordingVocoder : public coreml::MLModelImplementation {
 public:
  // `cancel` may be null, in which case the model just records. It is not owned and must outlive
  // the model's predictions.
  explicit RecordingVocoder(std::stop_source* cancel) : cancel_(cancel) {}
  const coreml::MLModelDescription& description() const override { return description_; }
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& input,
                                                     const coreml::MLPredictionOptions&) const override {
    for (const auto& name : input.featureNames())
      types[name] = input.featureValue(name)->multiArrayValue()->dataType();
    // The stop arrives while the prediction is running, so the chain can notice it only at its
    // check after the vocoder.
    if (cancel_) cancel_->request_stop();
    // Without an "x_pre" entry, reading the output fails, which ends the run before the tail
    // stage.
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{});
  }
  // Mutable because predict() is const; the test reads it after the run.
  mutable std::map<std::string, coreml::MLMultiArrayDataType> types;

 private:
  std::stop_source* cancel_;
  coreml::MLModelDescription description_;
};

TEST_F(KokoroChainTest, VocoderInputsAreHalfPrecisionAndCancellationStopsBeforeItsOutput) {
  const fs::path vocoder = folder() / "KokoroVocoder.mlmodelc";
  std::stop_source cancel;
  // The null pass must come first: once the second pass has requested a stop, `cancel` stays
  // stopped.
  for (std::stop_source* source : {static_cast<std::stop_source*>(nullptr), &cancel}) {
    auto recording = std::make_shared<RecordingVocoder>(source);
    // Registered before store() loads the models, so that loading the vocoder's path gives the
    // recording model instead of the bundle on disk.
    coreml::MLModelLoader::shared().registerModel(vocoder, [recording](const auto&) { return recording; });
    auto& s = store();
    // Removed once the store has loaded, so that the registration does not carry over to later
    // loads; the loaded store goes on using the recording model.
    coreml::MLModelLoader::shared().unregisterModel(vocoder);
    const auto style = row(0);
    if (!source) {
      const auto e = kokoroError([&] { KokoroAneSynthesizer::synthesize({0, 3, 0}, style.styleS, style.styleTimbre, 1, s); });
      EXPECT_EQ(e.description(),
                "KokoroAne stage 'vocoder' returned unexpected shape (expected MLMultiArray for 'x_pre', got nil).");
      using T = coreml::MLMultiArrayDataType;
      const std::map<std::string, T> expected = {{"F0_curve", T::float16},   {"N_pred", T::float16},
                                                 {"asr", T::float16},        {"style_timbre", T::float16},
                                                 {"x_source_0", T::float16}, {"x_source_1", T::float16}};
      // The maps are compared whole, so an extra or a missing vocoder input fails the test just as
      // a wrong type does.
      EXPECT_EQ(recording->types, expected);
    } else {
      // The output is missing in this pass too, yet the cancellation is what surfaces, because the
      // check comes before "x_pre" is read.
      EXPECT_THROW(KokoroAneSynthesizer::synthesize({0, 3, 0}, style.styleS, style.styleTimbre, 1, s,
                                                    cancel.get_token()),
                   dispatch::CancellationError);
    }
  }
  // This token is stopped before the call, so the run ends at the check at the start of
  // synthesize(), ahead of the first stage.
  EXPECT_THROW(KokoroAneSynthesizer::synthesize({0, 3, 0}, row(0).styleS, row(0).styleTimbre, 1, *store_,
                                                cancel.get_token()),
               dispatch::CancellationError);
}

}  // namespace
}  // namespace aurelo
