// Loading model folders and running predictions: folder and input errors,
// descriptions, fp16 and strided arrays, output backings, concurrency and
// in-process models. Op families are covered in mil_ops_test.cpp.
#include "coreml/ml_model.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "coreml/half.h"
#include "coreml/mil/packed_products.h"
#include "coreml/ml_error.h"
#include "coreml/ml_test_helpers.h"
#include "support/temp_home.h"

namespace coreml {
namespace {

using namespace coreml::testing;
namespace fs = std::filesystem;

// The tests write small model folders under a temporary home, load them through MLModel::load and
// check either the predicted values or the text of the MLModelError. Program text comes from
// program(inputs, body, outputs); run() then predicts from named arrays, output() picks one result
// and values() reads it as doubles. Several tests change state that the whole process shares: the
// MLModelLoader registry and logger, the address-space limit, and the product kernel and its
// allocator. Each of those puts the state back before it ends, so that the tests after it see the
// usual behaviour.
const std::string kRelu = program("tensor<fp32, [1, 3]> x",
                                  "            tensor<fp32, [1, 3]> y = relu(x = x)[name = tensor<string, []>(\"relu_0\")];\n", "y");

class MLModelTest : public support::TempHomeTest {
 protected:
  // Only builds the path; a test that wants the folder on disk has to write it. The stem becomes
  // the model's name, so folder("Relu") is reported as "model 'Relu'".
  fs::path folder(const std::string& name) { return tempHome.root() / (name + ".mlmodelc"); }
};

TEST_F(MLModelTest, RunsAMinimalProgram) {
  support::MLModelWriter().write(folder("Relu"), kRelu);
  auto model = MLModel::load(folder("Relu"), {});
  auto out = run(*model, {{"x", floats({1, 3}, {-1, 0, 2})}});
  EXPECT_EQ(output(*out, "y")->shape(), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(values(*output(*out, "y")), (std::vector<double>{0, 0, 2}));
}

// Each case builds its own folder, named after the case, with one thing wrong in it. The load must
// throw an MLModelError that contains both the model's name and the expected text.
TEST_F(MLModelTest, FolderFaultsFailNamingTheModelAndTheCause) {
  const std::string weights = "@model_path/weights/weight.bin";
  // A program adding a two-float weight, read at `offset` of `path`, to its input.
  const auto weightProgram = [](const std::string& path, int offset = 64) {
    return program("tensor<fp32, [2]> x",
                   "            tensor<fp32, [2]> w = const()[name = string(\"w\"), val = tensor<fp32, [2]>(BLOBFILE(path = "
                   "string(\"" + path + "\"), offset = uint64(" + std::to_string(offset) + ")))];\n"
                   "            tensor<fp32, [2]> y = add(x = x, y = w)[name = string(\"y\")];\n",
                   "y");
  };
  // That program with its weight file.
  const auto writeWeighted = [&](const fs::path& f, const std::string& path, int offset = 64) {
    // The two floats match the program's [2] tensor, so the weight file starts out complete and
    // the case's own change of offset, path or file kind is what fails.
    support::MLModelWriter writer;
    writer.addFloat32({1, 2});
    writer.write(f, weightProgram(path, offset));
  };
  struct Case {
    std::string name;
    // Receives the folder's path, not an existing folder: NoFolder leaves it absent, and NoProgram
    // creates it empty.
    std::function<void(const fs::path&)> make;
    // A part of the message, not the whole. For BadProgram, "model.mil:2:" carries the line
    // number, as its text breaks off after the first newline.
    std::string expected;
  } cases[] = {
      {"NoFolder", [](const fs::path&) {}, "no model folder"},
      {"NoProgram", [](const fs::path& f) { fs::create_directories(f); }, "no program (model.mil)"},
      {"BadProgram", [](const fs::path& f) { support::MLModelWriter().write(f, "program(1.0) {\n func main<ios17>("); },
       "model.mil:2:"},
      {"UnknownOp",
       [](const fs::path& f) {
         support::MLModelWriter().write(f, program("tensor<fp32, [2]> x", "            tensor<fp32, [2]> y = frobnicate(x = x)[name = string(\"frob_0\")];\n", "y"));
       },
       "unknown op 'frobnicate' (frob_0)"},
      {"DotDotWeightPath",
       [&](const fs::path& f) { support::MLModelWriter().write(f, weightProgram("@model_path/../weights/weight.bin")); },
       "leaves the model folder"},
      {"MissingWeightFile", [&](const fs::path& f) { support::MLModelWriter().write(f, weightProgram(weights)); },
       "weight file weights/weight.bin is missing"},
      {"WeightOffsetOutsideBlob", [&](const fs::path& f) { writeWeighted(f, weights, 4096); },
       "weight blob at offset 4096: record lies outside the file"},
      {"WeightSymlinkOutside",
       [&](const fs::path& f) {
         // The model is written whole before its weight file is moved up to the temporary home and
         // linked back. The path in the program still looks local, so only a check that follows
         // the link can refuse it.
         writeWeighted(f, weights);
         fs::rename(f / "weights" / "weight.bin", f.parent_path() / "outside.bin");
         fs::create_symlink(f.parent_path() / "outside.bin", f / "weights" / "weight.bin");
       },
       "weight file weights/weight.bin leaves the model folder"},
      // Refused unopened: a FIFO without a writer would hold the load for good.
      {"WeightFileIsAFifo",
       [&](const fs::path& f) {
         writeWeighted(f, weights);
         // mkfifo fails on a path that exists, so the regular file has to go first.
         fs::remove(f / "weights" / "weight.bin");
         ASSERT_EQ(::mkfifo((f / "weights" / "weight.bin").c_str(), 0600), 0);
       },
       "weights/weight.bin is not a regular file"},
      {"MetadataIsAFifo",
       [](const fs::path& f) {
         support::MLModelWriter().write(f, kRelu);
         // ASSERT_EQ returns from this lambda only. A failed mkfifo is recorded, and the loop
         // still goes on to load the folder.
         ASSERT_EQ(::mkfifo((f / "metadata.json").c_str(), 0600), 0);
       },
       "metadata.json is not a regular file"},
      {"NoAtPrefix", [&](const fs::path& f) { writeWeighted(f, "/etc/passwd"); }, "does not start with @model_path/"},
      {"MetadataNotAnArray", [](const fs::path& f) { support::MLModelWriter().write(f, kRelu, std::string("{}")); },
       "metadata.json is not an array"},
      {"UndefinedName",
       [](const fs::path& f) {
         // The op reads z, but the program defines only x and y.
         support::MLModelWriter().write(f, program("tensor<fp32, [2]> x", "            tensor<fp32, [2]> y = relu(x = z)[name = string(\"y\")];\n", "y"));
       },
       "undefined value 'z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(folder(c.name));
    try {
      // ADD_FAILURE records the failure without throwing, so the remaining cases still run when a
      // faulty folder loads.
      MLModel::load(folder(c.name), {});
      ADD_FAILURE() << "loaded";
    } catch (const MLModelError& e) {
      EXPECT_NE(e.description().find("model '" + c.name + "'"), std::string::npos) << e.description();
      EXPECT_NE(e.description().find(c.expected), std::string::npos) << e.description();
    }
  }
}

TEST_F(MLModelTest, PredictionInputFaultsNameTheFeature) {
  support::MLModelWriter().write(folder("Relu"), kRelu);
  auto model = MLModel::load(folder("Relu"), {});
  // The inputs are ready feature values instead of arrays, which lets one case pass the integer 3
  // where an array belongs. The "wrong rank" case has the same three elements as [1, 3], so it
  // shows that the shape is compared and not just the element count.
  struct Case {
    std::string name;
    std::map<std::string, MLFeatureValue> inputs;
    std::string expected;
  } cases[] = {
      {"missing", {}, "input feature 'x' is missing"},
      {"not an array", {{"x", MLFeatureValue::featureValue(int64_t(3))}}, "input feature 'x' is not a multi-array"},
      {"mis-shaped", {{"x", MLFeatureValue::featureValue(floats({1, 4}, {}))}}, "input feature 'x' has shape [1, 4], the model takes [1, 3]"},
      {"wrong rank", {{"x", MLFeatureValue::featureValue(floats({3}, {}))}}, "has shape [3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      model->prediction(MLDictionaryFeatureProvider(c.inputs));
      ADD_FAILURE() << "predicted";
    } catch (const MLModelError& e) {
      // rfind with position 0 matches only at the start of the text, so the message must open with
      // the model and the feature, not merely mention them.
      EXPECT_EQ(e.description().rfind("model 'Relu': input feature 'x'", 0), 0u) << e.description();
      EXPECT_NE(e.description().find(c.expected), std::string::npos) << e.description();
    }
  }
}

// The process's address space held to `headroomBytes` above what it uses
// now while one lives, so that a larger allocation fails as it would under
// a memory limit.
class AddressSpaceLimit {
 public:
  // Only the soft limit is lowered. The hard limit stays as read, which is what lets the
  // destructor raise the soft one again without privileges. When setrlimit refuses, active() is
  // false and nothing is limited.
  explicit AddressSpaceLimit(size_t headroomBytes) {
    ::getrlimit(RLIMIT_AS, &before_);
    rlimit limited = before_;
    limited.rlim_cur = rlim_t(mappedBytes() + headroomBytes);
    active_ = ::setrlimit(RLIMIT_AS, &limited) == 0;
  }
  // Runs on early returns too, including a skipped test. If the limit was never applied, this sets
  // the values already in force.
  ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &before_); }
  // A copy's destructor would lift the limit while the first object still relied on it.
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
  bool active() const { return active_; }

 private:
  // The first number in /proc/self/statm is the process's virtual size in pages, the same quantity
  // that RLIMIT_AS bounds. With 4096-byte pages, 25000 pages give 102400000 bytes.
  static size_t mappedBytes() {
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages * size_t(::sysconf(_SC_PAGESIZE));
  }
  rlimit before_{};
  bool active_ = false;
};

// An output the model layer cannot make into a multi-array fails as every
// other prediction error does, naming the model. The output is a weight
// read in place from a sparse file, so only its multi-array needs memory.
TEST_F(MLModelTest, AnOutputWithoutMemoryForItsArrayFailsNamingTheModel) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's allocator ends the process instead of failing an allocation";
#endif
  constexpr int64_t kCount = int64_t(64) << 20;  // 256 MiB of fp32
  support::MLModelWriter writer;
  // The record is added with no payload. Its size is patched and the file extended below, so the
  // test never has to build 256 MiB in memory.
  const uint64_t record = writer.addBlob(2, "");
  writer.write(folder("Big"), program("tensor<fp32, [1]> x",
                                      "            tensor<fp32, [" + std::to_string(kCount) +
                                          "]> w = const()[name = string(\"w\"), val = tensor<fp32, [" +
                                          std::to_string(kCount) + "]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
                                          std::to_string(record) + ")))];\n",
                                      "w"));
  // The record claims the bytes; the file holds them as a hole.
  const fs::path blob = folder("Big") / "weights" / "weight.bin";
  {
    // Opening for both reading and writing keeps the existing content; output mode alone would
    // truncate the file and lose the record.
    std::fstream file(blob, std::ios::in | std::ios::out | std::ios::binary);
    uint64_t bytes = uint64_t(kCount) * 4;
    // The record's byte count sits 8 bytes into it. It is overwritten with 67108864 * 4 =
    // 268435456.
    file.seekp(std::streamoff(record + 8));
    file.write(reinterpret_cast<const char*>(&bytes), 8);
  }
  // The payload begins 64 bytes after the start of the record, so the file has to reach 64 plus
  // the claimed count beyond it. A shorter file would leave the record lying partly outside.
  fs::resize_file(blob, record + 64 + uint64_t(kCount) * 4);
  // Loaded before the limit is set, so that only the prediction has to fit into the headroom.
  auto model = MLModel::load(folder("Big"), {});
  // Kept outside the limited scope: the comparison below builds its strings after the limit is
  // lifted. It stays empty if the prediction succeeds, which also fails the comparison.
  std::string failure;
  {
    const AddressSpaceLimit limit{size_t(kCount)};  // a quarter of what the array needs
    if (!limit.active()) GTEST_SKIP() << "the address space cannot be limited here";
    try {
      run(*model, {{"x", floats({1}, {0})}});
    } catch (const MLModelError& e) {
      failure = e.description();
    }
  }
  EXPECT_EQ(failure, "model 'Big': cannot allocate a multi-array of " + std::to_string(kCount * 4) + " bytes");
}

// The ? leaves the second dimension open in the program. Which lengths are accepted then depends
// on the metadata written beside it.
const std::string kFlexible = program(
    "tensor<fp32, [1, ?]> x", "            tensor<fp32, [1, ?]> y = relu(x = x)[name = string(\"y\")];\n", "y");

// shapeRange holds one [lower, upper] pair per dimension: the first is fixed at 1 and the second
// runs from 2 to 6. The shape [1, 4] is the default within that range. The flags and the range are
// strings, not JSON numbers or arrays.
const std::string kFlexibleMetadata = R"([{
  "specificationVersion" : 8,
  "inputSchema" : [ { "name" : "x", "type" : "MultiArray", "dataType" : "Float32", "shape" : "[1, 4]",
                      "hasShapeFlexibility" : "1", "shapeRange" : "[[1, 1], [2, 6]]", "isOptional" : "0",
                      "shortDescription" : "samples" } ],
  "outputSchema" : [ { "name" : "y", "type" : "MultiArray", "dataType" : "Float32", "shape" : "[]" } ],
  "userDefinedMetadata" : { "chunk_len" : "6", "com.github.apple.coremltools.version" : "8.0" },
  "author" : "tests"
}])";

