// Stateful and multi-function programs: a state made by one function's
// model advances across predictions, is shared with another function of the
// same program, and is read and written in place by the caller.
#include "coreml/ml_state.h"

#include "coreml/half.h"
#include "coreml/ml_error.h"
#include "coreml/ml_model.h"
#include "coreml/ml_test_helpers.h"
#include "support/temp_home.h"

namespace coreml {
namespace {

using namespace coreml::testing;
namespace fs = std::filesystem;

// `decode` writes x into column `pos` of the cache and returns each row's
// sum; `peek` returns the cache.
const char* kCacheProgram = R"(program(1.3)
{
    func decode<ios18>(state<tensor<fp16, [1, 8, 16]>> cache, tensor<int32, [1]> pos, tensor<fp16, [1, 8, 1]> x) {
            tensor<fp16, [1, 8, 16]> cur = read_state(input = cache)[name = string("read_0")];
            tensor<int32, [2]> lead = const()[name = string("lead"), val = tensor<int32, [2]>([0, 0])];
            int32 ax0 = const()[name = string("ax0"), val = int32(0)];
            bool no = const()[name = string("no"), val = bool(false)];
            tensor<int32, [3]> begin = concat(axis = ax0, interleave = no, values = (lead, pos))[name = string("begin")];
            tensor<int32, [3]> extent = const()[name = string("extent"), val = tensor<int32, [3]>([1, 8, 1])];
            tensor<int32, [3]> end = add(x = begin, y = extent)[name = string("end")];
            tensor<fp16, [1, 8, 16]> upd = slice_update(begin = begin, end = end, update = x, x = cur)[name = string("upd")];
            write_state(data = upd, input = cache)[name = string("write_0")];
            tensor<int32, [1]> last = const()[name = string("last"), val = tensor<int32, [1]>([2])];
            bool drop = const()[name = string("drop"), val = bool(false)];
            tensor<fp16, [1, 8]> summary = reduce_sum(axes = last, keep_dims = drop, x = upd)[name = string("sum_0")];
        } -> (summary);
    func peek<ios18>(state<tensor<fp16, [1, 8, 16]>> cache) {
            tensor<fp16, [1, 8, 16]> snapshot = read_state(input = cache)[name = string("read_1")];
        } -> (snapshot);
}
)";

// Gives each test the cache program in a model folder under its temporary home. The metadata names
// decode as the default function, so loading with no function name and loading "decode" reach the
// same code.
class MLStateTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    // gtest calls only this override, so the base fixture's own set-up has to be run from here,
    // before tempHome is used below.
    support::TempHomeTest::SetUp();
    folder = tempHome.root() / "Cache.mlmodelc";
    support::MLModelWriter().write(folder, kCacheProgram, R"([{"defaultFunctionName": "decode"}])");
  }

  // With nullopt the choice of function is left to the model's metadata. Every call loads the same
  // folder again, so two functions come back as two separate models that have only a state passed
  // to both in common.
  std::shared_ptr<MLModel> load(std::optional<std::string> function) {
    MLModelConfiguration configuration;
    configuration.functionName = std::move(function);
    return MLModel::load(folder, configuration);
  }

  // Runs one decode step in which row k of x is base + k. The step replaces column pos of the
  // cache and sums each row after the update, so the new value is already in the result. With pos
  // 3 and base 1, column 3 becomes 1 to 8.
  static std::shared_ptr<MLFeatureProvider> decode(const MLModel& model, MLState& state, int pos, float base) {
    std::vector<float> x;
    for (int k = 0; k < 8; ++k) x.push_back(base + float(k));
    std::map<std::string, MLFeatureValue> features{
        {"pos", MLFeatureValue::featureValue(floats({1}, {float(pos)}, MLMultiArrayDataType::int32))},
        {"x", MLFeatureValue::featureValue(floats({1, 8, 1}, x, MLMultiArrayDataType::float16))}};
    return model.prediction(MLDictionaryFeatureProvider(features), state);
  }

  fs::path folder;
};

