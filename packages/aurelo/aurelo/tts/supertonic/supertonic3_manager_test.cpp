#include "aurelo/tts/supertonic/supertonic3_manager.h"

#include <cmath>

#include <gtest/gtest.h>

#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/tts/supertonic/supertonic3_error.h"
#include "aurelo/tts/supertonic/supertonic3_text_chunker.h"
#include "aurelo/tts/supertonic/supertonic3_unicode_processor.h"
#include "coreml/half.h"
#include "support/supertonic3_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Kind = Supertonic3Error::Kind;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;
using support::Supertonic3ModelBuilder;

// Runs the call and returns the kind it throws. Exceptions of other types pass through and fail
// the test by themselves.
Kind kindOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Supertonic3Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no Supertonic3Error";
  // Only there to return something. No test in this file expects this kind, so the caller's
  // comparison fails too.
  return Kind::configLoadFailed;
}

// The stand-in chain's samples and duration for one chunk.
struct Expected {
  int samples;
  float duration;
};
// Repeats the chain's arithmetic: slots, capped at 128, times the seconds per slot, divided by the
// speed, then truncated to samples. Speed is raised to at least 0.05 and the duration to at least
// 0.05 s, so the shortest chunk has 2205 samples.
Expected expectedChunk(const std::string& chunk, const std::string& language, float speed, bool half = false) {
  const int slots = std::min(Supertonic3UnicodeProcessor::encodedLength(chunk, language), 128);
  float predicted = float(slots) * Supertonic3ModelBuilder::kSecondsPerSlot;
  // Rounding to half precision must come before the division by speed, where the fp16 duration
  // model loses the same digits; otherwise the counts could differ by some samples.
  if (half) predicted = coreml::roundToHalf(predicted);
  const float duration = std::max(predicted / std::max(speed, 0.05f), 0.05f);
  return {int(duration * 44100.0f), duration};
}

// The voice style sits beside the model folder, not in it, so a test can delete folder() and keep
// the voice.
class Supertonic3ManagerTest : public support::TempHomeTest {
 protected:
  Supertonic3ManagerTest() : hub(tempHome) {
    Supertonic3ModelBuilder::writeVoiceStyle(root() / "M1.json");
    style = Supertonic3VoiceStyle::load(root() / "M1.json");
  }

  fs::path root() const { return tempHome.root() / "models"; }
  fs::path folder() const { return root() / "supertonic-3"; }

  // The options must describe the same variant that option selects, or the manager looks for a
  // model that was not written. The source returns 0.25 for each draw, which makes the noise
  // computable.
  std::unique_ptr<Supertonic3Manager> ready(VE option, const support::Supertonic3ModelOptions& options) {
    Supertonic3ModelBuilder::write(folder(), options);
    auto manager = std::make_unique<Supertonic3Manager>(root(), MLComputeUnits::cpuOnly, option,
                                                        [] { return 0.25f; });
    manager->initialize();
    return manager;
  }

  testing::FakeHub hub;
  Supertonic3VoiceStyle style;
};