TEST_F(MLModelTest, DescriptionComesFromProgramAndMetadata) {
  support::MLModelWriter().write(folder("Flex"), kFlexible, kFlexibleMetadata);
  auto model = MLModel::load(folder("Flex"), {});
  const auto& d = model->modelDescription();
  ASSERT_EQ(d.inputNames, std::vector<std::string>{"x"});
  const auto& x = d.inputDescriptionsByName.at("x");
  EXPECT_EQ(x.shortDescription, "samples");
  EXPECT_EQ(x.multiArrayConstraint->shape, (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(x.multiArrayConstraint->shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
  EXPECT_EQ(x.multiArrayConstraint->shapeConstraint.sizeRangeForDimension,
            (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 6}}));
  // User-defined entries and the standard ones such as the author end up in separate maps.
  EXPECT_EQ(d.creatorDefinedMetadata.at("chunk_len"), "6");
  EXPECT_EQ(d.metadata.at(MLModelAuthorKey), "tests");
  // The output's "[]" in the metadata means an unknown shape, which the description gives as an
  // empty vector.
  EXPECT_TRUE(d.outputDescriptionsByName.at("y").multiArrayConstraint->shape.empty());

  // Both ends of the range are inclusive: 2 and 6 pass, while their neighbours 1 and 7 are
  // refused.
  struct Case {
    int64_t length;
    bool allowed;
  } cases[] = {{1, false}, {2, true}, {6, true}, {7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    if (c.allowed) {
      auto out = run(*model, {{"x", floats({1, c.length}, {})}});
      EXPECT_EQ(output(*out, "y")->shape(), (std::vector<int64_t>{1, c.length}));
    } else {
      EXPECT_THROW(run(*model, {{"x", floats({1, c.length}, {})}}), MLModelError);
    }
  }
}

TEST_F(MLModelTest, ProgramAttributesGiveShapesAndDefaults) {
  // No metadata is written, so shapes and defaults can come only from the attributes on main.
  // DefaultShapes gives x its [1, 2], EnumeratedShapes allows [1, 2] and [1, 5], and the default
  // value 1.5 makes bias optional.
  std::string text =
      "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1, ?]> x, tensor<fp32, [1, 2]> bias) [CoreML_InputDefaultValues = dict<string, fp32>({{\"bias\", 1.5}}), "
      "FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, dict<string, tensor<int32, [?]>>>>>"
      "(((\"DefaultShapes\", {{\"x\", [1, 2]}}), (\"EnumeratedShapes\", {{\"1ddc2840\", {{\"x\", [1, 2]}}}, {\"768b5e27\", {{\"x\", [1, 5]}}}})))] {\n"
      "    tensor<fp32, [1, ?]> y = add(x = x, y = fp32(0.0));\n"
      "    tensor<fp32, [1, 2]> z = relu(x = bias);\n"
      "  } -> (y, z);\n}\n";
  support::MLModelWriter().write(folder("Enum"), text);
  auto model = MLModel::load(folder("Enum"), {});
  const auto& x = model->modelDescription().inputDescriptionsByName.at("x");
  EXPECT_EQ(x.multiArrayConstraint->shape, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(x.multiArrayConstraint->shapeConstraint.type, MLMultiArrayShapeConstraintType::enumerated);
  EXPECT_TRUE(model->modelDescription().inputDescriptionsByName.at("bias").isOptional);
  EXPECT_NO_THROW(run(*model, {{"x", floats({1, 5}, {})}}));
  try {
    // Length 3 lies between the two listed lengths but is not one of them. Enumerated shapes are a
    // list, not a range, and the message spells that list out.
    run(*model, {{"x", floats({1, 3}, {})}});
    ADD_FAILURE() << "accepted [1, 3]";
  } catch (const MLModelError& e) {
    EXPECT_NE(e.description().find("(one of [1, 2] | [1, 5])"), std::string::npos) << e.description();
  }
  auto out = run(*model, {{"x", floats({1, 2}, {})}});
  EXPECT_EQ(values(*output(*out, "z")), (std::vector<double>{1.5, 1.5}));  // the omitted optional input
}

// Flattens a description into text, so that two of them can be compared in one check and a
// mismatch can be read. Inputs and outputs follow the name vectors, which makes a difference in
// order show up as well. For the Flex model, the line for x ends in "shape 1 4 rule 3 r1:1 r2:6".
std::string describeText(const MLModelDescription& d) {
  std::string text;
  auto feature = [&](const MLFeatureDescription& f) {
    text += f.name + (f.isOptional ? "?" : "") + " type " + std::to_string(int(f.type)) + " '" + f.shortDescription + "'";
    if (const auto& c = f.multiArrayConstraint) {
      text += " " + std::to_string(int(c->dataType)) + " shape";
      for (int64_t v : c->shape) text += " " + std::to_string(v);
      text += " rule " + std::to_string(int(c->shapeConstraint.type));
      for (const auto& e : c->shapeConstraint.enumeratedShapes)
        for (int64_t v : e) text += " e" + std::to_string(v);
      for (const auto& [lo, hi] : c->shapeConstraint.sizeRangeForDimension) text += " r" + std::to_string(lo) + ":" + std::to_string(hi);
    }
    text += "\n";
  };
  for (const auto& n : d.inputNames) feature(d.inputDescriptionsByName.at(n));
  for (const auto& n : d.outputNames) feature(d.outputDescriptionsByName.at(n));
  // States have no name vector of their own, so they come in the map's key order.
  for (const auto& [n, f] : d.stateDescriptionsByName) feature(f);
  // The two maps use different separators, "=" here and ":" below, so an entry that moved from one
  // to the other would change the text.
  for (const auto& [k, v] : d.creatorDefinedMetadata) text += k + "=" + v + "\n";
  for (const auto& [k, v] : d.metadata) text += k + ":" + v + "\n";
  return text;
}

// MLModel::describe reads the program and metadata only; what it gives is
// what a loaded model describes.
TEST_F(MLModelTest, DescribeMatchesTheLoadedModelWithoutReadingWeights) {
  support::MLModelWriter weighted;
  // The returned offset is spliced into the program, which ties the BLOBFILE reference to the
  // record just added.
  uint64_t w = weighted.addFloat32({1, 2, 3, 4});
  std::string withWeights = program("tensor<fp32, [2, 2]> x",
                                    "tensor<fp32, [2, 2]> w = const()[name = string(\"w\"), val = tensor<fp32, [2, 2]>(BLOBFILE(path = "
                                    "string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(w) + ")))];\n"
                                    "tensor<fp32, [2, 2]> y = linear(weight = w, x = x);\n",
                                    "y");
  // The state is declared among main's parameters, yet it is described apart from the inputs. The
  // body reads cache, adds x to it and writes the sum back.
  std::string stateful = program("tensor<fp16, [1, 3]> x, state<tensor<fp16, [1, 3]>> cache",
                                 "tensor<fp16, [1, 3]> old = read_state(input = cache);\n"
                                 "tensor<fp16, [1, 3]> y = add(x = old, y = x);\n"
                                 "write_state(data = y, input = cache);\n",
                                 "y", "ios18");
  weighted.write(folder("Weighted"), withWeights);
  support::MLModelWriter().write(folder("Flex"), kFlexible, kFlexibleMetadata);
  support::MLModelWriter().write(folder("Stateful"), stateful);
  for (const char* name : {"Weighted", "Flex", "Stateful"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(describeText(MLModel::describe(folder(name))), describeText(MLModel::load(folder(name))->modelDescription()));
  }
  // With its weights gone the model cannot load, but it can be described.
  std::string before = describeText(MLModel::describe(folder("Weighted")));
  // The file still exists, but 10 bytes are too few for the weight. Loading must fail, while
  // describing must give the same text as before the cut.
  std::filesystem::resize_file(folder("Weighted") / "weights" / "weight.bin", 10);
  EXPECT_THROW(MLModel::load(folder("Weighted")), MLModelError);
  EXPECT_EQ(describeText(MLModel::describe(folder("Weighted"))), before);
  // Describing does without the weights but not without the folder.
  EXPECT_THROW(MLModel::describe(folder("Missing")), MLModelError);
}