TEST_F(MLStateTest, DescriptionListsTheStateApartFromInputs) {
  auto model = load(std::nullopt);
  const auto& d = model->modelDescription();
  ASSERT_EQ(d.stateDescriptionsByName.count("cache"), 1u);
  const auto& cache = d.stateDescriptionsByName.at("cache");
  EXPECT_EQ(cache.type, MLFeatureType::state);
  EXPECT_EQ(cache.multiArrayConstraint->shape, (std::vector<int64_t>{1, 8, 16}));
  EXPECT_EQ(cache.multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
  // cache is the first parameter of decode, yet it must not show up here: a caller passes it as a
  // state, not as an input feature.
  EXPECT_EQ(d.inputNames, (std::vector<std::string>{"pos", "x"}));
  EXPECT_EQ(d.outputNames, (std::vector<std::string>{"summary"}));
}

TEST_F(MLStateTest, StateAdvancesAcrossPredictionsAndIsSharedBetweenFunctions) {
  auto decoder = load(std::nullopt);  // the metadata's default function
  auto peek = load("peek");
  // The state comes from the decode model but is also handed to peek below. Both functions declare
  // cache with the same name, type and shape.
  auto state = decoder->makeState();
  EXPECT_EQ(state->stateNames(), (std::vector<std::string>{"cache"}));

  std::vector<double> first, both;
  for (int k = 0; k < 8; ++k) {
    first.push_back(1 + k);
    // The second step writes column 5 and leaves column 3 alone, so a row's sum holds both values.
    // For k = 2 that is 3 + 102 = 105.
    both.push_back(1 + k + 100 + k);
  }
  expectNear(values(*output(*decode(*decoder, *state, 3, 1), "summary")), first);
  expectNear(values(*output(*decode(*decoder, *state, 5, 100), "summary")), both);

  // peek has no tensor inputs, so the provider is empty and whatever it returns can only have come
  // from the state.
  auto snapshot = output(*peek->prediction(MLDictionaryFeatureProvider({}), *state), "snapshot");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->dataType(), MLMultiArrayDataType::float16);
  // Row 2 got 1 + 2 = 3 in column 3 and 100 + 2 = 102 in column 5. Column 4 was never written and
  // still has its initial zero.
  EXPECT_EQ(snapshot->value({0, 2, 3}), 3);
  EXPECT_EQ(snapshot->value({0, 2, 5}), 102);
  EXPECT_EQ(snapshot->value({0, 2, 4}), 0);

  // A fresh state starts from zeros; the old one is untouched by it.
  auto fresh = decoder->makeState();
  // The sums equal those of the very first step only if the new state has arrays of its own. On
  // the old arrays row 0 would give 1 + 1 + 100 = 102 instead of 1.
  expectNear(values(*output(*decode(*decoder, *fresh, 0, 1), "summary")), first);
  state->withMultiArray("cache", [](MLMultiArray& a) { EXPECT_EQ(a.value({0, 7, 5}), 107); });
}

TEST_F(MLStateTest, CallerWritesReachTheNextPrediction) {
  auto decoder = load("decode");
  auto state = decoder->makeState();
  state->withMultiArray("cache", [](MLMultiArray& a) {
    EXPECT_EQ(a.dataType(), MLMultiArrayDataType::float16);
    // The array holds 16-bit floats, so the raw pointer is used as uint16_t and each value is
    // converted to its half bit pattern first. count() covers the whole cache, 1 * 8 * 16 = 128
    // elements.
    auto* p = static_cast<uint16_t*>(a.dataPointer());
    for (int64_t k = 0; k < a.count(); ++k) p[k] = floatToHalf(0.5f);
  });
  std::vector<double> expected;
  // Each row starts as sixteen halves of 0.5, and decode replaces the one in column 0. Fifteen
  // remain, which makes 7.5, plus the new 1 + k, so row 0 gives 8.5.
  for (int k = 0; k < 8; ++k) expected.push_back(15 * 0.5 + 1 + k);
  expectNear(values(*output(*decode(*decoder, *state, 0, 1), "summary")), expected);
}

