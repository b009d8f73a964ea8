/*
 * Loads a compiled model folder and runs predictions on it. Loading parses the program, picks one
 * function, builds its graph with the weights it references, and merges the graph's interface with
 * metadata.json into a description; asking for the description alone skips the weights. A
 * prediction checks each input against that description, turns it into a tensor, runs the graph
 * and wraps the results as multi-arrays. Graph and description stay fixed after construction,
 * while the buffer pool, the placement record and a caller's state carry over from one prediction
 * to the next.
 */
#include "coreml/program_model.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "coreml/ml_error.h"
#include "coreml/mil/blob_file.h"
#include "coreml/mil/graph.h"
#include "coreml/mil/mil_error.h"
#include "coreml/mil/parallel.h"
#include "coreml/mil/placement_chooser.h"
#include "coreml/mil/worker_pool.h"
#include "coreml/mil/syntax.h"
#include "foundation/file_io.h"

namespace coreml {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModelPathPrefix = "@model_path/";

// The dtypes a feature can have. describeValue refuses the rest while the description is built,
// which is why makeOutput may use the result without testing it.
std::optional<MLMultiArrayDataType> arrayType(mil::DType dtype) {
  switch (dtype) {
    case mil::DType::fp16: return MLMultiArrayDataType::float16;
    case mil::DType::fp32: return MLMultiArrayDataType::float32;
    case mil::DType::int32: return MLMultiArrayDataType::int32;
    default: return std::nullopt;
  }
}

// Weight files by resolved path, opened on first reference during loading.
class WeightFiles {
 public:
  explicit WeightFiles(fs::path folder) : folder_(std::move(folder)) {
    std::error_code ec;
    // Resolved once so that file() can compare it with resolved weight paths.
    root_ = fs::canonical(folder_, ec);
    if (ec) throw mil::MilError("cannot resolve the model folder: " + ec.message());
  }

  mil::Tensor read(const std::string& path, uint64_t offset, mil::DType dtype, const mil::Shape& shape) {
    return file(path)->read(offset, dtype, shape);
  }

 private:
  // Repeats the compiler's checks on the reference text, so loading does not depend on how the
  // folder was made.
  std::shared_ptr<const mil::BlobFile> file(const std::string& reference) {
    if (reference.rfind(kModelPathPrefix, 0) != 0)
      throw mil::MilError("weight path \"" + reference + "\" does not start with " + kModelPathPrefix);
    fs::path relative(reference.substr(std::strlen(kModelPathPrefix)));
    if (relative.empty() || relative.is_absolute()) throw mil::MilError("weight path \"" + reference + "\" is not inside the model");
    for (const auto& part : relative)
      if (part == "..") throw mil::MilError("weight path \"" + reference + "\" leaves the model folder");
    fs::path full = folder_ / relative;
    std::error_code ec;
    // Follows symbolic links, so the comparison below judges the real location. A missing file
    // also fails here.
    fs::path resolved = fs::canonical(full, ec);
    if (ec) throw mil::MilError("weight file " + relative.string() + " is missing");
    // Compared by component: the file is inside only if all of the root's components match, so
    // /m/a does not hold /m/ab/w.bin.
    auto [rootEnd, at] = std::mismatch(root_.begin(), root_.end(), resolved.begin(), resolved.end());
    if (rootEnd != root_.end()) throw mil::MilError("weight file " + relative.string() + " leaves the model folder");
    // Keyed by resolved path, so different spellings of one file share a single open BlobFile.
    auto found = files_.find(resolved.string());
    if (found != files_.end()) return found->second;
    auto blob = mil::BlobFile::open(resolved);
    files_[resolved.string()] = blob;
    return blob;
  }

