/*
 * Turns a blob file, mapped from disk or held in a string, into tensors. Both factories end in the
 * header check; `read` then validates a record and the data range it points to before it unpacks
 * sub-byte values, uses aligned fp32 in place, or widens into a new tensor. In-place tensors share
 * ownership of the file through their deleter, so the bytes outlive the caller's own pointer.
 * Pages whose values were copied out of a mapping can be handed back to the kernel.
 */
#include "coreml/mil/blob_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coreml/half.h"
#include "coreml/mil/constexpr.h"
#include "coreml/mil/mil_error.h"
#include "foundation/file_io.h"
#include "foundation/unique_fd.h"

namespace coreml::mil {

namespace {

constexpr uint32_t kSentinel = 0xDEADBEEFu;
constexpr size_t kHeaderSize = 64;
constexpr size_t kRecordSize = 64;

// Builds the value from little-endian bytes, so neither the host's byte order nor the alignment of
// `p` matters.
uint32_t read32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t read64(const unsigned char* p) { return uint64_t(read32(p)) | uint64_t(read32(p + 4)) << 32; }

// Blob dtype code, element bits.
struct BlobType {
  DType dtype;
  uint32_t code;
  uint32_t bits;
};

// The code is compared with the one in the record and the bits give the expected size; a dtype
// without a row here, such as boolean, is refused.
constexpr BlobType kBlobTypes[] = {
    {DType::fp16, 1, 16},  {DType::fp32, 2, 32},   {DType::uint8, 3, 8},  {DType::int8, 4, 8},
    {DType::bf16, 5, 16},  {DType::int16, 6, 16},  {DType::uint16, 7, 16}, {DType::int4, 8, 4},
    {DType::uint1, 9, 1},  {DType::uint2, 10, 2},  {DType::uint4, 11, 4}, {DType::uint3, 12, 3},
    {DType::uint6, 13, 6}, {DType::int32, 14, 32}, {DType::uint32, 15, 32},
};

const BlobType* blobType(DType dtype) {
  for (const auto& b : kBlobTypes)
    if (b.dtype == dtype) return &b;
  return nullptr;
}

std::string at(uint64_t offset) { return "weight blob at offset " + std::to_string(offset); }

// What a tensor read in place holds: the file, kept mapped while it lives.
struct InPlace {
  std::shared_ptr<const BlobFile> file;
  // Frees nothing, because the floats belong to the file; the reference to it goes when the
  // deleter itself is destroyed.
  void operator()(float*) const {}
};

}  // namespace

std::shared_ptr<const BlobFile> BlobFile::open(const std::filesystem::path& path) {
  // Opened without blocking, and only as a regular file: a FIFO in a model
  // folder would otherwise hold the load for good.
  const foundation::UniqueFd fd = [&] {
    try {
      return foundation::openRegularFile(path);
    } catch (const foundation::PlatformError& e) {
      throw MilError("cannot open weight file: " + e.description());
    }
  }();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw MilError("cannot read weight file " + path.string() + ": " + std::strerror(errno));
  std::shared_ptr<BlobFile> file(new BlobFile);
  file->size_ = size_t(st.st_size);
  // mmap rejects a zero length, so an empty file stays unmapped with a null `data_` and is refused
  // by the size test in checkHeader.
  if (file->size_ > 0) {
    void* map = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) throw MilError("cannot map weight file " + path.string() + ": " + std::strerror(errno));
    // From here on the destructor unmaps, also when the header check below throws. The mapping
    // stays valid after the descriptor is closed.
    file->mapping_ = map;
    file->data_ = static_cast<const unsigned char*>(map);
  }
  // Weak, since a strong reference to itself would keep the file alive for good; `read` locks it
  // to give in-place tensors their share.
  file->self_ = file;
  try {
    file->checkHeader();
  } catch (const MilError& e) {
    throw MilError("weight file " + path.filename().string() + ": " + e.what());
  }
  return file;
}

std::shared_ptr<const BlobFile> BlobFile::fromBytes(std::string bytes) {
  std::shared_ptr<BlobFile> file(new BlobFile);
  file->owned_ = std::move(bytes);
  // Must follow the move: a short string can keep its characters inside the object, so a pointer
  // taken from `bytes` would dangle.
  file->data_ = reinterpret_cast<const unsigned char*>(file->owned_.data());
  file->size_ = file->owned_.size();
  file->self_ = file;
  file->checkHeader();
  return file;
}

