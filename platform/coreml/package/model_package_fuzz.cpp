// Decodes arbitrary bytes as a package's model file and prints what it
// holds as model.mil and metadata.json. Whatever decodes must print, and the
// printed program must parse back: a package the compiler accepts but the
// executor cannot read is a fault, so those end the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "coreml/mil/mil_error.h"
#include "coreml/mil/syntax.h"
#include "coreml/package/model_spec.h"
#include "coreml/package/package_compiler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  coreml::package::ModelSpec spec;
  try {
    spec = coreml::package::decodeModel(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const coreml::mil::MilError&) {
    return 0;
  }
  std::string text;
  try {
    text = coreml::package::programText(spec);
    coreml::package::metadataText(spec, "Fuzz");
    coreml::mil::parseProgram(text);
  } catch (const coreml::mil::MilError& e) {
    std::fprintf(stderr, "a decoded model does not print or parse back: %s\n%s\n", e.what(), text.c_str());
    std::abort();
  }
  return 0;
}
