/*
 * Creates, names and reshapes the executor's tensors and recycles their storage. allocate checks
 * the shape through elementCount, then takes 64-byte-aligned memory from the pool installed on the
 * current thread, or from the system if there is none. The deleter attached to pooled storage
 * hands the buffer back to its own pool when the last tensor sharing it goes, on whichever thread
 * that happens. The choice of pool is therefore per thread, while a pool's lists sit behind a
 * mutex and the size limit is shared by the process.
 */
#include "coreml/mil/tensor.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <new>

#include "coreml/half.h"
#include "coreml/mil/mil_error.h"

namespace coreml::mil {

namespace {

struct DTypeName {
  DType dtype;
  const char* name;
};

constexpr DTypeName kNames[] = {
    {DType::boolean, "bool"}, {DType::string, "string"}, {DType::fp16, "fp16"},   {DType::fp32, "fp32"},
    {DType::fp64, "fp64"},    {DType::bf16, "bf16"},     {DType::int4, "int4"},   {DType::int8, "int8"},
    {DType::int16, "int16"},  {DType::int32, "int32"},   {DType::int64, "int64"}, {DType::uint1, "uint1"},
    {DType::uint2, "uint2"},  {DType::uint3, "uint3"},   {DType::uint4, "uint4"}, {DType::uint6, "uint6"},
    {DType::uint8, "uint8"},  {DType::uint16, "uint16"}, {DType::uint32, "uint32"}, {DType::uint64, "uint64"},
};

// No speech model comes near this; a model file asking for more is refused
// rather than left to the out-of-memory killer.
constexpr int64_t kMaxTensorBytes = int64_t(4) << 30;
std::atomic<int64_t> tensorByteLimit{kMaxTensorBytes};

thread_local BufferPool* currentPool = nullptr;

void* rawAllocate(size_t bytes) { return std::aligned_alloc(64, bytes); }

template <typename T>
std::shared_ptr<T> allocateArray(int64_t count) {
  // Dividing the limit avoids the overflow that multiplying the count could cause. The limit
  // applies to each tensor, not to their sum: at 4 GiB, 2^30 four-byte elements are the most
  // allowed.
  if (count > tensorByteLimit.load(std::memory_order_relaxed) / int64_t(sizeof(T)))
    throw MilError("a tensor of " + std::to_string(count) + " elements exceeds the executor's limit");
  // aligned_alloc wants a multiple of the alignment, so 17 floats (68 bytes) take 128. A count of
  // zero still takes 64, which gives empty tensors a non-null pointer that runOps relies on.
  size_t bytes = size_t(std::max<int64_t>(count, 1)) * sizeof(T);
  bytes = (bytes + 63) / 64 * 64;
  if (BufferPool* pool = currentPool) {
    // The deleter keeps this reference, so the pool outlives its buffers. shared_from_this throws
    // unless a shared_ptr already owns the pool.
    auto owner = pool->shared_from_this();
    void* p = owner->take(bytes);
    if (p == nullptr) throw MilError("cannot allocate " + std::to_string(bytes) + " bytes");
    return std::shared_ptr<T>(static_cast<T*>(p), [owner, bytes](T* q) { owner->give(q, bytes); });
  }
  void* p = rawAllocate(bytes);
  if (p == nullptr) throw MilError("cannot allocate " + std::to_string(bytes) + " bytes");
  return std::shared_ptr<T>(static_cast<T*>(p), [](T* q) { std::free(q); });
}

}  // namespace

// Only waiting buffers are left to free: one still in use holds a reference to the pool, so this
// cannot run before it is returned.
BufferPool::~BufferPool() {
  for (auto& [bytes, p] : free_) std::free(p);
}

// Reuses only a buffer of exactly the same rounded size. The system allocation happens after the
// lock is released.
void* BufferPool::take(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    inUse_ += bytes;
    peak_ = std::max(peak_, inUse_);
    auto it = free_.find(bytes);
    if (it != free_.end()) {
      void* p = it->second;
      free_.erase(it);
      held_ -= bytes;
      return p;
    }
  }
  return rawAllocate(bytes);
}

// peak_ never falls, so the bound only grows. With a peak of 128 bytes and 192 held, a returned 64
// is kept (256 in all) and the next 64 is freed.
void BufferPool::give(void* p, size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    inUse_ -= bytes;
    // Twice the most ever in use at once covers one prediction's sizes;
    // beyond it (inputs of ever new lengths) buffers go back to the system.
    if (held_ + bytes <= 2 * peak_) {
      free_.emplace(bytes, p);
      held_ += bytes;
      return;
    }
  }
  std::free(p);
}

