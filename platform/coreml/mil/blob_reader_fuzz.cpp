// Reads arbitrary bytes as a weight file. The first 9 bytes choose the
// reference (offset, dtype, element count); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "coreml/mil/blob_file.h"
#include "coreml/mil/mil_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  uint64_t offset = uint64_t(data[0]) * 64;
  coreml::mil::DType dtypes[] = {coreml::mil::DType::fp16, coreml::mil::DType::fp32, coreml::mil::DType::int8,
                                 coreml::mil::DType::uint8, coreml::mil::DType::int32, coreml::mil::DType::int4};
  coreml::mil::DType dtype = dtypes[data[1] % 6];
  int64_t count = int64_t(data[2]) | int64_t(data[3]) << 8;
  try {
    auto file = coreml::mil::BlobFile::fromBytes(std::string(reinterpret_cast<const char*>(data) + 9, size - 9));
    auto tensor = file->read(offset, dtype, {count});
    volatile float sink = tensor.f && count > 0 ? tensor.fdata()[count - 1] : 0.0f;
    (void)sink;
  } catch (const coreml::mil::MilError&) {
  }
  return 0;
}