TEST_F(Supertonic3ManagerTest, SynthesisesChunksThroughTheChain) {
  const struct {
    const char* name;
    VE option;
    std::optional<std::string> variant;
    bool durationFp16;
  } variants[] = {{"buckets", VE::aneBucketed(Q::int4), "ane-int4", false},
                  {"dynamic", VE::dynamic(Q::int8), "dyn-int8", true},
                  {"fp16", VE::fp16Dynamic(), std::nullopt, false}};
  // The Japanese text has 12 × 13 + 1 = 157 characters against a limit of 57, so it must be split;
  // the Korean one has 57, exactly the limit.
  std::string japanese, korean;
  for (int i = 0; i < 12; ++i)
    japanese += "\u4eca\u65e5\u306f\u3068\u3066\u3082\u826f\u3044\u5929\u6c17\u3067\u3059\u306d";
  japanese += "\u3002";
  for (int i = 0; i < 57; ++i) korean += "\ud55c";
  const struct {
    std::string text, language;
    float speed;
  } texts[] = {{"Hello world.", "en", 1.05f},
               {"Guten Tag.\n\nWie geht es Ihnen heute, mein Freund? Es ist sch\u00f6n, Sie zu sehen.", "de", 1.0f},
               {japanese, "ja", 2.0f},
               {korean, "ko", 1.05f},
               {"\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440!", "ru", 0.0f}};
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.name);
    // Clears the previous variant's models, so each round can find only its own.
    fs::remove_all(folder());
    auto manager = ready(variant.option, {.veVariant = variant.variant, .durationFp16 = variant.durationFp16});
    for (const auto& row : texts) {
      SCOPED_TRACE(row.text);
      // The limits are spelled out instead of taken from the constants, so the expected split does
      // not follow a change there.
      const auto chunks = Supertonic3TextChunker::chunk(row.text, row.language == "ja" || row.language == "ko" ? 57 : 70,
                                                        row.language);
      int samples = 0;
      float duration = 0;
      for (size_t i = 0; i < chunks.size(); ++i) {
        const Expected one = expectedChunk(chunks[i], row.language, row.speed, variant.durationFp16);
        // 2205 is the 0.05 s pause at 44100 Hz, counted before each chunk but the first. Samples
        // are truncated per chunk and then added, as in the manager; truncating the total could
        // give another count.
        samples += one.samples + (i ? 2205 : 0);
        duration += one.duration + (i ? 0.05f : 0.0f);
      }
      const auto result = manager->synthesize(row.text, row.language, style, 3, row.speed, 0.05f);
      // ASSERT rather than EXPECT, as front() and back() below need a result that is not empty.
      ASSERT_EQ(int(result.samples.size()), samples);
      EXPECT_NEAR(result.duration, duration, 1e-5);
      // Every spoken sample is the step count the stand-in estimator leaves.
      EXPECT_EQ(result.samples.front(), 3.0f);
      EXPECT_EQ(result.samples.back(), 3.0f);
      if (chunks.size() > 1) {
        // Spoken samples are 3, so the zeros can only come from the gaps, and counting them checks
        // the pauses alone.
        EXPECT_EQ(std::count(result.samples.begin(), result.samples.end(), 0.0f), 2205 * long(chunks.size() - 1));
      }
    }
  }
}

TEST_F(Supertonic3ManagerTest, StepsSilenceAndNoise) {
  auto manager = ready(VE::aneBucketed(Q::int4), {.veVariant = "ane-int4"});
  const Expected one = expectedChunk("One.", "en", 1.0f);
  const Expected two = expectedChunk("Two.", "en", 1.0f);

  // No steps: the vocoder hears the noise itself (u1 = u2 = 1/4 everywhere).
  const float noise = std::cos(0.25f * 6.283185f) * std::sqrt(-2.0f * std::log(0.25f));
  const auto raw = manager->synthesize("One.", "en", style, 0, 1.0f, 0.0f);
  ASSERT_EQ(int(raw.samples.size()), one.samples);
  EXPECT_NEAR(raw.samples[0], noise, 1e-5);

  const auto joined = manager->synthesize("One.\n\nTwo.", "en", style, 1, 1.0f, 0.0f);
  EXPECT_EQ(int(joined.samples.size()), one.samples + two.samples);
  // The pause adds no samples but still takes half a second off the reported duration, so the two
  // no longer agree.
  const auto negative = manager->synthesize("One.\n\nTwo.", "en", style, 1, 1.0f, -0.5f);
  EXPECT_EQ(int(negative.samples.size()), one.samples + two.samples);
  EXPECT_NEAR(negative.duration, one.duration + two.duration - 0.5f, 1e-5);

  // 48,695.7734 s at 44.1 kHz is just below 2^31 samples in double precision,
  // but the single-precision product that becomes the count rounds up to 2^31.
  // Pauses longer than a minute are refused before anything is allocated.
  for (float silence : {NAN, INFINITY, 1e30f, 48695.7734f, 20000.0f, 60.01f}) {
    SCOPED_TRACE(silence);
    // "One." is a single chunk with no gap to fill, yet the silence is refused: it is checked
    // before any chunk is run. NaN is stopped by the sample count, the other values by the limit
    // on pauses.
    EXPECT_EQ(kindOf([&] { manager->synthesize("One.", "en", style, 1, 1.0f, silence); }), Kind::inferenceFailed);
  }
  try {
    manager->synthesize("One.\n\nTwo.", "en", style, 1, 1.0f, 20000.0f);
    ADD_FAILURE() << "accepted";
  } catch (const Supertonic3Error& error) {
    EXPECT_EQ(error.description(),
              "Supertonic3 silence inference failed: a silence of 20000.0 s is longer than the longest pause, 60.0 s");
  }
  // The limit itself is allowed. The tolerance is wider than above because floats near 60 lie a
  // few millionths apart.
  const auto longest = manager->synthesize("One.\n\nTwo.", "en", style, 1, 1.0f, 60.0f);
  EXPECT_NEAR(longest.duration, one.duration + two.duration + 60.0f, 1e-3);
  // A negative step count is an error, while 0 steps, used above, is valid.
  EXPECT_EQ(kindOf([&] { manager->synthesize("One.", "en", style, -1, 1.0f, 0.0f); }), Kind::inferenceFailed);
}