// y is computed and returned in fp16, and z is the same product cast to fp32. Having both as
// outputs shows where the rounding to fp16 takes place.
const std::string kHalfProgram = program(
    "tensor<fp16, [2, 3]> x",
    "            tensor<fp16, [2, 3]> y = mul(x = x, y = x)[name = string(\"y\")];\n"
    "            tensor<string, []> to32 = const()[name = string(\"to32\"), val = string(\"fp32\")];\n"
    "            tensor<fp32, [2, 3]> z = cast(dtype = to32, x = y)[name = string(\"z\")];\n",
    "y, z");

TEST_F(MLModelTest, Float16InputsAndOutputs) {
  support::MLModelWriter().write(folder("Half"), kHalfProgram);
  auto model = MLModel::load(folder("Half"), {});
  EXPECT_EQ(model->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint->dataType,
            MLMultiArrayDataType::float16);
  // 300 is the telling value: its square, 90000, lies beyond the largest finite fp16 value, 65504.
  // y has to show that overflow, whereas z must still be 90000.
  auto x = floats({2, 3}, {1.5f, -2, 0.1f, 300, 0, 1e-3f}, MLMultiArrayDataType::float16);
  auto out = run(*model, {{"x", x}});
  auto y = output(*out, "y");
  auto z = output(*out, "z");
  EXPECT_EQ(y->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(z->dataType(), MLMultiArrayDataType::float32);
  for (int64_t k = 0; k < 6; ++k) {
    // Read back from the array rather than from the literals, because storing in fp16 has already
    // rounded some of them: 0.1 is held as about 0.09998.
    float in = float((*x)[k]);
    EXPECT_EQ((*y)[k], double(roundToHalf(in * in))) << k;
    EXPECT_FLOAT_EQ(float((*z)[k]), in * in) << k;  // computed in fp32 up to the cast
  }
}

TEST_F(MLModelTest, ReadsStridedInputsAndWritesStridedBackings) {
  support::MLModelWriter().write(folder("Relu"), kRelu);
  auto model = MLModel::load(folder("Relu"), {});
  // A [1, 3] view with padded strides over a larger buffer, and a backing
  // whose rows are widened to 16 elements.
  std::vector<float> memory(40, -7.0f);
  // These three are the elements the view below selects. The rest stay at -7, so a read at a wrong
  // stride would give a different result.
  memory[8] = 1, memory[9] = -2, memory[10] = 3;
  auto base = std::make_shared<MLMultiArray>(memory.data(), std::vector<int64_t>{40}, MLMultiArrayDataType::float32,
                                             std::vector<int64_t>{1});
  // Element [0, k] lies at 8 + 0 * 16 + k, so the view covers indices 8, 9 and 10 of the buffer.
  auto view = std::make_shared<MLMultiArray>(MLMultiArray::view(*base, 8, {1, 3}, {16, 1}));
  std::vector<float> backingMemory(16, 9.0f);
  // The array works directly on backingMemory, which is why the results can be checked there and
  // why the vector must outlive the array.
  auto backing = std::make_shared<MLMultiArray>(backingMemory.data(), std::vector<int64_t>{1, 3},
                                                MLMultiArrayDataType::float32, std::vector<int64_t>{16, 1});
  MLPredictionOptions options;
  options.outputBackings["y"] = backing;
  auto out = run(*model, {{"x", view}}, options);
  // The provider must hand back the very same array object, not a copy with equal values.
  EXPECT_EQ(output(*out, "y").get(), backing.get());
  // The fourth value is padding beyond the row's three elements and must keep its 9.
  EXPECT_EQ(std::vector<float>(backingMemory.begin(), backingMemory.begin() + 4), (std::vector<float>{1, 0, 3, 9}));
  // Starting at 38, the third element would fall on index 40, one past the last of the 40
  // elements.
  EXPECT_THROW(MLMultiArray::view(*base, 38, {1, 3}, {16, 1}), MLModelError);
}

TEST_F(MLModelTest, BackingMayBeTheInputArray) {
  support::MLModelWriter().write(folder("Relu"), kRelu);
  auto model = MLModel::load(folder("Relu"), {});
  auto state = floats({1, 3}, {-1, 2, -3});
  MLPredictionOptions options;
  options.outputBackings["y"] = state;
  run(*model, {{"x", state}}, options);
  EXPECT_EQ(values(*state), (std::vector<double>{0, 2, 0}));
  // A backing has to fit the output's shape: [2, 2] cannot take a [1, 3] result, and the
  // prediction throws.
  options.outputBackings["y"] = floats({2, 2}, {});
  EXPECT_THROW(run(*model, {{"x", state}}, options), MLModelError);
}

TEST_F(MLModelTest, ConcurrentPredictionsMatchSerialOnes) {
  support::MLModelWriter writer;
  // One value for each element of the [64, 32] weight, 2048 in all; the 7 is a seed, so the
  // weights are the same on every run.
  auto w = randomFloats(64 * 32, 7);
  uint64_t offset = writer.addFloat16(w);
  writer.write(folder("Linear"),
               program("tensor<fp32, [4, 32]> x",
                       "            tensor<fp16, [64, 32]> w = const()[name = string(\"w\"), val = tensor<fp16, [64, 32]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
                           std::to_string(offset) + ")))];\n"
                       "            tensor<fp32, [4, 64]> h = linear(weight = w, x = x)[name = string(\"h\")];\n"
                       "            tensor<fp32, [4, 64]> y = tanh(x = h)[name = string(\"y\")];\n",
                       "y"));
  auto model = MLModel::load(folder("Linear"), {});
  constexpr int kThreads = 8, kRuns = 20;
  std::vector<std::vector<double>> serial;
  // Thread t later reuses seed 100 + t, so its input is the one behind serial[t]. Different inputs
  // per thread make a mix-up between concurrent predictions visible as a mismatch.
  for (int t = 0; t < kThreads; ++t)
    serial.push_back(values(*output(*run(*model, {{"x", floats({4, 32}, randomFloats(128, 100 + t))}}), "y")));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it while the threads run. The other
  // captures are references, which stay valid until the join below.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto input = floats({4, 32}, randomFloats(128, 100 + t));
      // The results are compared exactly, without a tolerance: the same model and input must give
      // the same values on each of the 8 * 20 = 160 runs.
      for (int r = 0; r < kRuns; ++r)
        if (values(*output(*run(*model, {{"x", input}}), "y")) != serial[size_t(t)]) ++mismatches;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A model implemented in C++ that takes x and returns y = 2 * x as fp32, whatever the shape of x.
// Its description is filled once in the constructor and predict() changes no member, so one
// instance can serve repeated predictions.
class DoublingModel : public MLModelImplementation {
 public:
  DoublingModel() {
    MLFeatureDescription d;
    d.name = "x";
    description_.inputDescriptionsByName["x"] = d;
    description_.inputNames = {"x"};
  }
  const MLModelDescription& description() const override { return description_; }
  std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, const MLPredictionOptions&) const override {
    auto x = input.featureValue("x")->multiArrayValue();
    auto y = std::make_shared<MLMultiArray>(x->shape(), MLMultiArrayDataType::float32);
    // Goes through the element index rather than raw memory, so the strides of x do not matter.
    for (int64_t k = 0; k < x->count(); ++k) y->setValue(k, 2 * (*x)[k]);
    return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{{"y", MLFeatureValue::featureValue(y)}});
  }

 private:
  MLModelDescription description_;
};