size_t BufferPool::heldBytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

BufferPool* BufferPool::current() { return currentPool; }

// Uses may nest, each restoring the pool it replaced, so they must end in reverse order on the
// thread that made them.
BufferPool::Use::Use(BufferPool* pool) : previous_(currentPool) { currentPool = pool; }
BufferPool::Use::~Use() { currentPool = previous_; }

const char* dtypeName(DType dtype) {
  for (const auto& n : kNames)
    if (n.dtype == dtype) return n.name;
  return "?";
}

// Leaves `dtype` untouched when the name is unknown.
bool parseDType(std::string_view name, DType& dtype) {
  for (const auto& n : kNames) {
    if (name == n.name) {
      dtype = n.dtype;
      return true;
    }
  }
  return false;
}

bool isFloat(DType dtype) {
  return dtype == DType::fp16 || dtype == DType::fp32 || dtype == DType::fp64 || dtype == DType::bf16;
}

bool isComputable(DType dtype) {
  switch (dtype) {
    case DType::boolean: case DType::string: case DType::fp16: case DType::fp32: case DType::int8:
    case DType::int16: case DType::int32: case DType::uint8: case DType::uint16:
      return true;
    default:
      return false;
  }
}

int64_t elementCount(const Shape& shape) {
  // The span ignores zero dimensions: strides are products of the other
  // dimensions, so an empty tensor with huge ones would still overflow them.
  int64_t count = 1, span = 1;
  for (int64_t d : shape) {
    if (d < 0) throw MilError("negative dimension in shape " + shapeText(shape));
    // Tests by division before multiplying, with a factor of 8 to spare. [0, 2^62] has a count of
    // 0 but is refused: its span of 1 exceeds (2^63 - 1) / 2^62 / 8, which is 0. An empty shape
    // counts 1, a scalar.
    if (d != 0 && span > std::numeric_limits<int64_t>::max() / d / 8)
      throw MilError("shape " + shapeText(shape) + " is too large");
    span *= std::max<int64_t>(d, 1);
    count *= d;
  }
  return count;
}

std::string shapeText(const Shape& shape) {
  std::string text = "[";
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k) text += ", ";
    text += shape[k] < 0 ? std::string("?") : std::to_string(shape[k]);
  }
  return text + "]";
}

double Tensor::at(int64_t index) const {
  if (f) return f.get()[index];
  if (i) return i.get()[index];
  return 0;
}

// The minimum means a caller can tighten the limit but not lift it past the built-in one.
void limitTensorBytes(int64_t bytes) { tensorByteLimit.store(std::min(bytes, kMaxTensorBytes)); }

Tensor allocate(DType dtype, Shape shape) {
  Tensor t;
  t.dtype = dtype;
  t.shape = std::move(shape);
  // Runs before the string case returns, so a bad shape throws for strings too.
  int64_t n = elementCount(t.shape);
  if (dtype == DType::string) return t;
  if (isFloat(dtype) || dtype == DType::bf16)
    t.f = allocateArray<float>(n);
  else
    t.i = allocateArray<int32_t>(n);
  return t;
}

Tensor scalarFloat(DType dtype, double value) {
  Tensor t = allocate(dtype, {});
  t.fmut()[0] = float(value);
  roundIfHalf(t);
  return t;
}

Tensor scalarInt(DType dtype, int64_t value) {
  Tensor t = allocate(dtype, {});
  t.imut()[0] = int32_t(value);
  return t;
}

// The shape stays empty, so count() is 1 although neither storage pointer is set.
Tensor stringTensor(std::string value) {
  Tensor t;
  t.dtype = DType::string;
  t.s = std::move(value);
  return t;
}

Tensor reshaped(const Tensor& tensor, Shape shape) {
  if (elementCount(shape) != tensor.count())
    throw MilError("cannot reshape " + shapeText(tensor.shape) + " to " + shapeText(shape));
  Tensor t = tensor;
  t.shape = std::move(shape);
  return t;
}

// Writes in place, so the change shows in each tensor sharing the storage; call it on storage not
// yet handed out, as scalarFloat does.
void roundIfHalf(Tensor& tensor) {
  if (tensor.dtype != DType::fp16 || !tensor.f) return;
  float* p = tensor.fmut();
  int64_t n = tensor.count();
  for (int64_t k = 0; k < n; ++k) p[k] = roundToHalf(p[k]);
}

}  // namespace coreml::mil
