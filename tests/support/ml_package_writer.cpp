/*
 * Encodes protobuf messages by appending fields to a byte string, and writes the package folders
 * around a finished model. A nested message goes in as a length followed by a copy of its bytes,
 * so it has to be complete before it is added to its parent. Fields appear in call order and are
 * neither sorted nor merged.
 */
#include "support/ml_package_writer.h"

#include <cstring>

#include "foundation/file_io.h"

namespace support {

// Seven bits go out per byte, lowest first, with the high bit set while more follow: 300 becomes
// AC 02. The loop tests at the end so that 0 still yields one byte.
void ProtoMessage::raw(uint64_t value) {
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    data_ += char(value ? byte | 0x80 : byte);
  } while (value);
}

// The wire type fills the low three bits: field 1 with type 2 gives 0A, while field 502 with type
// 2 is 4018 and takes two bytes, B2 1F.
void ProtoMessage::key(uint32_t field, int wire) { raw(uint64_t(field) << 3 | uint64_t(wire)); }

ProtoMessage& ProtoMessage::varint(uint32_t field, uint64_t value) {
  key(field, 0);
  raw(value);
  return *this;
}

ProtoMessage& ProtoMessage::bytes(uint32_t field, std::string_view data) {
  key(field, 2);
  raw(data.size());
  data_ += data;
  return *this;
}

ProtoMessage& ProtoMessage::fixed32(uint32_t field, uint32_t value) {
  key(field, 5);
  for (int k = 0; k < 4; ++k) data_ += char((value >> (8 * k)) & 0xff);
  return *this;
}

ProtoMessage& ProtoMessage::packedVarints(uint32_t field, const std::vector<uint64_t>& values) {
  // The values carry no keys of their own and share one length, so an empty list still writes the
  // field, with length 0.
  ProtoMessage body;
  for (uint64_t v : values) body.raw(v);
  return bytes(field, body.data());
}

ProtoMessage& ProtoMessage::packedFloats(uint32_t field, const std::vector<float>& values) {
  std::string body;
  for (float f : values) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int k = 0; k < 4; ++k) body += char((bits >> (8 * k)) & 0xff);
  }
  return bytes(field, body);
}

ProtoMessage& ProtoMessage::entry(uint32_t field, std::string_view key, const ProtoMessage& value) {
  ProtoMessage e;
  e.bytes(1, key).message(2, value);
  return message(field, e);
}

std::string standardManifest() {
  // The root identifier has to equal the key of the model entry, and the paths are relative to the
  // package's Data folder.
  return R"({
    "fileFormatVersion": "1.0.0",
    "itemInfoEntries": {
        "0A1B2C3D-0000-4000-8000-000000000001": {
            "author": "com.apple.CoreML",
            "description": "CoreML Model Specification",
            "name": "model.mlmodel",
            "path": "com.apple.CoreML/model.mlmodel"
        },
        "0A1B2C3D-0000-4000-8000-000000000002": {
            "author": "com.apple.CoreML",
            "description": "CoreML Model Weights",
            "name": "weights",
            "path": "com.apple.CoreML/weights"
        }
    },
    "rootModelIdentifier": "0A1B2C3D-0000-4000-8000-000000000001"
}
)";
}

void writeMLPackage(const std::filesystem::path& package, const std::string& model,
                    const std::optional<std::string>& weightFile, const std::optional<std::string>& manifest) {
  foundation::createDirectories(package);
  foundation::writeFileAtomically(package / "Manifest.json", manifest ? *manifest : standardManifest());
  std::filesystem::path data = package / "Data" / "com.apple.CoreML";
  foundation::writeFileAtomically(data / "model.mlmodel", model);
  if (weightFile) foundation::writeFileAtomically(data / "weights" / "weight.bin", *weightFile);
}

}  // namespace support