  fs::path folder_, root_;
  std::map<std::string, std::shared_ptr<const mil::BlobFile>> files_;
};

// Metadata keeps a shape as JSON text inside a string: "[1, 3]" gives {1, 3}. A value that is not
// a string, or text that is not an array, gives an empty shape, which applySchema treats as none
// given.
std::vector<int64_t> parseShapeText(const nlohmann::json& value) {
  std::vector<int64_t> shape;
  if (!value.is_string()) return shape;
  auto parsed = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
  if (!parsed.is_array()) return shape;
  for (const auto& d : parsed)
    if (d.is_number_integer()) shape.push_back(d.get<int64_t>());
  return shape;
}

// The nested form, for ranges and enumerated shapes: "[[1, 8], [3, 3]]" gives two lists. An
// element that is not an array still adds an empty list, so the later ones keep their position,
// which for ranges is the dimension.
std::vector<std::vector<int64_t>> parseShapeList(const nlohmann::json& value) {
  std::vector<std::vector<int64_t>> shapes;
  if (!value.is_string()) return shapes;
  auto parsed = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
  if (!parsed.is_array()) return shapes;
  for (const auto& s : parsed) {
    std::vector<int64_t> shape;
    if (s.is_array())
      for (const auto& d : s)
        if (d.is_number_integer()) shape.push_back(d.get<int64_t>());
    shapes.push_back(shape);
  }
  return shapes;
}

nlohmann::json readMetadata(const fs::path& folder) {
  fs::path path = folder / "metadata.json";
  std::error_code ec;
  // A folder without metadata is accepted and described by its program alone; a file that exists
  // but is malformed is an error.
  if (!fs::exists(path, ec)) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(foundation::readRegularFile(path), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != 1 || !parsed[0].is_object())
    throw mil::MilError("metadata.json is not an array holding one object");
  return parsed[0];
}

// The configuration comes first, then the metadata's default, then "main", then a sole function of
// any name. The first two are returned without being looked up in the program.
std::string chooseFunction(const mil::ProgramSyntax& program, const nlohmann::json& metadata,
                           const MLModelConfiguration& configuration) {
  if (configuration.functionName) return *configuration.functionName;
  auto def = metadata.find("defaultFunctionName");
  if (def != metadata.end() && def->is_string()) return def->get<std::string>();
  for (const auto& f : program.functions)
    if (f.name == "main") return "main";
  if (program.functions.size() == 1) return program.functions.front().name;
  throw mil::MilError("the program has no function 'main' and names no default");
}

// The first letter of `role` picks the verb in the message, so callers pass "input" or "output".
MLFeatureDescription describeValue(const mil::ValueInfo& value, const char* role) {
  auto type = arrayType(value.dtype);
  if (!type) throw mil::MilError(std::string(role) + " '" + value.name + "' has dtype " + mil::dtypeName(value.dtype) + ", which a model cannot " + (role[0] == 'i' ? "take" : "give"));
  MLFeatureDescription d;
  d.name = value.name;
  MLMultiArrayConstraint constraint;
  constraint.dataType = *type;
  // One unknown dimension, marked by a negative number, leaves the whole shape empty: {-1, 3}
  // gives no shape rather than a partial one.
  bool known = std::all_of(value.dims.begin(), value.dims.end(), [](int64_t v) { return v >= 0; });
  if (known) constraint.shape = value.dims;
  d.multiArrayConstraint = constraint;
  return d;
}

// Lays one metadata schema over features the graph has already described. Entries naming an
// unknown feature are skipped, so metadata can refine a feature but never add one. Each
// description must already hold a multi-array constraint, because it is dereferenced unchecked.
void applySchema(const nlohmann::json& schema, std::map<std::string, MLFeatureDescription>& byName,
                 std::vector<std::string>& order) {
  // Collects the names in the schema's order, which becomes the order of the description.
  std::vector<std::string> listed;
  if (schema.is_array()) {
    for (const auto& entry : schema) {
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
      std::string name = entry["name"].get<std::string>();
      auto it = byName.find(name);
      if (it == byName.end()) continue;
      listed.push_back(name);
      MLFeatureDescription& d = it->second;
      MLMultiArrayConstraint& c = *d.multiArrayConstraint;
      // The flag is the string "1". Without the key, the answer taken from the program stands.
      if (entry.contains("isOptional")) d.isOptional = entry["isOptional"] == "1";
      if (entry.contains("shortDescription") && entry["shortDescription"].is_string())
        d.shortDescription = entry["shortDescription"].get<std::string>();
      auto shape = parseShapeText(entry.value("shape", nlohmann::json()));
      // The default shape of a flexible input; an output's "[]" means no fixed shape.
      if (!shape.empty() && (c.shape.empty() || shape.size() == c.shape.size())) c.shape = shape;
      if (entry.contains("shapeRange")) {
        auto ranges = parseShapeList(entry["shapeRange"]);
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
        c.shapeConstraint.sizeRangeForDimension.clear();  // replaces the program's own ranges
        // An absent lower bound becomes 0 and an absent upper bound -1, which means unbounded.
        for (const auto& r : ranges) c.shapeConstraint.sizeRangeForDimension.emplace_back(r.size() > 0 ? r[0] : 0, r.size() > 1 ? r[1] : -1);
      } else if (entry.contains("enumeratedShapes")) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
        c.shapeConstraint.enumeratedShapes = parseShapeList(entry["enumeratedShapes"]);
      }
    }
  }
  // Features the schema does not mention follow in program order: with a, b, c in the program and
  // c, a in the schema, the result is c, a, b.
  for (const auto& name : order)
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) listed.push_back(name);
  order = listed;
}

