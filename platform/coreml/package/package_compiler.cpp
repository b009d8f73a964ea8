/*
 * Builds a compiled model folder from a package, working everything out in memory before the first
 * write. The manifest leads to the root model file, its bytes are decoded into one ModelSpec, and
 * that structure feeds the program text, the metadata JSON and the binary data file. Shapes and
 * flags pass into the metadata as strings, while the same shapes go into the program as typed
 * attribute literals, so a change to how flexibility is expressed touches both paths. Weight files
 * are not interpreted, only located, checked and copied.
 */
#include "coreml/package/package_compiler.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <limits>
#include <map>
#include <set>

#include "coreml/mil/mil_error.h"
#include "coreml/mil/printer.h"
#include "coreml/package/model_spec.h"
#include "foundation/error.h"
#include "foundation/file_io.h"

namespace coreml::package {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kModelPath = "@model_path/";

[[noreturn]] void fail(const std::string& message) { throw mil::MilError(message); }

// Spells a shape as a JSON array inside a string, which the loader parses back: {1, 3} gives "[1,
// 3]" and an empty shape gives "[]".
std::string listText(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t k = 0; k < dims.size(); ++k) text += (k ? ", " : "") + std::to_string(dims[k]);
  return text + "]";
}

// The display form of a shape, {1, 3} giving "1 × 3". An empty shape gives an empty string, so
// featureEntry tests for that before adding the separating space.
std::string crossText(const std::vector<int64_t>& dims) {
  std::string text;
  for (size_t k = 0; k < dims.size(); ++k) text += (k ? " × " : "") + std::to_string(dims[k]);
  return text;
}

// One schema entry. Flags are the strings "1" and "0" rather than JSON booleans, and the loader
// compares isOptional with "1", so the spelling must stay. An optional Float16 array of shape {1,
// 3} gets the formattedType "MultiArray (Float16 1 × 3)?".
json featureEntry(const FeatureSpec& f) {
  json e = json::object();
  e["name"] = f.name;
  e["type"] = f.type.empty() ? "MultiArray" : f.type;
  if (!f.dataType.empty()) e["dataType"] = f.dataType;
  e["shape"] = listText(f.shape);
  std::string formatted = e["type"].get<std::string>();
  if (!f.dataType.empty()) formatted += " (" + f.dataType + (f.shape.empty() ? "" : " " + crossText(f.shape)) + ")";
  if (f.isOptional) formatted += "?";
  e["formattedType"] = formatted;
  e["shortDescription"] = f.shortDescription;
  // A state's entry ends here, without the optional and flexibility keys.
  if (f.type == "State") return e;
  e["isOptional"] = f.isOptional ? "1" : "0";
  bool flexible = !f.shapeRange.empty() || !f.enumeratedShapes.empty();
  e["hasShapeFlexibility"] = flexible ? "1" : "0";
  // Ranges win when a feature has both kinds of flexibility. {1, 8}, {3, 3}, {1, -1} gives the
  // shapeRange "[[1, 8], [3, 3], [1, -1]]" and the display text "1...8 × 3 × 1...": equal bounds
  // collapse to one number and a negative upper bound leaves the end open.
  if (!f.shapeRange.empty()) {
    std::string ranges = "[", display;
    for (size_t k = 0; k < f.shapeRange.size(); ++k) {
      auto [lo, hi] = f.shapeRange[k];
      ranges += (k ? ", " : "") + listText({lo, hi});
      display += (k ? " × " : "") + (lo == hi ? std::to_string(lo) : std::to_string(lo) + "..." + (hi < 0 ? "" : std::to_string(hi)));
    }
    e["shapeRange"] = ranges + "]";
    e["shapeFlexibility"] = display;
  } else if (!f.enumeratedShapes.empty()) {
    // Shapes {1, 3} and {1, 5} give "[[1, 3], [1, 5]]" to parse and "1 × 3 | 1 × 5" to show.
    std::string shapes = "[", display;
    for (size_t k = 0; k < f.enumeratedShapes.size(); ++k) {
      shapes += (k ? ", " : "") + listText(f.enumeratedShapes[k]);
      display += (k ? " | " : "") + crossText(f.enumeratedShapes[k]);
    }
    e["enumeratedShapes"] = shapes + "]";
    e["shapeFlexibility"] = display;
  }
  return e;
}

json schema(const std::vector<FeatureSpec>& features) {
  json a = json::array();
  for (const auto& f : features) a.push_back(featureEntry(f));
  return a;
}