TEST_F(MLModelTest, RegisteredInProcessModelServesItsFolder) {
  fs::path f = folder("Fake");
  MLModelConfiguration seen;
  // The folder is never created on disk; registering the path is enough for load() to find the
  // model. The factory captures seen by reference, so the registration must be gone before this
  // test returns.
  MLModelLoader::shared().registerModel(f, [&](const MLModelConfiguration& configuration) {
    seen = configuration;
    return std::make_shared<DoublingModel>();
  });
  MLModelConfiguration configuration;
  configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  std::vector<std::string> lines;
  MLModelLoader::shared().setLogger([&](const std::string& line) { lines.push_back(line); });
  auto model = MLModel::load(f, configuration);
  // The logger holds a reference to lines, so it is cleared before that vector goes out of scope.
  MLModelLoader::shared().setLogger(nullptr);
  // The requested units appear in the log and reach the factory unchanged, even though the line
  // says that the model runs on the CPU.
  EXPECT_EQ(lines, std::vector<std::string>{"Loaded model Fake on the CPU (compute units cpuAndNeuralEngine, low-precision GPU accumulation off)"});
  EXPECT_EQ(seen.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(model->name(), "Fake");
  auto input = std::make_shared<MLDictionaryFeatureProvider>(
      std::map<std::string, MLFeatureValue>{{"x", MLFeatureValue::featureValue(floats({2}, {1, 2}))}});
  EXPECT_EQ(values(*output(*model->predictionAsync(input).get(), "y")), (std::vector<double>{2, 4}));
  // The same provider appears twice in the batch, and it still has to yield two results.
  MLArrayBatchProvider batch({input, input});
  EXPECT_EQ(model->predictions(batch).size(), 2u);
  MLModelLoader::shared().unregisterModel(f);
  // With the registration removed, the load falls back to the disk, where this folder does not
  // exist.
  EXPECT_THROW(MLModel::load(f, {}), MLModelError);
}

TEST(MLComputeUnits, NamesAreStable) {
  EXPECT_EQ(computeUnitsName(MLComputeUnits::cpuOnly), "cpuOnly");
  EXPECT_EQ(computeUnitsName(MLComputeUnits::cpuAndGPU), "cpuAndGPU");
  EXPECT_EQ(computeUnitsName(MLComputeUnits::all), "all");
  EXPECT_EQ(computeUnitsName(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
  // The enum has a fixed underlying type, so 9 is a valid value although no enumerator has it. The
  // name then carries the number.
  EXPECT_EQ(computeUnitsName(static_cast<MLComputeUnits>(9)), "unknown(9)");
}

// A product the AVX2 kernel cannot get memory for fails the prediction
// with the out-of-memory error, as oneDNN's products do.
TEST_F(MLModelTest, AProductOutOfMemoryFailsThePredictionWithTheOutOfMemoryError) {
  if (!mil::packed::avx2Available()) GTEST_SKIP() << "the processor has no AVX2 with FMA";
  // The choice of kernel holds for the whole process, so it is saved here and restored after the
  // thread has finished.
  const mil::packed::Products before = mil::packed::chosenProducts();
  mil::packed::useProducts(mil::packed::Products::avx2);
  support::MLModelWriter().write(folder("Product"), program("tensor<fp32, [64, 256]> x, tensor<fp32, [256, 520]> y",
                                                            "            tensor<fp32, [64, 520]> z = matmul(x = x, y = y);\n", "z"));
  auto model = MLModel::load(folder("Product"), {});
  std::string failure;
  // On a thread of its own, so that no buffer an earlier product left is reused.
  std::thread([&] {
    // Makes every allocation request of the product kernel fail. The model is already loaded by
    // now, so the failure can arise only during the prediction.
    mil::packed::useAllocator([](size_t) -> void* { return nullptr; });
    try {
      run(*model, {{"x", floats({64, 256}, {})}, {"y", floats({256, 520}, {})}});
    } catch (const MLModelError& e) {
      failure = e.description();
    }
    // Done after the catch, so the failing allocator is removed whether or not the prediction
    // threw an MLModelError.
    mil::packed::useAllocator(nullptr);
  }).join();
  mil::packed::useProducts(before);
  EXPECT_EQ(failure, "model 'Product': out of memory while predicting");
}

}  // namespace
}  // namespace coreml
