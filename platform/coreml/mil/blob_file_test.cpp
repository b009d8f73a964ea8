// The weight blob reader: every reference checked before data is read.
#include "coreml/mil/blob_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "coreml/half.h"
#include "coreml/mil/mil_error.h"
#include "coreml/ml_test_helpers.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace coreml::mil {
namespace {

// Overwrites four bytes in little-endian order, the order in which the reader assembles them.
void patch32(std::string& bytes, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) bytes[at + size_t(k)] = char((v >> (8 * k)) & 0xff);
}
void patch64(std::string& bytes, size_t at, uint64_t v) {
  for (int k = 0; k < 8; ++k) bytes[at + size_t(k)] = char((v >> (8 * k)) & 0xff);
}

TEST(BlobFile, ReadsValidBlobs) {
  support::MLModelWriter writer;
  std::vector<float> a(500, 0.5f);
  uint64_t first = writer.addFloat32(a);
  // All three values are exact in binary16, 65504 being its largest finite one, so the checks can
  // compare without a tolerance.
  uint64_t second = writer.addFloat16({1.5f, -2, 65504});
  EXPECT_EQ(first, 64u);
  EXPECT_EQ(second, 2176u);  // 128 + 2000 rounded up to 64
  std::string bytes = writer.blobFile();
  // Reserved fields may hold anything.
  for (size_t k = 0; k < 32; ++k) bytes[64 + 32 + k] = char(0xAB);
  auto file = BlobFile::fromBytes(bytes);
  Tensor t = file->read(first, DType::fp32, {500});
  EXPECT_EQ(t.fdata()[499], 0.5f);
  Tensor h = file->read(second, DType::fp16, {3});
  EXPECT_EQ(h.fdata()[0], 1.5f);
  EXPECT_EQ(h.fdata()[2], 65504.0f);
}