// The program's own shape rules; metadata.json, read afterwards, overrides them.
void applyFunctionShapes(const mil::FunctionShapes& shapes, const std::string& name, MLFeatureDescription& d) {
  MLMultiArrayConstraint& c = *d.multiArrayConstraint;
  auto def = shapes.defaultShapes.find(name);
  if (def != shapes.defaultShapes.end()) c.shape = def->second;
  auto range = shapes.rangeDims.find(name);
  if (range != shapes.rangeDims.end()) {
    c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
    c.shapeConstraint.sizeRangeForDimension = range->second;
  }
  // Tested after the ranges, so enumerated shapes set the type if the program gives both for one
  // input.
  auto enumerated = shapes.enumeratedShapes.find(name);
  if (enumerated != shapes.enumeratedShapes.end()) {
    c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
    c.shapeConstraint.enumeratedShapes = enumerated->second;
  }
  // An input is optional exactly when the program holds a default value for it, the same table
  // bindInput fills from.
  d.isOptional = shapes.inputDefaults.count(name) > 0;
}

MLModelDescription buildDescription(const mil::Graph& graph, const nlohmann::json& metadata) {
  MLModelDescription description;
  for (int v : graph.inputs) {
    const auto& info = graph.values[size_t(v)];
    description.inputDescriptionsByName[info.name] = describeValue(info, "input");
    // Has to run before applySchema below, whose values are meant to win.
    applyFunctionShapes(graph.shapes, info.name, description.inputDescriptionsByName[info.name]);
    description.inputNames.push_back(info.name);
  }
  for (int v : graph.outputs) {
    const auto& info = graph.values[size_t(v)];
    // A value the function returns twice is described once.
    if (description.outputDescriptionsByName.count(info.name)) continue;
    description.outputDescriptionsByName[info.name] = describeValue(info, "output");
    description.outputNames.push_back(info.name);
  }
  for (int v : graph.states) {
    const auto& info = graph.values[size_t(v)];
    MLFeatureDescription d;
    d.name = info.name;
    d.type = MLFeatureType::state;
    MLMultiArrayConstraint constraint;
    // State buffers are Float16 throughout; StateBuffers refuses any other type.
    constraint.dataType = MLMultiArrayDataType::float16;
    constraint.shape = info.dims;
    d.multiArrayConstraint = constraint;
    description.stateDescriptionsByName[info.name] = d;
  }
  // A multi-function model lists each function's schemas; the top-level
  // ones are the default function's.
  const nlohmann::json* schemas = &metadata;
  // If no listed function matches the graph's, the top-level schemas stay in use.
  auto functions = metadata.find("functions");
  if (functions != metadata.end() && functions->is_array())
    for (const auto& f : *functions)
      if (f.is_object() && f.value("name", "") == graph.functionName) schemas = &f;
  applySchema(schemas->value("inputSchema", nlohmann::json()), description.inputDescriptionsByName, description.inputNames);
  applySchema(schemas->value("outputSchema", nlohmann::json()), description.outputDescriptionsByName, description.outputNames);
  auto user = metadata.value("userDefinedMetadata", nlohmann::json::object());
  if (user.is_object())
    for (const auto& [key, value] : user.items())
      if (value.is_string()) description.creatorDefinedMetadata[key] = value.get<std::string>();
  const std::pair<const char*, const char*> keys[] = {{"shortDescription", MLModelDescriptionKey},
                                                      {"version", MLModelVersionStringKey},
                                                      {"author", MLModelAuthorKey},
                                                      {"license", MLModelLicenseKey}};
  for (const auto& [json, key] : keys)
    if (metadata.contains(json) && metadata[json].is_string()) description.metadata[key] = metadata[json].get<std::string>();
  return description;
}