TEST_F(Supertonic3ManagerTest, Errors) {
  Supertonic3Manager idle(root(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
  EXPECT_FALSE(idle.isAvailable());
  // The language and style are fine here, so the missing initialize() is the only thing to report.
  EXPECT_EQ(kindOf([&] { idle.synthesize("Hi.", "en", style); }), Kind::notInitialized);
  // Nothing cached and nothing on the hub.
  EXPECT_EQ(kindOf([&] { idle.initialize(); }), Kind::downloadFailed);
  EXPECT_FALSE(idle.isAvailable());

  // The indexer is left out of the written models and then supplied with a string as its third
  // element. The models load, so the failure comes from the indexer, and the manager must still
  // report itself unavailable.
  Supertonic3ModelBuilder::write(folder(), {.omit = {"unicode_indexer.json"}});
  support::writeText(folder() / "unicode_indexer.json", "[1, 2, \"x\"]");
  EXPECT_EQ(kindOf([&] { idle.initialize(); }), Kind::unicodeIndexerLoadFailed);
  EXPECT_FALSE(idle.isAvailable());

  // Removes the bad indexer along with the rest before a complete set is written.
  fs::remove_all(folder());
  auto manager = ready(VE::fp16Dynamic(), {});
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_EQ(kindOf([&] { manager->synthesize(" \n\t\n ", "en", style); }), Kind::emptyText);
  // "EN" is refused although "en" works: codes are matched with their case.
  for (const char* code : {"zh", "EN"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(kindOf([&] { manager->synthesize("Hello.", code, style); }), Kind::unsupportedLanguage);
  }
  // Works on a copy, so the fixture's style stays whole for the calls below. One value fewer no
  // longer fills the declared shape.
  Supertonic3VoiceStyle shortStyle = style;
  shortStyle.ttlValues.pop_back();
  try {
    manager->synthesize("Hello.", "en", shortStyle);
    ADD_FAILURE();
  } catch (const Supertonic3Error& e) {
    EXPECT_EQ(e.kind(), Kind::invalidTensorShape);
    EXPECT_EQ(e.text(), "tensor");
  }
  // The manager must refuse work after cleanup() and work again after a second initialize(), which
  // finds the models still on disk. Two steps leave 2 in the samples, showing that the reloaded
  // chain really ran.
  manager->cleanup();
  EXPECT_EQ(kindOf([&] { manager->synthesize("Hello.", "en", style); }), Kind::notInitialized);
  manager->initialize();
  EXPECT_EQ(manager->synthesize("Hello.", "en", style, 2).samples.front(), 2.0f);
}

}  // namespace
}  // namespace aurelo