// Each case breaks one thing, either in the bytes or in the reference passed to `read`, and the
// expected message shows that the intended check fired and not an earlier one.
TEST(BlobFile, RefusesBadReferences) {
  support::MLModelWriter writer;
  writer.addFloat32({1, 2, 3, 4});
  const std::string good = writer.blobFile();
  struct Case {
    std::string name;
    // The overflow case stores a byte count of 2^64 - 9: added to the data offset 128 it would
    // wrap to 119 and seem to fit.
    std::function<void(std::string&)> corrupt;
    uint64_t offset;
    DType dtype;
    // The dtype case asks for eight fp16 values, 16 bytes like the four floats stored, so the size
    // agrees and just the code differs.
    Shape shape;
    std::string expected;
  } cases[] = {
      {"bad sentinel", [](std::string& b) { b[64] = 0; }, 64, DType::fp32, {4}, "bad record sentinel"},
      {"dtype disagrees", [](std::string&) {}, 64, DType::fp16, {8}, "stored dtype code 2 is not fp16"},
      {"size disagrees", [](std::string&) {}, 64, DType::fp32, {5}, "needs 20"},
      {"offset past end", [](std::string&) {}, 4096, DType::fp32, {4}, "record lies outside the file"},
      {"unaligned", [](std::string&) {}, 65, DType::fp32, {4}, "not 64-byte aligned"},
      {"data past end", [](std::string& b) { patch64(b, 64 + 16, 1u << 20); }, 64, DType::fp32, {4}, "data lies outside the file"},
      {"size overflows", [](std::string& b) { patch64(b, 64 + 8, ~uint64_t(0) - 8); }, 64, DType::fp32, {4}, "data lies outside the file"},
      {"bool has no blob", [](std::string&) {}, 64, DType::boolean, {4}, "cannot be stored in a blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so one corruption cannot leak into the next.
    std::string bytes = good;
    c.corrupt(bytes);
    try {
      BlobFile::fromBytes(bytes)->read(c.offset, c.dtype, c.shape);
      // Reached when nothing was thrown, so a bad reference that is accepted fails the test.
      ADD_FAILURE() << "read";
    } catch (const MilError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  std::string v1 = good;
  // The version sits at byte 4 of the header, and the reader accepts 2 alone.
  patch32(v1, 4, 1);
  EXPECT_THROW(BlobFile::fromBytes(v1), MilError);
  EXPECT_THROW(BlobFile::fromBytes(std::string(10, '\0')), MilError);
}

TEST(BlobFile, UnpacksSubByteBlobs) {
  support::MLModelWriter writer;
  // Values are packed from the lowest bits up: in 0x2f the low nibble 0xf is -1 and the high
  // nibble is 2.
  uint64_t i4 = writer.addBlob(8, std::string("\x2f", 1), 0);
  // 0x6c holds 0, 3, 2, 1 from its low bits upward and the next byte the final 3: 10 bits used, 6
  // of padding.
  uint64_t u2 = writer.addBlob(10, std::string("\x6c\x03", 2), 6);
  // The 9 bits of 0x1f5 split into 5, 6 and 7; the last value straddles the two bytes.
  uint64_t u3 = writer.addBlob(12, std::string("\xf5\x01", 2), 7);
  // Eight bits of padding would be a whole spare byte, which the reader refuses.
  uint64_t badPadding = writer.addBlob(10, std::string("\x6c\x03", 2), 8);
  auto file = BlobFile::fromBytes(writer.blobFile());
  struct Case {
    uint64_t offset;
    DType dtype;
    std::vector<int32_t> expected;
  } cases[] = {{i4, DType::int4, {-1, 2}}, {u2, DType::uint2, {0, 3, 2, 1, 3}}, {u3, DType::uint3, {5, 6, 7}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(dtypeName(c.dtype));
    Tensor t = file->read(c.offset, c.dtype, {int64_t(c.expected.size())});
    EXPECT_EQ(std::vector<int32_t>(t.idata(), t.idata() + t.count()), c.expected);
  }
  EXPECT_THROW(file->read(u2, DType::uint2, {4}), MilError);  // 16 - 6 bits is not 4 x 2
  EXPECT_THROW(file->read(badPadding, DType::uint2, {5}), MilError);
}

// A weight read in place gives its pages back once its values live
// elsewhere, and reads right afterwards; any other tensor is left alone.
TEST(BlobFile, ReleasesThePagesOfAWeightReadInPlace) {
  support::TempHome home;
  support::MLModelWriter writer;
  std::vector<float> values(64 * 1024);
  // Varied, mostly nonzero values, so pages that came back as zeros would be noticed.
  for (size_t k = 0; k < values.size(); ++k) values[k] = float(k % 1000);
  const uint64_t weight = writer.addFloat32(values), bias = writer.addFloat32({1, 2, 3});
  const uint64_t half = writer.addFloat16({1.5f, 2.5f});
  writer.write(home.root() / "M.mlmodelc", "program(1.0)\n{\n}\n");
  auto file = BlobFile::open(home.root() / "M.mlmodelc" / "weights" / "weight.bin");
  Tensor w = file->read(weight, DType::fp32, {int64_t(values.size())}), b = file->read(bias, DType::fp32, {3});
  const size_t bytes = values.size() * 4;
  volatile float sum = 0;
  // The volatile sum forces every float to be loaded, which brings the mapped pages into memory
  // before they are counted.
  for (int64_t k = 0; k < w.count(); ++k) sum = sum + w.fdata()[k];
  // The data is 262144 bytes, the size of 64 pages of 4096, but starts 128 bytes into the file, so
  // just 63 whole pages lie inside it.
  EXPECT_GE(coreml::testing::residentPages(w.fdata(), bytes), bytes / 4096 - 1);
  BlobFile::releasePages(w, w.fdata(), w.count());
  EXPECT_EQ(coreml::testing::residentPages(w.fdata(), bytes), 0u);
  EXPECT_TRUE(std::equal(values.begin(), values.end(), w.fdata())) << "read again from the file";
  // The bias data shares a page with the tail of the weight, and must still read right after the
  // release.
  EXPECT_EQ(b.fdata()[2], 3.0f);
  // Widened, or not from a mapped file: nothing is given back.
  Tensor widened = file->read(half, DType::fp16, {2});
  // A widened tensor lacks the in-place deleter, so the call stops there.
  BlobFile::releasePages(widened, widened.fdata(), 2);
  EXPECT_EQ(widened.fdata()[1], 2.5f);
  auto held = BlobFile::fromBytes(writer.blobFile());
  Tensor inMemory = held->read(weight, DType::fp32, {int64_t(values.size())});
  // This tensor is read in place too, but its file has no mapping, so the member overload returns
  // early and the heap bytes survive.
  BlobFile::releasePages(inMemory, inMemory.fdata(), inMemory.count());
  EXPECT_TRUE(std::equal(values.begin(), values.end(), inMemory.fdata()));
}

}  // namespace
}  // namespace coreml::mil