BlobFile::~BlobFile() {
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

void BlobFile::checkHeader() const {
  // Has to come first, as the version is read through `data_`, which is null for an empty file.
  if (size_ < kHeaderSize) throw MilError("file is shorter than its 64-byte header");
  uint32_t version = read32(data_ + 4);
  if (version != 2) throw MilError("unsupported blob storage version " + std::to_string(version));
}

Tensor BlobFile::readSubByte(uint64_t offset, DType dtype, const Shape& shape, const unsigned char* p, uint64_t bytes,
                            uint64_t padding, int bits) const {
  int64_t count = elementCount(shape);
  // Padding must be less than a byte and the remaining bits must match exactly: five uint2 values
  // need 10 bits, so 2 bytes with 6 bits of padding. Testing `bytes * 8 < padding` first keeps the
  // subtraction from wrapping.
  if (padding >= 8 || bytes * 8 < padding || bytes * 8 - padding != uint64_t(count) * uint64_t(bits))
    throw MilError(at(offset) + ": holds " + std::to_string(bytes) + " bytes with " + std::to_string(padding) +
                   " padding bits, the declared " + dtypeName(dtype) + " " + shapeText(shape) + " needs " +
                   std::to_string(uint64_t(count) * uint64_t(bits)) + " bits");
  Tensor t = allocate(dtype, shape);
  for (int64_t k = 0; k < count; ++k) {
    uint32_t v = bitField(p, k, bits);
    // Sign-extends four bits: 0xf ^ 8 is 7, minus 8 gives -1, while 0x2 ^ 8 is 10 and gives 2. The
    // other sub-byte types are unsigned.
    t.imut()[k] = dtype == DType::int4 ? int32_t(v ^ 8u) - 8 : int32_t(v);
  }
  releasePages(p, bytes);
  return t;
}

Tensor BlobFile::read(uint64_t offset, DType dtype, const Shape& shape) const {
  const BlobType* type = blobType(dtype);
  if (type == nullptr) throw MilError(at(offset) + ": dtype " + dtypeName(dtype) + " cannot be stored in a blob");
  if (offset % 64 != 0) throw MilError(at(offset) + ": offset is not 64-byte aligned");
  // `offset > size_` is tested before the subtraction, which would otherwise wrap to a huge
  // remainder.
  if (offset < kHeaderSize || offset > size_ || size_ - offset < kRecordSize)
    throw MilError(at(offset) + ": record lies outside the file of " + std::to_string(size_) + " bytes");
  // Fields used from the record: sentinel at 0, dtype code at 4, byte count at 8, data offset from
  // the start of the file at 16, and padding bits at 24 for sub-byte types.
  const unsigned char* record = data_ + offset;
  if (read32(record) != kSentinel) throw MilError(at(offset) + ": bad record sentinel");
  uint32_t code = read32(record + 4);
  if (code != type->code)
    throw MilError(at(offset) + ": stored dtype code " + std::to_string(code) + " is not " + dtypeName(dtype));
  uint64_t bytes = read64(record + 8);
  uint64_t dataOffset = read64(record + 16);
  // Compares with the room left instead of adding, since `dataOffset + bytes` could wrap past 2^64
  // and look small.
  if (dataOffset > size_ || bytes > size_ - dataOffset)
    throw MilError(at(offset) + ": data lies outside the file");
  int64_t count = elementCount(shape);
  const unsigned char* p = data_ + dataOffset;
  if (type->bits % 8 != 0) return readSubByte(offset, dtype, shape, p, bytes, read64(record + 24), int(type->bits));
  if (bytes != uint64_t(count) * (type->bits / 8))
    throw MilError(at(offset) + ": holds " + std::to_string(bytes) + " bytes, the declared " + dtypeName(dtype) +
                   " " + shapeText(shape) + " needs " + std::to_string(uint64_t(count) * (type->bits / 8)));
  if (dtype == DType::fp32 && dataOffset % alignof(float) == 0) {
    // Used in place: the tensor keeps the mapping alive.
    Tensor t;
    t.dtype = dtype;
    t.shape = shape;
    // The const_cast only meets the tensor's pointer type: a mapped file is PROT_READ, so a write
    // through this pointer would fault.
    t.f = std::shared_ptr<float>(const_cast<float*>(reinterpret_cast<const float*>(p)), InPlace{self_.lock()});
    return t;
  }
  Tensor t = allocate(dtype, shape);
  for (int64_t k = 0; k < count; ++k) {
    switch (dtype) {
      case DType::fp32: {
        uint32_t bits = read32(p + 4 * k);
        std::memcpy(t.fmut() + k, &bits, 4);
        break;
      }
      case DType::bf16: {
        // bf16 is the upper half of a float: 0x3f80 becomes 0x3f800000, which is 1.0.
        uint32_t bits = uint32_t(p[2 * k] | p[2 * k + 1] << 8) << 16;
        std::memcpy(t.fmut() + k, &bits, 4);
        break;
      }
      case DType::fp16: t.fmut()[k] = halfToFloat(uint16_t(p[2 * k] | p[2 * k + 1] << 8)); break;
      case DType::uint8: t.imut()[k] = p[k]; break;
      // The cast restores the sign, so 0xff becomes -1 and not 255.
      case DType::int8: t.imut()[k] = int8_t(p[k]); break;
      case DType::int16: t.imut()[k] = int16_t(uint16_t(p[2 * k] | p[2 * k + 1] << 8)); break;
      case DType::uint16: t.imut()[k] = uint16_t(p[2 * k] | p[2 * k + 1] << 8); break;
      // uint32 keeps its bit pattern in the int32 slot, so 0xffffffff is stored as -1.
      case DType::int32: case DType::uint32: t.imut()[k] = int32_t(read32(p + 4 * k)); break;
      default: break;
    }
  }
  releasePages(p, bytes);
  return t;
}

// The mapped pages of data that now lives widened elsewhere leave the
// process (the page cache keeps them), so a loaded model does not hold its
// weights twice. A later read of the same record maps them in again.
void BlobFile::releasePages(const unsigned char* p, uint64_t bytes) const {
  // Bytes held in a string have no mapping and must not reach madvise, which could discard heap
  // contents for good.
  if (mapping_ == nullptr || bytes == 0 || p < data_ || p > data_ + size_ || bytes > uint64_t(data_ + size_ - p)) return;
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down so that only pages wholly inside the range go and
  // neighbouring records keep theirs. With 4096-byte pages, addresses 5000 to 13000 release just
  // 8192 to 12288; a range without a whole page releases nothing.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void BlobFile::releasePages(const Tensor& tensor, const float* data, int64_t count) {
  // The deleter's type marks a tensor read in place; get_deleter returns null for a widened one.
  const InPlace* in = std::get_deleter<InPlace>(tensor.f);
  if (in && in->file && count > 0) in->file->releasePages(reinterpret_cast<const unsigned char*>(data), uint64_t(count) * 4);
}

}  // namespace coreml::mil
