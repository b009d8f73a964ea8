#pragma once
// Compiling a model package (X.mlpackage) into a compiled model folder
// (X.mlmodelc): Manifest.json names the root model file, whose serialized
// Model message is printed as model.mil with a metadata.json derived from
// its description, and the weight files the program names are copied.
//
// The package is untrusted: manifest paths must be relative and stay inside
// the package, weight references must start with "@model_path/", must not
// climb out with "..", and must name files that exist, all before anything
// is written.

#include <filesystem>
#include <string>
#include <string_view>

namespace coreml::package {

struct ModelSpec;

// Writes the compiled folder at `destination` (created; must not exist).
// Throws MilError naming the package file at fault.
void compilePackage(const std::filesystem::path& package, const std::filesystem::path& destination);

// model.mil and metadata.json of a decoded model (`name` is the package's
// base name).
std::string programText(const ModelSpec& spec);
std::string metadataText(const ModelSpec& spec, const std::string& name);

}  // namespace coreml::package
