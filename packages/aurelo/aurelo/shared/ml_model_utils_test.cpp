// Configuration, models directory, reset(to:), the zero-copy providers and
// chaining one model's output into the next model.
#include <gtest/gtest.h>

#include <cmath>

#include "aurelo/shared/ml_model_configuration_utils.h"
#include "aurelo/shared/zero_copy_feature_provider.h"
#include "coreml/ml_error.h"
#include "coreml/ml_model.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Shape = std::vector<int64_t>;
using ModelFolderTest = support::TempHomeTest;

TEST(MLModelConfigurationUtils, DefaultConfiguration) {
  auto c = MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(c.computeUnits, coreml::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
}

// Points XDG_DATA_HOME inside the temporary home, which makes the expected path predictable and
// keeps the user's own data folder out of the test.
TEST_F(ModelFolderTest, ModelsDirectoryUnderApplicationSupport) {
  auto base = tempHome.home() / ".local" / "share";
  tempHome.setEnv("XDG_DATA_HOME", base.string());
  EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), base / "Aurelo" / "Models");
  EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory("parakeet-tdt-0.6b-v3-coreml"),
            base / "Aurelo" / "Models" / "parakeet-tdt-0.6b-v3-coreml");
  // Both calls only compose a path, so not even the parent folder may exist afterwards.
  EXPECT_FALSE(std::filesystem::exists(base / "Aurelo"));
}

// The value 1.5 separates the three cases: float32 keeps it, int32 truncates it to 1, and float16
// still reads 0 because reset leaves that type alone.
TEST(Reset, FillsFloatAndIntArraysOnly) {
  auto f = std::make_shared<MLMultiArray>(Shape{2, 3}, MLMultiArrayDataType::float32);
  auto i = std::make_shared<MLMultiArray>(Shape{4}, MLMultiArrayDataType::int32);
  auto h = std::make_shared<MLMultiArray>(Shape{4}, MLMultiArrayDataType::float16);
  reset(*f, 1.5);
  reset(*i, 1.5);
  reset(*h, 1.5);
  for (int64_t k = 0; k < 6; ++k) EXPECT_EQ((*f)[k], 1.5);
  for (int64_t k = 0; k < 4; ++k) EXPECT_EQ((*i)[k], 1);
  for (int64_t k = 0; k < 4; ++k) EXPECT_EQ((*h)[k], 0);
}

// Follows one array through lookup, chaining and batching, and checks by a later write or by
// pointer that it is shared and not copied.
TEST(ZeroCopyProviders, LookupChainAndBatch) {
  auto a = std::make_shared<MLMultiArray>(Shape{2}, MLMultiArrayDataType::float32);
  ZeroCopyFeatureProvider provider({{"encoder", MLFeatureValue::featureValue(a)}});
  EXPECT_EQ(provider.featureNames(), std::set<std::string>{"encoder"});
  EXPECT_FALSE(provider.featureValue("nope").has_value());
  a->setValue(0, 4);  // held by reference
  EXPECT_EQ((*provider.featureValue("encoder")->multiArrayValue())[0], 4);

  // A feature the source lacks gives a null provider, not an exception, so callers have to test
  // the result before using it.
  EXPECT_EQ(ZeroCopyFeatureProvider::chain(provider, "missing", "x"), nullptr);
  auto chained = ZeroCopyFeatureProvider::chain(provider, "encoder", "encoder_step");
  ASSERT_TRUE(chained);
  // Chaining renames the feature: the new provider offers only the new name and does not carry the
  // old one along.
  EXPECT_EQ(chained->featureNames(), std::set<std::string>{"encoder_step"});
  EXPECT_EQ(chained->featureValue("encoder_step")->multiArrayValue().get(), a.get());

  auto b = std::make_shared<MLMultiArray>(Shape{1}, MLMultiArrayDataType::float32);
  // The extras also hold b under the output name. The pointer check below expects a, so the
  // chained feature wins over an extra of the same name, while "weights" is simply added.
  auto d = ZeroCopyDiarizerFeatureProvider::chain(provider, "encoder", "fbank_features",
                                                  {{"weights", MLFeatureValue::featureValue(b)},
                                                   {"fbank_features", MLFeatureValue::featureValue(b)}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->featureNames(), (std::set<std::string>{"fbank_features", "weights"}));
  EXPECT_EQ(d->featureValue("fbank_features")->multiArrayValue().get(), a.get());

  // Three waveforms meet two masks and the batch has two entries, so pairing ends with the shorter
  // list.
  std::vector<std::shared_ptr<MLMultiArray>> waves = {a, a, a}, masks = {b, b};
  auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
}

// Runs two real models in sequence. The input {-1, 1} becomes {0, 1} after relu and {1, e} after
// exp, so the final values show that both models ran, and in this order.
TEST_F(ModelFolderTest, ChainsOneModelIntoTheNext) {
  support::MLModelWriter writer;
  // Writes a program with a single operation on a two-element float tensor, then loads it from the
  // same folder. The feature names are parameters so that one model's output name can differ from
  // the next one's input name.
  auto make = [&](const std::string& name, const std::string& in, const std::string& out, const std::string& op) {
    writer.write(tempHome.root() / (name + ".mlmodelc"),
                 "program(1.0)\n{\n  func main<ios17>(tensor<fp32, [2]> " + in + ") {\n    tensor<fp32, [2]> " + out + " = " + op +
                     "(x = " + in + ");\n  } -> (" + out + ");\n}\n");
    return coreml::MLModel::load(tempHome.root() / (name + ".mlmodelc"),
                                 MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::all));
  };
  auto first = make("First", "audio", "features", "relu");
  auto second = make("Second", "features_in", "logits", "exp");
  auto x = std::make_shared<MLMultiArray>(Shape{2}, MLMultiArrayDataType::float32);
  x->setValue(0, -1);
  x->setValue(1, 1);
  auto out1 = compatPrediction(*first, ZeroCopyFeatureProvider({{"audio", MLFeatureValue::featureValue(x)}}));
  // The first model yields "features" but the second reads "features_in"; the link bridges the
  // names without running anything.
  auto link = ZeroCopyFeatureProvider::chain(*out1, "features", "features_in");
  ASSERT_TRUE(link);
  auto out2 = compatPrediction(*second, *link);
  auto y = out2->featureValue("logits")->multiArrayValue();
  EXPECT_EQ((*y)[0], 1);
  EXPECT_FLOAT_EQ(float((*y)[1]), std::exp(1.0f));
  // Without the link the second model's input name is absent, and the model's own error type has
  // to come through compatPrediction.
  EXPECT_THROW(compatPrediction(*second, *out1), coreml::MLModelError);
}

}  // namespace
}  // namespace aurelo
