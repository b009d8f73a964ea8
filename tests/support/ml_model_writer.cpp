/*
 * Lays out a compiled model folder and the weight file that its program text refers to. Blobs are
 * collected first, because each add call returns the offset that the program must quote; write()
 * then puts the text, marker, weights and metadata on disk. Offsets count from the start of the
 * finished file, although the 64-byte file header is only put in front when blobFile() runs. The
 * float helpers produce the exact literals and half bits that the programs and blobs need.
 */
#include "support/ml_model_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/file_io.h"

namespace support {

namespace {

// Emits the low byte first whatever the host's order: 0xDEADBEEF becomes EF BE AD DE.
void put32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out += char((v >> (8 * k)) & 0xff);
}
void put64(std::string& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out += char((v >> (8 * k)) & 0xff);
}

}  // namespace

std::string inputSchemaEntry(const std::string& name, const std::string& dataType, const std::string& shape,
                             const std::string& range) {
  return "{\"name\": \"" + name + "\", \"type\": \"MultiArray\", \"dataType\": \"" + dataType +
         "\", \"shape\": \"" + shape + "\"" + (range.empty() ? "" : ", \"shapeRange\": \"" + range + "\"") + "}";
}

std::string modelMetadata(const std::vector<std::string>& inputs) {
  std::string schema;
  for (const auto& input : inputs) schema += (schema.empty() ? "" : ", ") + input;
  return "[{\"metadataOutputVersion\": \"3.0\", \"specificationVersion\": 9, \"author\": \"vantle tests\", "
         "\"inputSchema\": [" +
         schema + "]}]";
}

uint16_t halfBits(float value) {
  // Through double arithmetic: find the nearest half by scaling.
  uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  double a = std::fabs(double(value));
  if (std::isnan(value)) return 0x7e00;
  // 65520 lies halfway between 65504, the largest finite half, and 65536; the tie goes to
  // infinity.
  if (a >= 65520.0) return uint16_t(sign | 0x7c00);
  if (a < std::ldexp(1.0, -14)) {
    // Subnormal halves count units of 2^-24. Rounding up to 1024 units gives the bits 0x0400,
    // which are already the smallest normal half, so no carry is needed here.
    double units = std::nearbyint(a / std::ldexp(1.0, -24));  // ties to even
    return uint16_t(sign | uint16_t(units));
  }
  int exponent;
  std::frexp(a, &exponent);  // a = m * 2^exponent, m in [0.5, 1)
  int e = exponent - 1;      // a = 1.f * 2^e
  double mantissa = std::nearbyint((a / std::ldexp(1.0, e) - 1.0) * 1024.0);
  // Rounding can reach the next power of two: 1.9999 gives 1024, which becomes mantissa 0 with the
  // exponent one higher, that is 2.0.
  if (mantissa >= 1024) {
    mantissa = 0;
    ++e;
  }
  if (e > 15) return uint16_t(sign | 0x7c00);
  return uint16_t(sign | uint16_t((e + 15) << 10) | uint16_t(mantissa));
}

uint64_t MLModelWriter::addBlob(uint32_t dtypeCode, const std::string& data, uint64_t paddingBits) {
  // The 64 stands for the file header that records_ leaves out. Four floats added first get record
  // offset 64 and data offset 128; their 16 bytes are padded to 64, so the next record starts at
  // 192.
  uint64_t offset = 64 + records_.size();
  std::string record;
  put32(record, 0xDEADBEEFu);
  put32(record, dtypeCode);
  put64(record, data.size());
  put64(record, offset + 64);
  put64(record, paddingBits);
  // Fills the record to 64 bytes (4 + 4 + 8 + 8 + 8 + 32), which the data offset above relies on.
  record.append(32, '\0');
  records_ += record;
  records_ += data;
  while (records_.size() % 64 != 0) records_ += '\0';
  ++count_;
  return offset;
}

uint64_t MLModelWriter::addFloat32(const std::vector<float>& values) {
  std::string data(values.size() * 4, '\0');
  std::memcpy(data.data(), values.data(), data.size());
  return addBlob(2, data);
}

uint64_t MLModelWriter::addFloat16(const std::vector<float>& values) {
  std::string data;
  for (float v : values) {
    uint16_t h = halfBits(v);
    data += char(h & 0xff);
    data += char(h >> 8);
  }
  return addBlob(1, data);
}

std::string MLModelWriter::blobFile() const {
  std::string header;
  put32(header, count_);
  put32(header, 2);
  // Brings the header to the 64 bytes that addBlob counted into its offsets.
  header.append(56, '\0');
  return header + records_;
}

void MLModelWriter::write(const std::filesystem::path& folder, const std::string& program,
                          const std::optional<std::string>& metadataJson) const {
  foundation::createDirectories(folder);
  foundation::writeFileAtomically(folder / "model.mil", program);
  foundation::writeFileAtomically(folder / "coremldata.bin", std::string(83, '\0'));
  if (count_ > 0) foundation::writeFileAtomically(folder / "weights" / "weight.bin", blobFile());
  if (metadataJson) foundation::writeFileAtomically(folder / "metadata.json", *metadataJson);
}

std::string milFloat(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // to_chars writes hex without the "0x", so the sign is taken off here and put before the prefix:
  // -1.5 gives "-0x1.8p+0".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::hex);
  return std::string(std::signbit(value) ? "-0x" : "0x") + std::string(buffer, result.ptr);
}

std::string milFloats(const std::vector<float>& values, const std::vector<int64_t>& shape) {
  size_t at = 0;
  auto nest = [&](auto&& self, size_t depth) -> std::string {
    // The shared index walks the values in row-major order; too few values for the shape make at()
    // throw, and extra ones are ignored.
    if (depth == shape.size()) return milFloat(values.at(at++));
    std::string out = "[";
    for (int64_t k = 0; k < shape[depth]; ++k) out += (k ? ", " : "") + self(self, depth + 1);
    return out + "]";
  };
  return nest(nest, 0);
}

}  // namespace support