// The graph's own dimensions are tested first, a negative one accepting any size, then the
// enumerated shapes or the ranges. With dims {-1, 3} and ranges 1...8 and 3...3, {4, 3} passes,
// {9, 3} fails its range and {4, 5} already fails on dims.
bool shapeAllowed(const MLMultiArrayConstraint& c, const std::vector<int64_t>& dims, const std::vector<int64_t>& shape) {
  if (shape.size() != dims.size()) return false;
  for (size_t k = 0; k < dims.size(); ++k)
    if (dims[k] >= 0 && dims[k] != shape[k]) return false;
  const auto& sc = c.shapeConstraint;
  if (sc.type == MLMultiArrayShapeConstraintType::enumerated && !sc.enumeratedShapes.empty())
    return std::find(sc.enumeratedShapes.begin(), sc.enumeratedShapes.end(), shape) != sc.enumeratedShapes.end();
  // Ranges are consulted only when there is one per dimension; otherwise the graph's dims alone
  // decide.
  if (sc.type == MLMultiArrayShapeConstraintType::range && sc.sizeRangeForDimension.size() == shape.size()) {
    for (size_t k = 0; k < shape.size(); ++k) {
      auto [lo, hi] = sc.sizeRangeForDimension[k];
      // Both bounds are inclusive, and a negative upper bound sets no limit.
      if (shape[k] < lo || (hi >= 0 && shape[k] > hi)) return false;
    }
  }
  return true;
}

// A tensor's storage seen as a contiguous multi-array: Float32 for float
// dtypes, Int32 for the integer ones.
MLMultiArray arrayOver(const mil::Tensor& t) {
  // The result is a view over the tensor's raw pointer, not a copy. The tensor must outlive it,
  // and readArray relies on writes through it landing in the tensor.
  if (t.f) return MLMultiArray(t.f.get(), t.shape, MLMultiArrayDataType::float32, MLMultiArray::rowMajorStrides(t.shape));
  return MLMultiArray(t.i.get(), t.shape, MLMultiArrayDataType::int32, MLMultiArray::rowMajorStrides(t.shape));
}

// Reads any array (any layout, any dtype) into a tensor of `dtype`.
mil::Tensor readArray(const std::shared_ptr<MLMultiArray>& array, mil::DType dtype) {
  const MLMultiArray& a = *array;
  if (dtype == mil::DType::fp32 && a.dataType() == MLMultiArrayDataType::float32 && a.isContiguous()) {
    // Read in place: the prediction is synchronous and kernels never write inputs.
    mil::Tensor t;
    t.dtype = dtype;
    t.shape = a.shape();
    // This shared pointer points at the array's data but shares ownership of the array itself, so
    // the buffer lives as long as the tensor does.
    t.f = std::shared_ptr<float>(array, static_cast<float*>(a.dataPointer()));
    return t;
  }
  mil::Tensor t = mil::allocate(dtype, a.shape());
  MLMultiArray storage = arrayOver(t);
  // Converts dtype and layout in one pass. The target is Float32 storage even for an fp16 tensor,
  // hence the rounding that follows.
  copyElements(a, storage);
  // Half values are already exact; anything wider rounds into an fp16 tensor.
  if (a.dataType() != MLMultiArrayDataType::float16) mil::roundIfHalf(t);
  return t;
}

