#pragma once
// Reading weights from a MIL blob storage file ("weights/weight.bin").
//
// The file is memory-mapped read-only. Every reference is checked before a
// byte of data is touched: header version, 64-byte record alignment, the
// record's sentinel, its dtype code against the declared dtype, and the data
// range against the file size (overflow-safe). fp32 data is used in place;
// fp16 is widened once; integer blobs are widened to int32.
// A BlobFile is immutable and safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "coreml/mil/tensor.h"

namespace coreml::mil {

class BlobFile {
 public:
  // Maps `path`, a regular file (a FIFO or device is refused unopened);
  // throws MilError when it cannot be opened or has no valid header.
  static std::shared_ptr<const BlobFile> open(const std::filesystem::path& path);
  // Reads from bytes held in memory (for the fuzzer and tests).
  static std::shared_ptr<const BlobFile> fromBytes(std::string bytes);

  ~BlobFile();
  BlobFile(const BlobFile&) = delete;
  BlobFile& operator=(const BlobFile&) = delete;

  // The tensor stored at record `offset`, declared as `dtype` of `shape`.
  // Throws MilError naming the offset when the record does not fit.
  Tensor read(uint64_t offset, DType dtype, const Shape& shape) const;

  size_t size() const noexcept { return size_; }

  // Gives back the resident pages of `count` floats at `data`, which lie in
  // `tensor`, when the tensor is fp32 read in place from a mapped file and
  // its values now live elsewhere (packed or reordered at load); does
  // nothing for any other tensor. A later read maps them in again.
  static void releasePages(const Tensor& tensor, const float* data, int64_t count);

 private:
  BlobFile() = default;
  void checkHeader() const;
  Tensor readSubByte(uint64_t offset, DType dtype, const Shape& shape, const unsigned char* data, uint64_t bytes,
                     uint64_t padding, int bits) const;
  void releasePages(const unsigned char* data, uint64_t bytes) const;

  std::weak_ptr<const BlobFile> self_;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  void* mapping_ = nullptr;
  std::string owned_;
};

}  // namespace coreml::mil
