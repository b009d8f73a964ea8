/*
 * Runs the whole synthesis chain on small models that the builder writes into a temporary home, so
 * the expected audio can be worked out by hand. The fixture holds a store and a synthesizer bound
 * to it; a test calls load to write the models and load the store, then run to synthesize. The
 * checks cover audio length and content across token widths, the effect of seed and alpha, and the
 * text of the errors for inputs or model outputs that do not fit.
 */
#include "aurelo/tts/styletts2/style_tts2_synthesizer.h"

#include <gtest/gtest.h>

#include "aurelo/tts/styletts2/style_tts2_error.h"
#include "aurelo/tts/styletts2/style_tts2_noise_source.h"
#include "support/styletts2_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::StyleTTS2ModelBuilder;
using Builder = StyleTTS2ModelBuilder;

constexpr int kMelFrames = 12;
constexpr float kMelValue = 0.5f;

std::vector<int32_t> tokens(int n) {
  std::vector<int32_t> ids;
  // Ids cycle through 1 to 170 and never give the pad id 0: the 170th token is 170 and the 171st
  // is 1 again.
  for (int i = 0; i < n; ++i) ids.push_back(1 + i % 170);
  return ids;
}

class StyleTTS2SynthesizerTest : public support::TempHomeTest {
 protected:
  void load(const support::StyleTTS2ModelOptions& options = {}) {
    Builder::write(root() / "styletts2", options);
    store.loadIfNeeded();
  }
  fs::path root() const { return tempHome.root() / "models"; }

  std::vector<float> run(int n, float alpha = 0.3f, uint64_t seed = 7) {
    return synthesizer.synthesize(tokens(n), mel, kMelFrames, alpha, 0.7f, seed);
  }

  // Declaration order matters: the synthesizer keeps a reference to the store, so the store is
  // built before it and destroyed after it. The store gets its path at construction, but the
  // models are written only in load.
  StyleTTS2ModelStore store{root(), coreml::MLComputeUnits::cpuOnly};
  StyleTTS2Synthesizer synthesizer{store};
  std::vector<float> mel = std::vector<float>(80 * kMelFrames, kMelValue);
};

// Every token lasts two frames; a frame's samples carry the id of the token
// one frame earlier (the shift) plus the acoustic style's first value.
TEST_F(StyleTTS2SynthesizerTest, EveryBucketGivesItsTokensFramesOfAudio) {
  load();
  // The lengths fall on both sides of the bucket edges: 64 fills its bucket and 65 needs the next,
  // likewise 128 and 129.
  for (int n : {1, 12, 57, 58, 64, 65, 128, 129, 256}) {
    SCOPED_TRACE(n);
    const auto audio = run(n);
    // The 50 is the tail the synthesizer trims. With two frames per token, 12 tokens give 24
    // frames of samples less 50.
    ASSERT_EQ(audio.size(), size_t(n * Builder::kFramesPerToken * Builder::kSamplesPerFrame - 50));
    // Repeats run's defaults, alpha 0.3 and seed 7, and must change with them. Only the first
    // Gaussian of the sequence matters for the style's first value.
    const float styleFirst = kMelValue + 0.3f * StyleTTS2NoiseSource(7).nextGaussian();
    const auto ids = tokens(n);
    for (size_t k = 0; k < audio.size(); k += 97) {
      // The shift leaves frame 0 without a predecessor, so it keeps its own value. Frames 0 and 1
      // both map to frame 0, and frame 3 maps to frame 2, the second token.
      const int frame = std::max(int(k) / Builder::kSamplesPerFrame - 1, 0);
      ASSERT_NEAR(audio[k], float(ids[size_t(frame / Builder::kFramesPerToken)]) + styleFirst, 1e-3) << k;
    }
  }
  // A CPU-only store keeps its bucket models on the CPU too.
  for (int n : {58, 200})
    EXPECT_EQ(store.samplerModel(n)->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
}

TEST_F(StyleTTS2SynthesizerTest, SeedsAndStyleWeights) {
  load();
  EXPECT_EQ(run(5, 0.3f, 11), run(5, 0.3f, 11));
  EXPECT_NE(run(5, 0.3f, 11), run(5, 0.3f, 12));
  EXPECT_EQ(run(5, 0.3f, 0), run(5, 0.3f, StyleTTS2NoiseSource::fallbackSeed));
  // With alpha 0 the decoder hears the reference style alone.
  const auto referenceOnly = run(3, 0.0f, 11);
  // The first token's id is 1 and the reference style equals the mel value, so the sample is 1.5.
  EXPECT_NEAR(referenceOnly[0], 1 + kMelValue, 1e-6);
  // With no weight on the sampled style the noise cannot reach the decoder, so another seed gives
  // identical audio.
  EXPECT_EQ(referenceOnly, run(3, 0.0f, 99));
}

TEST_F(StyleTTS2SynthesizerTest, ShapeAndCountErrors) {
  EXPECT_THROW(
      {
        try {
          // Nothing has been loaded yet, so the first model lookup throws. The handler checks the
          // kind and rethrows, which lets EXPECT_THROW see the exception as well.
          run(3);
        } catch (const StyleTTS2Error& e) {
          EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::notInitialized);
          throw;
        }
      },
      StyleTTS2Error);

  // One set of models serves all three rows: 257 and 0 tokens fail before any model runs, and only
  // 60 tokens reach the shortened output of the 64 bucket.
  load({.shortBucket64DEn = true});
  const struct {
    int tokens;
    std::string description;
  } rows[] = {
      {257, "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256)."},
      {60, "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 64], got [1, 4, 60]"},
      {0, "StyleTTS2 tokens tensor shape mismatch: expected at least 1 token, got 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tokens);
    try {
      run(row.tokens);
      ADD_FAILURE() << "no error";
    } catch (const StyleTTS2Error& e) {
      EXPECT_EQ(e.description(), row.description);
    }
  }

  // A d_en without a batch item holds no values to crop.
  const fs::path other = tempHome.root() / "empty-batch";
  // The last dimension is right here, 64 for 60 tokens, so the batch dimension alone must trigger
  // the error.
  Builder::write(other / "styletts2", {.emptyBatch64DEn = true});
  StyleTTS2ModelStore emptyBatch{other, coreml::MLComputeUnits::cpuOnly};
  emptyBatch.loadIfNeeded();
  try {
    StyleTTS2Synthesizer(emptyBatch).synthesize(tokens(60), mel, kMelFrames, 0.3f, 0.7f, 7);
    ADD_FAILURE() << "no error";
  } catch (const StyleTTS2Error& e) {
    EXPECT_EQ(e.description(), "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 64], got [0, 4, 64]");
  }
}

TEST_F(StyleTTS2SynthesizerTest, AMelOfTheWrongSizeIsRejected) {
  load();
  try {
    // Claims 3 frames, which calls for 80 × 3 = 240 values, but supplies 40 × 3 = 120.
    synthesizer.synthesize(tokens(2), std::vector<float>(40 * 3, 0), 3, 0.3f, 0.7f, 1);
    ADD_FAILURE() << "no error";
  } catch (const StyleTTS2Error& e) {
    EXPECT_EQ(e.description(), "StyleTTS2 multi_array tensor shape mismatch: expected 240 values, got 120");
  }
}

}  // namespace
}  // namespace aurelo