void writeArray(const mil::Tensor& t, MLMultiArray& a) { copyElements(arrayOver(t), a); }

// A prediction's states as the executor sees them: each read widens the
// float16 buffer, each write rounds into it, in place.
class StateBuffers : public mil::StateStore {
 public:
  // Keeps only a reference, so the state must outlive this object; predict creates one for each
  // call.
  explicit StateBuffers(MLState& state) : state_(state) {}

  mil::Tensor read(const mil::ValueInfo& info) override {
    mil::Tensor t = mil::allocate(mil::DType::fp16, info.dims);
    MLMultiArray storage = arrayOver(t);
    copyElements(buffer(info), storage);
    return t;
  }

  void write(const mil::ValueInfo& info, const mil::Tensor& value) override { copyElements(arrayOver(value), buffer(info)); }

 private:
  // Finds the named buffer and insists on the exact type and shape before any copying, so a state
  // that does not fit this model is refused instead of being read with the wrong layout.
  MLMultiArray& buffer(const mil::ValueInfo& info) {
    MLMultiArray* a = state_.buffer(info.name);
    if (a == nullptr) throw mil::MilError("the state has no buffer '" + info.name + "'");
    if (a->dataType() != MLMultiArrayDataType::float16 || a->shape() != info.dims)
      throw mil::MilError("state buffer '" + info.name + "' is not a Float16 array of shape " + mil::shapeText(info.dims));
    return *a;
  }

  MLState& state_;
};

// A loaded function ready to run. Both predict overloads go through run(), which differs only in
// whether the executor is given a state store.
class ProgramModel : public MLModelImplementation {
 public:
  ProgramModel(std::string name, mil::Graph graph, MLModelDescription description)
      : name_(std::move(name)), graph_(std::move(graph)), description_(std::move(description)) {}

  const MLModelDescription& description() const override { return description_; }

