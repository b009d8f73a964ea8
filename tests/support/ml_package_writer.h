#pragma once
// Writes model packages for tests: protobuf wire-format messages built field
// by field, and the package layout (Manifest.json, the root model file, the
// weight file) around them. Independent of the layer under test.
//
//   support::ProtoMessage program;
//   program.varint(1, 1).message(2, functionEntry);
//   support::writeMLPackage(dir / "Tiny.mlpackage", model.data(), blobFile);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class ProtoMessage {
 public:
  ProtoMessage& varint(uint32_t field, uint64_t value);
  ProtoMessage& bytes(uint32_t field, std::string_view data);
  ProtoMessage& message(uint32_t field, const ProtoMessage& message) { return bytes(field, message.data()); }
  ProtoMessage& fixed32(uint32_t field, uint32_t value);
  ProtoMessage& packedVarints(uint32_t field, const std::vector<uint64_t>& values);
  ProtoMessage& packedFloats(uint32_t field, const std::vector<float>& values);
  // A map entry: key (field 1) and value message (field 2).
  ProtoMessage& entry(uint32_t field, std::string_view key, const ProtoMessage& value);

  const std::string& data() const noexcept { return data_; }

 private:
  void key(uint32_t field, int wire);
  void raw(uint64_t value);
  std::string data_;
};

// The coremltools layout: Manifest.json (two entries: the model and the
// weights folder), Data/com.apple.CoreML/model.mlmodel and, when given,
// Data/com.apple.CoreML/weights/weight.bin. `manifest` replaces the
// standard Manifest.json text.
void writeMLPackage(const std::filesystem::path& package, const std::string& model,
                    const std::optional<std::string>& weightFile = std::nullopt,
                    const std::optional<std::string>& manifest = std::nullopt);

// The Manifest.json writeMLPackage writes.
std::string standardManifest();

}  // namespace support