TEST_F(MLStateTest, FaultsNameTheirCause) {
  auto decoder = load(std::nullopt);
  // Each case runs one faulty call, and expected is a fragment that the error's description has to
  // contain, so the rest of the wording may change freely. In the position case the columns run
  // from 0 to 15: pos 16 gives begin [0, 0, 16] and end [1, 8, 17], which lies past the last
  // dimension of 16.
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string expected;
  } cases[] = {
      {"prediction without a state",
       [&] {
         // Uses the overload that takes no state, with inputs that are otherwise well formed, so
         // that the lacking state is the one thing to complain about.
         decoder->prediction(MLDictionaryFeatureProvider(
             {{"pos", MLFeatureValue::featureValue(floats({1}, {0}, MLMultiArrayDataType::int32))},
              {"x", MLFeatureValue::featureValue(floats({1, 8, 1}, std::vector<float>(8, 1), MLMultiArrayDataType::float16))}}));
       },
       "needs a state"},
      {"unknown function", [&] { load("prefill"); }, "no function 'prefill'"},
      {"unknown state buffer", [&] { decoder->makeState()->withMultiArray("k_cache0", [](MLMultiArray&) {}); }, "no buffer 'k_cache0'"},
      {"a position past the cache", [&] { auto s = decoder->makeState(); decode(*decoder, *s, 16, 0); }, "update has shape"},
      {"a state used as a tensor",
       [&] {
         // The program hands the state straight to identity without a read_state. No prediction is
         // made in this case, so the error has to come from loading.
         fs::path bad = tempHome.root() / "Bad.mlmodelc";
         support::MLModelWriter().write(bad, "program(1.3)\n{\n    func main<ios18>(state<tensor<fp16, [2]>> s) {\n"
                                             "            tensor<fp16, [2]> y = identity(x = s);\n        } -> (y);\n}\n");
         MLModel::load(bad);
       },
       "only read_state and write_state take a state"},
      {"a state returned",
       [&] {
         // Here the body is empty and the state itself is named as the output, which must also be
         // refused at load time.
         fs::path bad = tempHome.root() / "Returned.mlmodelc";
         support::MLModelWriter().write(bad, "program(1.3)\n{\n    func main<ios18>(state<tensor<fp16, [2]>> s) {\n        } -> (s);\n}\n");
         MLModel::load(bad);
       },
       "cannot be returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A call that returns normally is recorded as a failure and the loop goes on to the next case.
    // An exception of another type isn't caught here and ends the whole test.
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const MLModelError& e) {
      EXPECT_NE(e.description().find(c.expected), std::string::npos) << e.description();
    }
  }
}

TEST_F(MLStateTest, StatefulAsyncPrediction) {
  auto decoder = load(std::nullopt);
  std::shared_ptr<MLState> state = decoder->makeState();
  std::map<std::string, MLFeatureValue> features{
      {"pos", MLFeatureValue::featureValue(floats({1}, {1}, MLMultiArrayDataType::int32))},
      {"x", MLFeatureValue::featureValue(floats({1, 8, 1}, std::vector<float>(8, 2), MLMultiArrayDataType::float16))}};
  // get() comes before the cache is read, so the check below sees the finished step. The step puts
  // 2 into column 1 of every row of a zeroed cache, so each sum is 2 as well.
  auto out = decoder->predictionAsync(std::make_shared<MLDictionaryFeatureProvider>(features), state).get();
  expectNear(values(*output(*out, "summary")), std::vector<double>(8, 2));
  state->withMultiArray("cache", [](MLMultiArray& a) { EXPECT_EQ(a.value({0, 0, 1}), 2); });
}

TEST_F(MLStateTest, EachFunctionTakesItsOwnSchema) {
  fs::path two = tempHome.root() / "Two.mlmodelc";
  // Both functions leave the second dimension open in the program, so the fixed sizes can only
  // come from the metadata. The top-level schema matches that of a, which means that using it for
  // b by mistake would show up as [1, 2] instead of [1, 4].
  support::MLModelWriter().write(two,
                                 "program(1.3)\n{\n"
                                 "    func a<ios18>(tensor<fp32, [1, ?]> x) {\n            tensor<fp32, [1, ?]> y = relu(x = x);\n        } -> (y);\n"
                                 "    func b<ios18>(tensor<fp32, [1, ?]> x) {\n            tensor<fp32, [1, ?]> y = relu(x = x);\n        } -> (y);\n}\n",
                                 R"([{"defaultFunctionName": "a",
                                      "inputSchema": [{"name": "x", "shape": "[1, 2]"}],
                                      "functions": [{"name": "a", "inputSchema": [{"name": "x", "shape": "[1, 2]"}]},
                                                    {"name": "b", "inputSchema": [{"name": "x", "shape": "[1, 4]"}]}]}])");
  MLModelConfiguration b;
  b.functionName = "b";
  // No function is named here, so the default, a, decides the shape.
  EXPECT_EQ(MLModel::load(two)->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint->shape,
            (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(MLModel::load(two, b)->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint->shape,
            (std::vector<int64_t>{1, 4}));
}

}  // namespace
}  // namespace coreml
