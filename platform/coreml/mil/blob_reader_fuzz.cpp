// Reads arbitrary bytes as a weight file. The first 9 bytes choose the
// reference (offset, dtype, element count); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "coreml/mil/blob_file.h"
#include "coreml/mil/mil_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  uint64_t offset = uint64_t(data[0]) * 64;
  // Every dtype a blob can hold, and one it cannot. The first six keep the
  // codes the early corpus was written with.
  using coreml::mil::DType;
  constexpr DType dtypes[] = {DType::fp16,  DType::fp32,  DType::int8,  DType::uint8, DType::int32,  DType::int4,
                              DType::bf16,  DType::int16, DType::uint16, DType::uint1, DType::uint2,  DType::uint3,
                              DType::uint4, DType::uint6, DType::uint32, DType::boolean};
  DType dtype = dtypes[data[1] % std::size(dtypes)];
  int64_t count = int64_t(data[2]) | int64_t(data[3]) << 8;
  try {
    auto file = coreml::mil::BlobFile::fromBytes(std::string(reinterpret_cast<const char*>(data) + 9, size - 9));
    auto tensor = file->read(offset, dtype, {count});
    // Touch the last element, so a short buffer shows under the sanitizers.
    volatile double sink = count > 0 ? tensor.at(count - 1) : 0.0;
    (void)sink;
  } catch (const coreml::mil::MilError&) {
  }
  return 0;
}