// "Relu" for iOS15 programs, "Ios17.realDiv" for later ones.
std::string histogramName(const std::string& op, int opset) {
  std::string camel;
  // Underscores are dropped and the letter after one is raised; only the first letter depends on
  // the opset. So real_div becomes "RealDiv" at 15 and "Ios17.realDiv" at 17.
  bool upper = opset <= 15;
  for (char c : op) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast matters because toupper is undefined for negative values other than EOF, which a
    // plain char can hold.
    camel += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return opset <= 15 ? camel : "Ios" + std::to_string(opset) + "." + camel;
}

// Adds to the caller's histogram, so calls for several functions accumulate. Constants are left
// out, and the blocks nested in a statement are counted as well.
void countOps(const mil::BlockSyntax& block, int opset, std::map<std::string, int>& histogram) {
  for (const auto& s : block.statements) {
    if (s.op != "const") ++histogram[histogramName(s.op, opset)];
    for (const auto& b : s.blocks) countOps(b, opset, histogram);
  }
}

// Manifest.json: the root model file, checked.
fs::path rootModelFile(const fs::path& package) {
  fs::path manifestPath = package / "Manifest.json";
  // With an error code these queries return false instead of throwing, so a path that cannot be
  // examined is reported like a missing file.
  std::error_code ec;
  if (!fs::is_regular_file(manifestPath, ec)) fail("the package has no Manifest.json");
  // Parsing with exceptions off yields a discarded value on bad JSON, which the next line turns
  // into a MilError.
  json manifest = json::parse(foundation::readRegularFile(manifestPath), nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) fail("Manifest.json is not a JSON object");
  auto version = manifest.find("fileFormatVersion");
  if (version == manifest.end() || !version->is_string() || *version != "1.0.0")
    fail("Manifest.json has file format version " + (version == manifest.end() ? std::string("(none)") : version->dump()) + ", not \"1.0.0\"");
  auto entries = manifest.find("itemInfoEntries");
  if (entries == manifest.end() || !entries->is_object()) fail("Manifest.json has no itemInfoEntries object");
  // Every entry is checked, not just the root model's, so one malformed entry refuses the whole
  // package.
  for (const auto& [id, entry] : entries->items()) {
    if (!entry.is_object()) fail("Manifest.json entry " + id + " is not an object");
    for (const char* key : {"path", "name", "author", "description"})
      if (!entry.contains(key) || !entry[key].is_string()) fail("Manifest.json entry " + id + " has no \"" + key + "\" string");
    fs::path path(entry["path"].get<std::string>());
    if (path.empty() || path.is_absolute()) fail("Manifest.json entry " + id + " has a path that is not relative");
    // The comparison is by path component: "a..b/c" passes, "a/../b" does not.
    for (const auto& part : path)
      if (part == "..") fail("Manifest.json entry " + id + " has a path that leaves the package");
  }
  auto root = manifest.find("rootModelIdentifier");
  if (root == manifest.end() || !root->is_string()) fail("Manifest.json names no rootModelIdentifier");
  auto entry = entries->find(root->get<std::string>());
  if (entry == entries->end()) fail("Manifest.json's root model " + root->get<std::string>() + " is not among its entries");
  // Entry paths count from the package's Data folder, not from the package itself.
  fs::path file = package / "Data" / (*entry)["path"].get<std::string>();
  if (!fs::is_regular_file(file, ec)) fail("the root model " + (*entry)["path"].get<std::string>() + " is not a file in the package");
  return file;
}

// Compares component by component, so /x/pkg holds /x/pkg/a but not /x/pkg2, which a plain string
// prefix test would accept. Nothing is resolved here: both paths must already be canonical, or a
// symbolic link would go unnoticed. A path equal to the root counts as inside.
bool inside(const fs::path& root, const fs::path& path) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// A weight reference as a path relative to the model's folder, checked.
fs::path weightPath(const std::string& reference, const fs::path& modelFolder, const fs::path& packageRoot) {
  if (reference.rfind(kModelPath, 0) != 0) fail("weight file \"" + reference + "\" does not start with " + kModelPath);
  fs::path relative(reference.substr(std::string(kModelPath).size()));
  if (relative.empty() || relative.is_absolute()) fail("weight file \"" + reference + "\" is not inside the model");
  for (const auto& part : relative)
    if (part == "..") fail("weight file \"" + reference + "\" leaves the model");
  std::error_code ec;
  // canonical follows symbolic links, so the test against the package root below sees the real
  // target. It also fails for a file that does not exist.
  fs::path resolved = fs::canonical(modelFolder / relative, ec);
  if (ec || !fs::is_regular_file(resolved, ec)) fail("weight file \"" + reference + "\" is missing from the package");
  if (!inside(packageRoot, resolved)) fail("weight file \"" + reference + "\" leaves the package");
  // The path goes back as written, not resolved, so the compiled folder keeps the layout the
  // program refers to: "@model_path/weights/w.bin" gives "weights/w.bin".
  return relative;
}

