#pragma once
// The executor's own tensor: a dtype, a shape and shared storage.
//
// Float dtypes (fp16, fp32) are held as 32-bit floats: fp16 weights are
// widened once at load time and fp16 values computed in fp32, which the
// format allows; an explicit cast to fp16 rounds. Integer and bool dtypes are
// held as int32. Storage is shared by copies (reshapes are free), and a
// tensor handed to a kernel is never written: kernels allocate their outputs.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace coreml::mil {

enum class DType {
  boolean, string, fp16, fp32, fp64, bf16,
  int4, int8, int16, int32, int64,
  uint1, uint2, uint3, uint4, uint6, uint8, uint16, uint32, uint64,
};

using Shape = std::vector<int64_t>;

const char* dtypeName(DType dtype);
// The dtype spelled `name` in model.mil, or false.
bool parseDType(std::string_view name, DType& dtype);
bool isFloat(DType dtype);
// Dtypes the executor computes with (everything else is storage only).
bool isComputable(DType dtype);

// Throws MilError on a negative dimension, or when the product of the
// nonzero dimensions (what strides reach) would overflow.
int64_t elementCount(const Shape& shape);
std::string shapeText(const Shape& shape);   // "[1, 3]"

struct Tensor {
  DType dtype = DType::fp32;
  Shape shape;
  std::shared_ptr<float> f;    // float dtypes
  std::shared_ptr<int32_t> i;  // integer and bool dtypes
  std::string s;               // string scalars

  int64_t count() const { return elementCount(shape); }
  int64_t rank() const { return int64_t(shape.size()); }
  bool floating() const { return isFloat(dtype); }
  const float* fdata() const { return f.get(); }
  const int32_t* idata() const { return i.get(); }
  float* fmut() { return f.get(); }
  int32_t* imut() { return i.get(); }
  // The element at a flat index as a double, whatever the storage.
  double at(int64_t index) const;
};

// Storage a model's predictions draw their tensors from. A buffer freed
// during a prediction waits here, by size, for the next tensor of that size,
// so after the first prediction of given shapes a prediction makes no large
// allocation and touches no fresh page. It holds at most twice the most
// that was ever in use at once, so inputs of ever new sizes cannot make it
// grow without bound. Thread-safe; tensors keep their pool alive.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  ~BufferPool();
  void* take(size_t bytes);
  void give(void* p, size_t bytes);
  size_t heldBytes() const;

  // The pool allocate() draws from on this thread, or null.
  static BufferPool* current();

  // While a Use is alive, allocate() on this thread draws from `pool`
  // (null: plain allocations).
  class Use {
   public:
    explicit Use(BufferPool* pool);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    BufferPool* previous_;
  };

 private:
  mutable std::mutex mutex_;
  std::multimap<size_t, void*> free_;
  size_t held_ = 0, inUse_ = 0, peak_ = 0;
};

// A tensor with fresh, uninitialised storage for `shape`.
Tensor allocate(DType dtype, Shape shape);
// Lowers the size past which a tensor is refused (MilError), for a process
// that runs programs under a memory bound of its own tighter than the
// executor's 4 GiB (a fuzzer's).
void limitTensorBytes(int64_t bytes);
Tensor scalarFloat(DType dtype, double value);
Tensor scalarInt(DType dtype, int64_t value);
Tensor stringTensor(std::string value);

// The same storage seen with another shape (counts must agree).
Tensor reshaped(const Tensor& tensor, Shape shape);

// Rounds every element of a float tensor through fp16 when it is fp16-typed.
void roundIfHalf(Tensor& tensor);

}  // namespace coreml::mil