  std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, const MLPredictionOptions& options) const override {
    return run(input, nullptr, options);
  }

  std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState& state,
                                             const MLPredictionOptions& options) const override {
    // Held until run returns, so predictions that share one state take turns and each sees the
    // state as the previous one left it.
    auto lock = state.hold();
    StateBuffers buffers(state);
    return run(input, &buffers, options);
  }

 private:
  std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input, mil::StateStore* states,
                                         const MLPredictionOptions& options) const {
    std::vector<mil::Tensor> inputs;
    // The shapes are kept apart because the tensors are moved into the executor, while the
    // placement record still needs the shapes afterwards.
    std::vector<mil::Shape> shapes;
    for (int v : graph_.inputs) {
      // Inputs are bound in graph order, outside the try block, so a feature error leaves with its
      // own code instead of becoming a generic one.
      inputs.push_back(bindInput(graph_.values[size_t(v)], input));
      shapes.push_back(inputs.back().shape);
    }
    std::map<std::string, MLFeatureValue> features;
    try {
      mil::RunOptions run;
      run.threads = mil::executorThreads();
      // The choice rests on the shapes alone, so runs with equal input shapes can learn from each
      // other's recorded times.
      run.placement = placement_.choose(shapes);
      run.pool = pool_.get();
      const auto start = mil::WorkerPool::threadTime();
      const auto helped = mil::WorkerPool::helperTime();
      std::vector<mil::Tensor> outputs = mil::runGraph(graph_, std::move(inputs), states, run);
      // The cost is this thread's time plus what the helpers added meanwhile, both taken as
      // differences: 5 ms here and 12 ms of help record 17 ms. A run that throws records nothing.
      placement_.record(shapes, mil::WorkerPool::threadTime() - start + (mil::WorkerPool::helperTime() - helped));
      for (size_t k = 0; k < outputs.size(); ++k) {
        // Outputs come back in the order of graph_.outputs, so the index leads to the value's name
        // and dtype.
        const auto& info = graph_.values[size_t(graph_.outputs[k])];
        features[info.name] = MLFeatureValue::featureValue(makeOutput(info, outputs[k], options));
      }
    } catch (const mil::MilError& e) {
      fail(MLModelErrorCode::generic, e.what());
    } catch (const std::bad_alloc&) {
      fail(MLModelErrorCode::generic, "out of memory while predicting");
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
  }

  [[noreturn]] void fail(MLModelErrorCode code, const std::string& message) const {
    throw MLModelError(code, "model '" + name_ + "': " + message);
  }

  mil::Tensor bindInput(const mil::ValueInfo& info, const MLFeatureProvider& input) const {
    auto value = input.featureValue(info.name);
    if (!value) {
      // An optional input left out is its default shape filled with its default value.
      auto fill = graph_.shapes.inputDefaults.find(info.name);
      // The name is present because buildDescription adds an entry for each graph input, and its
      // shape is the default one after metadata was applied.
      const auto& c = *description_.inputDescriptionsByName.at(info.name).multiArrayConstraint;
      // A default value alone is not enough: with a flexible input and no default shape, the ranks
      // differ, there is nothing to allocate, and the input counts as missing.
      if (fill == graph_.shapes.inputDefaults.end() || c.shape.size() != info.dims.size())
        fail(MLModelErrorCode::featureType, "input feature '" + info.name + "' is missing");
      mil::Tensor t = mil::allocate(info.dtype, c.shape);
      for (int64_t k = 0; k < t.count(); ++k) {
        // The tensor has either float or integer storage, so the default is converted to match;
        // 1.5 becomes 1 in an integer input.
        if (t.f) t.fmut()[k] = float(fill->second);
        else t.imut()[k] = int32_t(fill->second);
      }
      return t;
    }
    const auto& array = value->multiArrayValue();
    if (!array) fail(MLModelErrorCode::featureType, "input feature '" + info.name + "' is not a multi-array");
    const auto& constraint = *description_.inputDescriptionsByName.at(info.name).multiArrayConstraint;
    // Checked before the array is read, so the graph never runs on a shape the description rules
    // out.
    if (!shapeAllowed(constraint, info.dims, array->shape()))
      fail(MLModelErrorCode::featureType, "input feature '" + info.name + "' has shape " + mil::shapeText(array->shape()) +
                                               ", the model takes " + mil::shapeText(info.dims) + allowedText(constraint));
    return readArray(array, info.dtype);
  }

  // The part of the shape error that explains flexibility: ranges 1...8 and 3...3 give " within
  // [1...8, 3...3]", an open upper bound gives "1...", and an unconstrained input adds nothing.
  static std::string allowedText(const MLMultiArrayConstraint& c) {
    const auto& sc = c.shapeConstraint;
    std::string text;
    if (sc.type == MLMultiArrayShapeConstraintType::range) {
      for (const auto& [lo, hi] : sc.sizeRangeForDimension)
        text += (text.empty() ? "" : ", ") + std::to_string(lo) + "..." + (hi < 0 ? std::string("") : std::to_string(hi));
      return " within [" + text + "]";
    }
    if (sc.type == MLMultiArrayShapeConstraintType::enumerated) {
      for (const auto& s : sc.enumeratedShapes) text += (text.empty() ? "" : " | ") + mil::shapeText(s);
      return " (one of " + text + ")";
    }
    return "";
  }

  std::shared_ptr<MLMultiArray> makeOutput(const mil::ValueInfo& info, const mil::Tensor& t, const MLPredictionOptions& options) const {
    // A caller may supply the array to fill, and then gets that same array back with no new one
    // made. It is matched by element count, not by shape or dtype, since copyElements converts. A
    // null backing counts as none.
    auto backing = options.outputBackings.find(info.name);
    if (backing != options.outputBackings.end() && backing->second) {
      MLMultiArray& a = *backing->second;
      if (a.count() != t.count())
        fail(MLModelErrorCode::featureType, "output backing for '" + info.name + "' has shape " + mil::shapeText(a.shape()) +
                                                 ", the output has " + mil::shapeText(t.shape));
      writeArray(t, a);
      return backing->second;
    }
    auto type = arrayType(info.dtype);
    std::shared_ptr<MLMultiArray> a;
    try {
      // The new array takes the run's actual shape, because a flexible model's dims may hold
      // unknown sizes.
      a = std::make_shared<MLMultiArray>(t.shape, *type);
    } catch (const MLModelError& e) {
      fail(e.errorCode(), e.description());  // the array's own words, with the model named
    }
    writeArray(t, *a);
    return a;
  }

  std::string name_;
  mil::Graph graph_;
  MLModelDescription description_;
  // Belongs to the model, so buffers can be reused from one prediction to the next.
  std::shared_ptr<mil::BufferPool> pool_ = std::make_shared<mil::BufferPool>();
  // Mutable because predict is const yet records a timing for each run.
  mutable mil::PlacementChooser placement_;
};

}  // namespace