// The parent folders are made first because copy_file does not create them. Overwriting lets a
// file that is listed twice be copied again instead of failing.
void copyFile(const fs::path& from, const fs::path& to) {
  foundation::createDirectories(to.parent_path());
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) fail("cannot copy " + from.filename().string() + ": " + ec.message());
}

// The coremldata.bin layout coremlc writes for an ML Program.
std::string coreMLData(const ModelSpec& spec) {
  std::string out;
  // Both helpers write the low byte first whatever the host's byte order: 502, which is 0x1f6,
  // becomes f6 01 00 00.
  auto u32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) out += char((v >> (8 * k)) & 0xff);
  };
  auto u64 = [&](uint64_t v) {
    for (int k = 0; k < 8; ++k) out += char((v >> (8 * k)) & 0xff);
  };
  uint32_t version = uint32_t(spec.specificationVersion);
  u32(502);
  // Versions up to 7 are written as 5 here, while the second version field below keeps the real
  // number: version 6 gives 5 and then 6.
  u32(version <= 7 ? 5 : version);
  out.append(20, '\0');
  // The length of "generic", written ahead of it as the description's size is below; the two must
  // change together.
  u64(7);
  out += "generic";
  u32(version);
  out.append(28, '\0');
  u64(spec.descriptionBytes.size());
  out += spec.descriptionBytes;
  // At least one closing record of 16 bytes is written, even when the model describes no
  // functions.
  size_t functions = std::max<size_t>(spec.functions.size(), 1);
  for (size_t k = 0; k < functions; ++k) {
    u32(502);
    out.append(12, '\0');
  }
  return out;
}

// Syntax of the function attributes coremlc derives from the description.
mil::TypeSyntax tensorType(mil::DType dtype, std::vector<int64_t> dims) {
  mil::TypeSyntax t;
  t.dtype = dtype;
  t.dims = std::move(dims);
  return t;
}
mil::TypeSyntax compound(mil::TypeSyntax::Kind kind, std::vector<mil::TypeSyntax> children, int64_t length = -1) {
  mil::TypeSyntax t;
  t.kind = kind;
  t.children = std::move(children);
  t.length = length;
  return t;
}
mil::Literal text(const std::string& s) {
  mil::Literal l;
  l.kind = mil::Literal::Kind::string;
  l.text = s;
  return l;
}
// Fills both number fields and lets the flag tell which one is meant. The integer field is
// truncated, so 0.5 leaves 0 there.
mil::Literal number(double v, bool integer) {
  mil::Literal l;
  l.number = v;
  l.integer = int64_t(v);
  l.isInteger = integer;
  return l;
}
// A dict's items are one flat run of key, value, key, value, so callers must push each key with
// its value right behind it.
mil::Literal group(mil::Literal::Kind kind, std::vector<mil::Literal> items) {
  mil::Literal l;
  l.kind = kind;
  l.items = std::move(items);
  return l;
}
mil::Literal shapeLiteral(const std::vector<int64_t>& dims) {
  std::vector<mil::Literal> items;
  for (int64_t d : dims) items.push_back(number(double(d), true));
  return group(mil::Literal::Kind::list, std::move(items));
}

