// Decodes arbitrary bytes as a package's model file and prints what it
// holds as model.mil and metadata.json; the printed program is parsed back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "coreml/mil/mil_error.h"
#include "coreml/mil/syntax.h"
#include "coreml/package/model_spec.h"
#include "coreml/package/package_compiler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto spec = coreml::package::decodeModel(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string text = coreml::package::programText(spec);
    coreml::package::metadataText(spec, "Fuzz");
    coreml::mil::parseProgram(text);
  } catch (const coreml::mil::MilError&) {
  }
  return 0;
}
