/*
 * Checks the decoder against a generated model whose arithmetic is simple enough to predict sample
 * by sample. The fixture writes and loads that model and discovers its keys, and the test then
 * seeds the state from files, runs several frames and compares exact values. Separate cases cover
 * the conversion of tensors by element type and the messages for missing or short data.
 */
#include "aurelo/tts/pocket/pocket_tts_mimi_decoder.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_test_models.h"
#include "aurelo/tts/pocket/pocket_tts_test_pack.h"
#include "support/pocket_tts_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using M = PocketTtsMimiDecoder;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testing::processingText;

// Reads one element by its flat index, whatever the element type, as a float.
float element(const std::shared_ptr<MLMultiArray>& t, int64_t k) { return float((*t)[k]); }

class PocketTtsMimiDecoderTest : public support::TempHomeTest {
 protected:
  // The keys are taken from the loaded model, so these tests also depend on discovery succeeding
  // for it.
  void SetUp() override {
    const auto file = tempHome.root() / "mimi_decoder.mlmodelc";
    support::PocketTtsModelBuilder::writeMimiDecoder(file);
    mimi = coreml::MLModel::load(file);
    mimiKeys = PocketTtsMimiKeys::discover(*mimi);
  }

  std::shared_ptr<coreml::MLModel> mimi;
  PocketTtsMimiKeys mimiKeys;
};

TEST_F(PocketTtsMimiDecoderTest, StateCarriesAcrossFrames) {
  const fs::path languageRoot = tempHome.root() / "pack";
  const fs::path initFolder = languageRoot / "constants_bin" / "mimi_init_state";
  fs::create_directories(initFolder);
  // The init file is the raw bytes of a float, so a one-element state takes exactly these 4 bytes.
  float five = 5;
  support::writeText(initFolder / "attn0_offset.bin", std::string(reinterpret_cast<const char*>(&five), 4));
  // One float short: that state starts at zero.
  support::writeText(initFolder / "conv0_prev.bin", std::string(5 * 4, '\x01'));

  auto state = M::loadMimiInitialState(languageRoot, mimiKeys);
  // One tensor for each state input, including those with no init file.
  ASSERT_EQ(state.tensors.size(), 24u);
  EXPECT_EQ(element(state.tensors.at("attn0_offset"), 0), 5.0f);
  EXPECT_EQ(element(state.tensors.at("conv0_prev"), 0), 0.0f);

  // State k starts at init_k and grows by (k + 1) a frame; each audio sample
  // is sum(latent) + sum_k (k + 1) * sum(state k) + j / 1024.
  const auto& names = support::PocketTtsModelBuilder::mimiStateNames();
  const std::vector<float> latent(32, 0.125f);
  // Frame 0 depends on the initial state alone; frames 1 and 2 come out right only if the returned
  // state was fed back.
  for (int frame = 0; frame < 3; ++frame) {
    // The latent's share: 32 values of 0.125 add up to 4.
    double expected = 4;
    for (size_t k = 0; k < names.size(); ++k) {
      int64_t elements = 1;
      for (int64_t d : support::PocketTtsModelBuilder::mimiStateShape(names[k])) elements *= d;
      const double init = names[k] == "attn0_offset" ? 5 : 0;
      // For k = 1 with 10 elements starting at zero, frame 2 adds 2 * 10 * (0 + 2 * 2) = 80.
      expected += double(k + 1) * double(elements) * (init + double(frame) * double(k + 1));
    }
    const auto samples = M::runMimiDecoder(latent, state, *mimi, mimiKeys);
    ASSERT_EQ(samples.size(), 1920u);
    EXPECT_EQ(samples[0], float(expected)) << frame;
    // Sample 1024 lies 1024 / 1024 = 1 above sample 0, which shows that the samples keep their
    // order.
    EXPECT_EQ(samples[1024], float(expected + 1)) << frame;
  }
  // With one tensor gone the call must name it, so the check has to come before the prediction.
  state.tensors.erase("res1_conv0_prev");
  EXPECT_EQ(processingText([&] { M::runMimiDecoder(latent, state, *mimi, mimiKeys); }),
            "Mimi state missing tensor 'res1_conv0_prev'");
}

TEST(PocketTtsMimiDecoderReadTest, ConvertsByElementType) {
  auto half = testing::filled({3}, 0.5f, MLMultiArrayDataType::float16);
  EXPECT_EQ(M::readFloatArray(*half, 2), (std::vector<float>{0.5f, 0.5f}));
  auto whole = testing::filled({2, 2}, 0);
  for (int k = 0; k < 4; ++k) whole->setValue(k, float(k));
  // The view steps over every other element, so a read that ignored strides would return 1 and 2.
  const auto column = MLMultiArray::view(*whole, 1, {2}, {2});  // elements 1 and 3
  EXPECT_EQ(M::readFloatArray(column, 2), (std::vector<float>{1, 3}));
  EXPECT_EQ(processingText([&] { M::readFloatArray(*half, 4); }), "model output holds 3 values, expected 4");
}

}  // namespace
}  // namespace aurelo
