#pragma once
// Writes small compiled-model folders for tests: a model.mil text, a weight
// blob file in the MIL blob storage format, metadata.json and the
// coremldata.bin marker that the engine's folder checks look for.
//
//   support::MLModelWriter writer;
//   uint64_t w = writer.addFloat32({1, 2, 3, 4});
//   writer.write(dir / "Tiny.mlmodelc", program);   // program names offset w
//
// Not thread-safe; one writer per test.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

class MLModelWriter {
 public:
  // Each call appends one blob and returns the offset of its record, as a
  // BLOBFILE reference names it.
  uint64_t addFloat32(const std::vector<float>& values);
  uint64_t addFloat16(const std::vector<float>& values);  // rounded to half
  // `paddingBits`: unused high bits of the last byte (sub-byte dtypes).
  uint64_t addBlob(uint32_t dtypeCode, const std::string& data, uint64_t paddingBits = 0);

  // The whole weight file as written so far.
  std::string blobFile() const;

  // Creates `folder` with model.mil, coremldata.bin, weights/weight.bin
  // (when a blob was added) and metadata.json (when given).
  void write(const std::filesystem::path& folder, const std::string& program,
             const std::optional<std::string>& metadataJson = std::nullopt) const;

 private:
  std::string records_;  // everything after the 64-byte header
  uint32_t count_ = 0;
};

// metadata.json of a test model: one entry of its "inputSchema" (`range`,
// when given, bounds a flexible shape: "[[1, 1], [1, 512]]"), and the whole
// document for those inputs.
std::string inputSchemaEntry(const std::string& name, const std::string& dataType, const std::string& shape,
                             const std::string& range = "");
std::string modelMetadata(const std::vector<std::string>& inputs = {});

// A float as model.mil writes it: C99 hexadecimal ("0x1.8p+0"), or inf/nan.
std::string milFloat(float value);
// A row-major literal of floats: "[[1, 2], [3, 4]]" in hex-float form.
std::string milFloats(const std::vector<float>& values, const std::vector<int64_t>& shape);

// IEEE half bits of a float, round to nearest even (independent of the layer
// under test).
uint16_t halfBits(float value);

}  // namespace support
