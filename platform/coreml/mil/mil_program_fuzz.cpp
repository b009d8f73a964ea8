// Parses arbitrary text as a program and builds every function without
// weights: any input must end in a MilError, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "coreml/mil/graph.h"
#include "coreml/mil/mil_error.h"
#include "coreml/mil/syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto program = coreml::mil::parseProgram(text);
    for (const auto& f : program.functions) {
      try {
        coreml::mil::buildGraph(program, f.name, nullptr);
      } catch (const coreml::mil::MilError&) {
      }
    }
  } catch (const coreml::mil::MilError&) {
  }
  return 0;
}