// CoreML_InputDefaultValues for optional inputs; FlexibleShapeInformation
// for inputs with ranges or enumerated shapes.
void addFunctionAttributes(mil::FunctionSyntax& f, const std::vector<FeatureSpec>& inputs) {
  using Kind = mil::TypeSyntax::Kind;
  using LKind = mil::Literal::Kind;
  mil::TypeSyntax str = tensorType(mil::DType::string, {});
  // Each vector gathers key and value pairs over all inputs and becomes a single dict literal
  // after the loop.
  std::vector<mil::Literal> defaults, shapes, ranges, enumerated;
  for (const auto& in : inputs) {
    if (in.isOptional) {
      defaults.push_back(text(in.name));
      defaults.push_back(number(in.defaultValue, false));
    }
    // An input of fixed shape adds nothing more; its default value, if any, is already recorded.
    if (in.shapeRange.empty() && in.enumeratedShapes.empty()) continue;
    shapes.push_back(text(in.name));
    shapes.push_back(shapeLiteral(in.shape));
    // For an input x of shape {1, 3} with ranges {1, 8} and {3, 3}, shapes gains "x", [1, 3] and
    // ranges gains "x", [[1, 8], [3, 3]].
    if (!in.shapeRange.empty()) {
      std::vector<mil::Literal> dims;
      for (auto [lo, hi] : in.shapeRange) dims.push_back(shapeLiteral({lo, hi}));
      ranges.push_back(text(in.name));
      ranges.push_back(group(LKind::list, std::move(dims)));
    }
    // Each allowed shape needs a key of its own, so x with two shapes adds "x_0" and "x_1", each
    // mapped to a dict from "x" to the shape.
    for (size_t k = 0; k < in.enumeratedShapes.size(); ++k) {
      enumerated.push_back(text(in.name + "_" + std::to_string(k)));
      enumerated.push_back(group(LKind::dict, {text(in.name), shapeLiteral(in.enumeratedShapes[k])}));
    }
  }
  if (!defaults.empty()) {
    mil::ValueSyntax v;
    v.type = compound(Kind::dict, {str, tensorType(mil::DType::fp32, {})});
    v.literal = group(LKind::dict, std::move(defaults));
    f.attributes.emplace_back("CoreML_InputDefaultValues", std::move(v));
  }
  if (shapes.empty()) return;
  // The types built from here on must mirror the nesting of the literals level by level, since
  // type and literal are stored side by side in the attribute.
  mil::TypeSyntax shapeType = tensorType(mil::DType::int32, {-1});
  mil::TypeSyntax first = compound(Kind::tuple, {str, compound(Kind::dict, {str, shapeType})});
  mil::TypeSyntax second;
  mil::Literal rule;
  if (!ranges.empty()) {
    // The inner tensor has length 2, for a lower and an upper bound, with one such pair per
    // dimension in the list.
    second = compound(Kind::tuple, {str, compound(Kind::dict, {str, compound(Kind::list, {tensorType(mil::DType::int32, {2})})})});
    rule = group(LKind::tuple, {text("RangeDims"), group(LKind::dict, std::move(ranges))});
  } else {
    // One dict level deeper than the default shapes, to match the numbered keys.
    second = compound(Kind::tuple, {str, compound(Kind::dict, {str, compound(Kind::dict, {str, shapeType})})});
    rule = group(LKind::tuple, {text("EnumeratedShapes"), group(LKind::dict, std::move(enumerated))});
  }
  mil::ValueSyntax v;
  v.type = compound(Kind::tuple, {first, second});
  v.literal = group(LKind::tuple, {group(LKind::tuple, {text("DefaultShapes"), group(LKind::dict, std::move(shapes))}), std::move(rule)});
  f.attributes.emplace_back("FlexibleShapeInformation", std::move(v));
}

}  // namespace

std::string programText(const ModelSpec& spec) {
  // Attributes are added to a copy, so the decoded spec stays as it was for the metadata.
  mil::ProgramSyntax program = spec.program;
  for (auto& f : program.functions) {
    // Without function descriptions the top-level inputs apply to each function. With them, a
    // function that no description names gets no attributes.
    const std::vector<FeatureSpec>* inputs = spec.functions.empty() ? &spec.inputs : nullptr;
    for (const auto& described : spec.functions)
      if (described.name == f.name) inputs = &described.inputs;
    if (inputs) addFunctionAttributes(f, *inputs);
  }
  return mil::printProgram(program, spec.specificationVersion >= 9);
}

