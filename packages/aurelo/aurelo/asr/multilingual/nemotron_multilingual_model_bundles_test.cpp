/*
 * Checks how the multilingual recogniser's loaders pick compute units, back prediction outputs and
 * find a model's bundle on disk. Tests that write files, set environment variables or read the log
 * run on a fixture that pairs a temporary home with a sink capturing log messages. A logged line,
 * or the lack of one, then shows which branch the helper took. Where a model is needed, the
 * builder writes bundles into a variant folder and they are loaded from there.
 */
#include "aurelo/asr/multilingual/nemotron_multilingual_model_bundles.h"

#include <gtest/gtest.h>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/multilingual/streaming_nemotron_multilingual_asr_manager.h"
#include "log/log_sink.h"
#include "support/streaming_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Bundles = NemotronMultilingualModelBundles;
using coreml::MLComputeUnits;

class MultilingualBundlesTest : public support::TempHomeTest {
 protected:
  // Copies out the messages captured since the fixture was built. The sink is not emptied between
  // steps, so a caller that wants one call's lines compares sizes before and after it.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& entry : sink->entries()) out.push_back(entry.message);
    return out;
  }
  const AppLogger logger{"NemotronMultilingualStreaming"};
  // Must stay above `scopedSink`, which is initialised from it: members are built in declaration
  // order.
  std::shared_ptr<oslog::CaptureSink> sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scopedSink{sink};
};

// Asks both the helper and a manager built without arguments, so the two defaults cannot drift
// apart unnoticed.
TEST(MultilingualBundles, ARecogniserGivenNoConfigurationRunsOnCpuAndNeuralEngine) {
  const coreml::MLModelConfiguration configuration = Bundles::defaultConfiguration();
  EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
  EXPECT_FALSE(configuration.functionName.has_value());
  const StreamingNemotronMultilingualAsrManager manager;
  EXPECT_EQ(manager.mlConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST_F(MultilingualBundlesTest, ComputeUnitsComeFromTheVariableWhenItNamesSome) {
  // The low-precision flag is set here because a configuration made for a named unit has it off.
  // It therefore tells the base from a new configuration even in the cpu_and_ne row, where the
  // compute units are equal.
  const coreml::MLModelConfiguration base{.computeUnits = MLComputeUnits::cpuAndNeuralEngine,
                                          .allowLowPrecisionAccumulationOnGPU = true};
  const struct {
    std::optional<std::string> value;
    std::optional<MLComputeUnits> units;  // absent: the base itself
    std::string line;
  } rows[] = {
      {std::nullopt, std::nullopt, ""},
      {"cpu", MLComputeUnits::cpuOnly, "AURELO_ENCODER_CU=CPU \u2192 MLComputeUnits.0"},
      {"CPU_ONLY", MLComputeUnits::cpuOnly, "AURELO_ENCODER_CU=CPU_ONLY \u2192 MLComputeUnits.0"},
      {"cpu_and_gpu", MLComputeUnits::cpuAndGPU, "AURELO_ENCODER_CU=CPU_AND_GPU \u2192 MLComputeUnits.1"},
      {"All", MLComputeUnits::all, "AURELO_ENCODER_CU=ALL \u2192 MLComputeUnits.2"},
      {"cpu_and_ne", MLComputeUnits::cpuAndNeuralEngine, "AURELO_ENCODER_CU=CPU_AND_NE \u2192 MLComputeUnits.3"},
      {"gpu", std::nullopt, "Unknown value for AURELO_ENCODER_CU: GPU; ignoring"},
      {"", std::nullopt, "Unknown value for AURELO_ENCODER_CU: ; ignoring"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("unset"));
    tempHome.setEnv("AURELO_ENCODER_CU", row.value);
    // The rows share one sink, so each is judged by the lines it adds, not by the total.
    const size_t before = lines().size();
    const auto configuration = Bundles::computeUnitOverride("AURELO_ENCODER_CU", base, logger);
    if (row.units) {
      EXPECT_EQ(configuration.computeUnits, *row.units);
      EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU);  // nothing else of the base
    } else {
      EXPECT_EQ(configuration.computeUnits, base.computeUnits);
      EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    const auto all = lines();
    if (row.line.empty()) {
      EXPECT_EQ(all.size(), before);
    } else {
      // Fatal on a mismatch, since `back()` on an empty list would be undefined.
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_EQ(all.back(), row.line);
    }
  }
}

TEST_F(MultilingualBundlesTest, OptionsBackEveryOutputButThoseFedBack) {
  support::MultilingualModelOptions options;
  options.models = {"decoder", "joint"};
  const fs::path folder = tempHome.root() / "variant";
  support::StreamingModelBuilder::writeMultilingual(folder, options);
  const auto decoder = coreml::MLModel::load(folder / "decoder.mlmodelc");
  const auto decoderOptions = Bundles::makePredictionOptions(decoder);
  ASSERT_TRUE(decoderOptions);
  // Fatal as well: the shape check below reads the one backing this count promises.
  ASSERT_EQ(decoderOptions->outputBackings.size(), 1u);  // not h_out, c_out
  EXPECT_EQ(decoderOptions->outputBackings.at("decoder_out")->shape(), (std::vector<int64_t>{1, 640, 1}));
  // Each call has arrays of its own.
  EXPECT_NE(Bundles::makePredictionOptions(decoder)->outputBackings.at("decoder_out"),
            decoderOptions->outputBackings.at("decoder_out"));
  // The encoder bundle is there although `options.models` names just the decoder and joint.
  const auto encoderOptions = Bundles::makePredictionOptions(coreml::MLModel::load(folder / "encoder.mlmodelc"));
  ASSERT_TRUE(encoderOptions);
  EXPECT_EQ(encoderOptions->outputBackings.size(), 2u);  // encoded, encoder_proj; no cache outputs
  EXPECT_FALSE(Bundles::makePredictionOptions(nullptr));
  EXPECT_EQ(Bundles::loopbackOutputNames(), (std::set<std::string>{"h_out", "c_out", "cache_channel_out",
                                                                      "cache_time_out", "cache_len_out", "mel_cache_out"}));
}

TEST_F(MultilingualBundlesTest, TheCompiledBundleIsFoundAndAMissingModelNamed) {
  const fs::path folder = tempHome.root() / "variant";
  support::StreamingModelBuilder::writeMultilingual(folder, {});
  // An empty directory will do for the package: with the compiled bundle beside it, the lookup has
  // to return before trying to compile.
  fs::create_directories(folder / "encoder.mlpackage");
  EXPECT_EQ(Bundles::locateModelBundle(folder, "encoder.mlmodelc", "encoder.mlpackage", logger),
            folder / "encoder.mlmodelc");
  EXPECT_TRUE(lines().empty());  // nothing compiled
  try {
    // Neither form of this model was written, so the error has to name both candidates and the
    // folder.
    Bundles::locateModelBundle(folder, "joint_noencproj_batched.mlmodelc", "joint_noencproj_batched.mlpackage", logger);
    FAIL() << "located";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.description(), "ASR processing failed: Could not find joint_noencproj_batched.mlmodelc or "
                                   "joint_noencproj_batched.mlpackage in " + folder.string());
  }
}

}  // namespace
}  // namespace aurelo