MLModelDescription describeProgramModel(const fs::path& folder, const MLModelConfiguration& configuration) {
  std::string name = folder.stem().string();
  // Always throws, but its void return type does not tell the compiler so, which is why a return
  // statement still closes the function.
  auto fail = [&](const std::string& message) -> void {
    throw MLModelError(MLModelErrorCode::io, "model '" + name + "': " + message);
  };
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) fail("no model folder at " + folder.string());
  fs::path programPath = folder / "model.mil";
  if (!fs::is_regular_file(programPath, ec)) fail("the folder has no program (model.mil)");
  try {
    nlohmann::json metadata = readMetadata(folder);
    mil::ProgramSyntax program = mil::parseProgram(foundation::readRegularFile(programPath));
    // buildInterface takes no resolver, so a folder can be described without opening a weight
    // file.
    return buildDescription(mil::buildInterface(program, chooseFunction(program, metadata, configuration)), metadata);
  } catch (const mil::MilError& e) {
    fail(e.what());
  } catch (const foundation::Error& e) {
    fail(e.description());
  }
  return {};
}

// The same path as describeProgramModel, but with the full graph. Problems in the folder, the
// program or the weights come out as an io error carrying the model's name.
std::shared_ptr<const MLModelImplementation> loadProgramModel(const fs::path& folder, const MLModelConfiguration& configuration) {
  std::string name = folder.stem().string();
  auto fail = [&](const std::string& message) -> void {
    throw MLModelError(MLModelErrorCode::io, "model '" + name + "': " + message);
  };
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) fail("no model folder at " + folder.string());
  fs::path programPath = folder / "model.mil";
  if (!fs::is_regular_file(programPath, ec)) fail("the folder has no program (model.mil)");
  try {
    nlohmann::json metadata = readMetadata(folder);
    std::string text = foundation::readRegularFile(programPath);
    mil::ProgramSyntax program = mil::parseProgram(text);
    std::string function = chooseFunction(program, metadata, configuration);
    WeightFiles weights(folder);
    // Captures the weight files by reference, so the resolver may be used only during this call;
    // buildGraph has to fetch everything it needs before returning.
    mil::BlobResolver resolver = [&](const std::string& path, uint64_t offset, mil::DType dtype, const mil::Shape& shape) {
      return weights.read(path, offset, dtype, shape);
    };
    mil::Graph graph = mil::buildGraph(program, function, resolver);
    // Must come before the next line, which moves the graph into the model.
    MLModelDescription description = buildDescription(graph, metadata);
    return std::make_shared<ProgramModel>(name, std::move(graph), std::move(description));
  } catch (const mil::MilError& e) {
    fail(e.what());
  } catch (const foundation::Error& e) {
    fail(e.description());
  } catch (const std::bad_alloc&) {
    // Weights can be large, so running out of memory is reported as a load failure like the
    // others.
    fail("out of memory while loading");
  }
  return nullptr;
}

}  // namespace coreml