std::string metadataText(const ModelSpec& spec, const std::string& name) {
  json m = json::object();
  m["metadataOutputVersion"] = "3.0";
  m["specificationVersion"] = spec.specificationVersion;
  // The JSON library reads a list of string-led pairs as an object, so this is {"name": ...} and
  // not a nested array.
  m["modelType"] = {{"name", "MLModelType_mlProgram"}};
  // A multi-function model's top-level schema is its default function's.
  std::vector<FeatureSpec> inputs = spec.inputs, outputs = spec.outputs, states = spec.states;
  if (!spec.functions.empty()) {
    json functions = json::array();
    for (const auto& f : spec.functions) {
      functions.push_back({{"name", f.name}, {"inputSchema", schema(f.inputs)}, {"outputSchema", schema(f.outputs)}, {"stateSchema", schema(f.states)}});
      // If no function bears the default name, the top-level lists stay in use.
      if (f.name == spec.defaultFunctionName) inputs = f.inputs, outputs = f.outputs, states = f.states;
    }
    m["functions"] = functions;
    m["defaultFunctionName"] = spec.defaultFunctionName;
  }
  m["inputSchema"] = schema(inputs);
  m["outputSchema"] = schema(outputs);
  m["stateSchema"] = schema(states);
  m["userDefinedMetadata"] = spec.userDefined;
  for (const auto& [key, value] : spec.metadata) m[key] = value;
  std::map<std::string, int> histogram;
  // One histogram covers all functions of the program.
  for (const auto& f : spec.program.functions) countOps(f.body, mil::opsetNumber(f.opset), histogram);
  m["mlProgramOperationTypeHistogram"] = histogram;
  // The release `offset` majors after the model format version; a version
  // no release can follow (a damaged package's) has none.
  const int64_t v = spec.specificationVersion;
  // The test subtracts so that the addition cannot overflow. Version 9 gives macOS 15.0, iOS and
  // tvOS 18.0 and watchOS 11.0.
  const auto release = [v](int64_t offset) {
    return v > std::numeric_limits<int64_t>::max() - offset ? std::string("unknown") : std::to_string(v + offset) + ".0";
  };
  m["availability"] = {{"macOS", release(6)}, {"iOS", release(9)}, {"tvOS", release(9)}, {"watchOS", release(2)}};
  m["isUpdatable"] = "0";
  m["modelParameters"] = json::array();
  m["generatedClassName"] = name;
  m["method"] = "predict";
  // The object is wrapped in an array of one, the only form readMetadata in program_model.cpp
  // accepts.
  return json::array({m}).dump(2) + "\n";
}

void compilePackage(const fs::path& package, const fs::path& destination) {
  std::error_code ec;
  if (!fs::is_directory(package, ec)) fail("no model package at " + package.string());
  if (fs::exists(destination, ec)) fail("the compiled folder " + destination.string() + " exists already");
  // The package root must be canonical because every later containment test compares it with
  // resolved paths.
  fs::path packageRoot = fs::canonical(package, ec);
  if (ec) fail("cannot resolve the package: " + ec.message());
  fs::path modelFile = rootModelFile(package);
  fs::path resolvedModel = fs::canonical(modelFile, ec);
  // The manifest check sees only the path's text; this one catches a link that points out of the
  // package.
  if (ec || !inside(packageRoot, resolvedModel)) fail("the root model file leaves the package");
  std::string bytes;
  try {
    bytes = foundation::readRegularFile(resolvedModel);
  } catch (const foundation::Error& e) {
    // Rethrown as MilError, the type the header promises.
    fail("cannot read the root model: " + e.description());
  }
  ModelSpec spec = decodeModel(bytes);
  // The loader takes the default name from the metadata without looking it up first, so a name the
  // program lacks is refused here.
  if (!spec.functions.empty() && !spec.defaultFunctionName.empty()) {
    bool found = false;
    for (const auto& f : spec.program.functions) found = found || f.name == spec.defaultFunctionName;
    if (!found) fail("the default function '" + spec.defaultFunctionName + "' is not in the program");
  }
  fs::path modelFolder = resolvedModel.parent_path();
  std::vector<fs::path> weights;
  for (const auto& reference : spec.blobFiles) weights.push_back(weightPath(reference, modelFolder, packageRoot));
  // The stem drops the last extension: Net.mlpackage gives "Net".
  std::string name = package.stem().string();
  // The name goes into metadata.json, which holds UTF-8 alone.
  if (!validUtf8(name)) fail("the package's name is not valid UTF-8");
  // Both texts are made before the folder is, so a failure while printing leaves nothing at the
  // destination.
  std::string text = programText(spec);
  std::string metadata = metadataText(spec, name);

  foundation::createDirectories(destination);
  // The source is resolved again, while the target keeps the program's spelling, so the references
  // in model.mil still match.
  for (const auto& relative : weights) copyFile(fs::canonical(modelFolder / relative), destination / relative);
  foundation::writeFileAtomically(destination / "model.mil", text);
  foundation::writeFileAtomically(destination / "metadata.json", metadata);
  foundation::writeFileAtomically(destination / "coremldata.bin", coreMLData(spec));
}

}  // namespace coreml::package
