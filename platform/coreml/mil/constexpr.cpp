/*
 * Expands compressed constants into dense tensors, one element at a time. evaluateConstexpr picks
 * the evaluator from the op type, which then fetches its operands by name, checks their types and
 * shapes and fills a new tensor; the cast relabels a copy instead. blockOffset is shared by the
 * evaluators whose parameters apply to blocks of elements. Errors raised through fail carry the op
 * type, and nothing is kept between calls.
 */
#include "coreml/mil/constexpr.h"

#include <algorithm>

#include "coreml/mil/constexpr_sparse.h"
#include "coreml/mil/kernel_support.h"
#include "coreml/mil/mil_error.h"

namespace coreml::mil {

namespace {

using support::rowStrides;

[[noreturn]] void fail(const std::string& type, const std::string& message) { throw MilError(type + ": " + message); }

// The reference points into the operand map, so it is valid only as long as the caller's map.
const Tensor& operand(const std::string& type, const std::map<std::string, Tensor>& operands, const char* name) {
  auto it = operands.find(name);
  if (it == operands.end()) fail(type, std::string("missing operand '") + name + "'");
  return it->second;
}

const Tensor* optional(const std::map<std::string, Tensor>& operands, const char* name) {
  auto it = operands.find(name);
  return it == operands.end() ? nullptr : &it->second;
}

// Offset in a block-shaped tensor (`blocks`) of the block holding element
// `index` of `shape`; every blocks[d] divides shape[d].
int64_t blockOffset(int64_t index, const Shape& shape, const Shape& blocks) {
  // Peels coordinates off the index from the last dimension to the first and divides each by the
  // block's extent. With shape {4, 6} and blocks {2, 3}, index 15 is element [2, 3], which lies in
  // block [1, 1], so the result is 1 + 1 * 3 = 4.
  int64_t offset = 0, scale = 1;
  for (size_t d = shape.size(); d-- > 0;) {
    int64_t p = index % shape[d];
    index /= shape[d];
    offset += p / (shape[d] / blocks[d]) * scale;
    scale *= blocks[d];
  }
  return offset;
}

std::vector<Tensor> affineDequantize(const std::string& type, const std::map<std::string, Tensor>& ops) {
  const Tensor& q = operand(type, ops, "quantized_data");
  const Tensor& zp = operand(type, ops, "zero_point");
  const Tensor& scale = operand(type, ops, "scale");
  if (!scale.f || !q.i) fail(type, "needs integer data and a float scale");
  int64_t axis = optional(ops, "axis") ? int64_t(ops.at("axis").at(0)) : 0;
  if (axis < 0) axis += q.rank();
  // The lower limit of 1 lets a scalar pass with axis 0.
  if (axis < 0 || axis >= std::max<int64_t>(q.rank(), 1)) fail(type, "axis out of range");
  auto span = support::aroundAxis(q.shape, axis);
  int64_t along = span.length, inner = span.inner;
  for (const Tensor* t : {&zp, &scale})
    if (t->count() != 1 && t->count() != along) fail(type, "scale and zero_point must be scalars or have " + std::to_string(along) + " entries");
  Tensor out = allocate(scale.dtype, q.shape);
  for (int64_t k = 0; k < q.count(); ++k) {
    // Coordinate of element k along the axis. For shape {2, 3, 4} and axis 1, where inner is 4 and
    // along is 3, element 17 gives 17 / 4 = 4 and 4 % 3 = 1.
    int64_t c = (k / inner) % along;
    // scale and zero_point are indexed separately, so one may be a single value while the other
    // has an entry per position. A scale of 0.5 and zero point of 10 turn 14 into 2.
    double s = scale.at(scale.count() == 1 ? 0 : c), z = zp.at(zp.count() == 1 ? 0 : c);
    out.fmut()[k] = float(s * (q.at(k) - z));
  }
  return {out};
}

std::vector<Tensor> blockwiseShiftScale(const std::string& type, const std::map<std::string, Tensor>& ops) {
  const Tensor& data = operand(type, ops, "data");
  const Tensor& scale = operand(type, ops, "scale");
  const Tensor* offset = optional(ops, "offset");
  if (!scale.f) fail(type, "scale must be float");
  if (scale.rank() != data.rank()) fail(type, "scale must have the rank of data");
  // Establishes what blockOffset needs: each block count is nonzero and divides its dimension. The
  // zero test comes first because the remainder would otherwise divide by zero.
  for (size_t d = 0; d < data.shape.size(); ++d)
    if (scale.shape[d] == 0 || data.shape[d] % scale.shape[d] != 0) fail(type, "scale shape " + shapeText(scale.shape) + " does not divide data " + shapeText(data.shape));
  if (offset && offset->shape != scale.shape) fail(type, "offset must have the shape of scale");
  Tensor out = allocate(scale.dtype, data.shape);
  for (int64_t k = 0; k < data.count(); ++k) {
    int64_t b = blockOffset(k, data.shape, scale.shape);
    out.fmut()[k] = float(scale.at(b) * (data.at(k) - (offset ? offset->at(b) : 0.0)));
  }
  return {out};
}

// Only allocates the result in the table's dtype; no entry is read here. Both forms of lutToDense
// fill it themselves.
Tensor lookUp(const Tensor& lut, Shape shape) {
  Tensor out = allocate(lut.dtype, std::move(shape));
  return out;
}

// The presence of the shape operand selects the form: packed indices with one table, or one index
// per element with a table for each block.
std::vector<Tensor> lutToDense(const std::string& type, const std::map<std::string, Tensor>& ops) {
  const Tensor& indices = operand(type, ops, "indices");
  const Tensor& lut = operand(type, ops, "lut");
  if (const Tensor* shapeT = optional(ops, "shape")) {
    // Packed n-bit fields in uint8 bytes, one table for the whole tensor.
    Shape shape(shapeT->idata(), shapeT->idata() + shapeT->count());
    int64_t entries = lut.count();
    // The index width follows from the table size: 16 entries give 4 bits, while 10 also stop at 4
    // but fail the check because 16 is not 10. A single entry would need 0 bits and is refused.
    int bits = 0;
    while ((int64_t(1) << bits) < entries) ++bits;
    if ((int64_t(1) << bits) != entries || bits < 1 || bits > 8) fail(type, "lut size must be a power of two up to 256");
    int64_t n = elementCount(shape);
    if (indices.count() * 8 < n * bits) fail(type, "indices hold too few bits for shape " + shapeText(shape));
    // The tensor holds each packed byte in a wider integer, so the bytes are narrowed into a
    // contiguous buffer that bitField can read.
    std::vector<unsigned char> bytes(size_t(indices.count()));
    for (int64_t k = 0; k < indices.count(); ++k) bytes[size_t(k)] = static_cast<unsigned char>(indices.idata()[k]);
    Tensor out = lookUp(lut, shape);
    for (int64_t k = 0; k < n; ++k) {
      // A field of this width cannot exceed entries - 1, so no range check is needed, unlike in
      // the per-block form.
      uint32_t i = bitField(bytes.data(), k, bits);
      support::setElement(out, k, lut.at(i));
    }
    return {out};
  }
  // Per-block tables: lut [B_0 .. B_{K-1}, 2^N, V].
  int64_t K = indices.rank();
  if (lut.rank() != K + 2) fail(type, "lut must have the rank of indices plus two");
  Shape blocks(lut.shape.begin(), lut.shape.begin() + K);
  int64_t entries = lut.shape[size_t(K)], V = lut.shape[size_t(K + 1)];
  for (int64_t d = 0; d < K; ++d)
    if (blocks[size_t(d)] == 0 || indices.shape[size_t(d)] % blocks[size_t(d)] != 0) fail(type, "lut blocks do not divide indices");
  int64_t axis = 0;
  // With V equal to 1 each index stands for one value, so vector_axis is not required and the
  // output keeps the shape of indices.
  if (V > 1) {
    const Tensor* va = optional(ops, "vector_axis");
    if (!va) fail(type, "vector_axis is required when vectors are longer than 1");
    axis = int64_t(va->at(0));
    if (axis < 0) axis += K;
    if (axis < 0 || axis >= K) fail(type, "vector_axis out of range");
  }
  Shape shape = indices.shape;
  if (V > 1) shape[size_t(axis)] *= V;
  Tensor out = lookUp(lut, shape);
  auto outStrides = rowStrides(shape);
  for (int64_t k = 0; k < indices.count(); ++k) {
    int64_t index = indices.idata()[k];
    if (index < 0 || index >= entries) fail(type, "index " + std::to_string(index) + " outside the table");
    int64_t table = blockOffset(k, indices.shape, blocks);
    // Position of element k in the output, with the vector axis scaled by V.
    int64_t rest = k, at = 0;
    // For indices {2, 3}, V = 2 and axis 0 the output is {4, 3} with strides {3, 1}. Element 4 is
    // [1, 1], so at = 1 + 2 * 3 = 7, and its two values go to 7 and 10.
    for (int64_t d = K; d-- > 0;) {
      int64_t p = rest % indices.shape[size_t(d)];
      rest /= indices.shape[size_t(d)];
      at += (d == axis && V > 1 ? p * V : p) * outStrides[size_t(d)];
    }
    for (int64_t v = 0; v < V; ++v) {
      // Tables lie one after another, each with entries rows of V values. Table 1, 4 entries,
      // index 2, V = 2 and v = 1 read position (4 + 2) * 2 + 1 = 13.
      double value = lut.at((table * entries + index) * V + v);
      int64_t to = at + v * (V > 1 ? outStrides[size_t(axis)] : 0);
      support::setElement(out, to, value);
    }
  }
  return {out};
}

// With a shape operand the mask is packed bits, lowest bit first; without one it has an entry per
// element and supplies the shape itself.
std::vector<Tensor> sparseToDense(const std::string& type, const std::map<std::string, Tensor>& ops) {
  const Tensor& data = operand(type, ops, "nonzero_data");
  const Tensor& mask = operand(type, ops, "mask");
  Shape shape;
  std::vector<bool> set;
  if (const Tensor* shapeT = optional(ops, "shape")) {
    shape.assign(shapeT->idata(), shapeT->idata() + shapeT->count());
    int64_t n = elementCount(shape);
    if (mask.count() * 8 < n) fail(type, "mask holds too few bits");
    // Element 10 is bit 2 of byte 1.
    for (int64_t k = 0; k < n; ++k) set.push_back((mask.idata()[k / 8] >> (k % 8)) & 1);
  } else {
    shape = mask.shape;
    for (int64_t k = 0; k < mask.count(); ++k) set.push_back(mask.idata()[k] != 0);
  }
  Tensor out = allocate(data.dtype, shape);
  // Values are consumed in row-major order of the set positions: mask 0 1 0 1 with data 5, 7 gives
  // 0 5 0 7. The counts must match exactly, so a shortage fails inside the loop and a surplus
  // after it.
  int64_t next = 0;
  for (size_t k = 0; k < set.size(); ++k) {
    double v = 0;
    if (set[k]) {
      if (next >= data.count()) fail(type, "mask sets more positions than nonzero_data holds");
      v = data.at(next++);
    }
    support::setElement(out, int64_t(k), v);
  }
  if (next != data.count()) fail(type, "nonzero_data holds more values than the mask sets");
  return {out};
}

std::vector<Tensor> castConstant(const std::string& type, const std::map<std::string, Tensor>& ops) {
  Tensor t = operand(type, ops, "source_val");
  const Tensor& to = operand(type, ops, "output_dtype");
  DType dtype;
  if (!parseDType(to.s, dtype) || !isFloat(dtype) || !t.f) fail(type, "only float-to-float casts are supported");
  // roundIfHalf is given nothing but the tensor, so the new dtype has to be in place before the
  // call.
  t.dtype = dtype;
  roundIfHalf(t);
  return {t};
}

}  // namespace

// Searching backwards from position 0 can only match at the start, so this is a prefix test. An
// unknown op with the prefix passes here and is rejected by evaluateConstexpr.
bool isConstexprOp(const std::string& type) { return type.rfind("constexpr_", 0) == 0; }

int subByteBits(DType dtype) {
  switch (dtype) {
    case DType::int4: case DType::uint4: return 4;
    case DType::uint1: return 1;
    case DType::uint2: return 2;
    case DType::uint3: return 3;
    case DType::uint6: return 6;
    default: return 0;
  }
}

// Collects the field bit by bit, so it may straddle bytes: index 2 at 3 bits starts at bit 6 and
// takes two bits from byte 0 and one from byte 1. The caller must make sure the buffer covers the
// field.
uint32_t bitField(const unsigned char* bytes, int64_t index, int bits) {
  uint64_t start = uint64_t(index) * uint64_t(bits);
  uint32_t value = 0;
  for (int b = 0; b < bits; ++b) {
    uint64_t bit = start + uint64_t(b);
    value |= uint32_t((bytes[bit / 8] >> (bit % 8)) & 1u) << b;
  }
  return value;
}

std::vector<Tensor> evaluateConstexpr(const std::string& type, const std::map<std::string, Tensor>& operands) {
  if (type == "constexpr_affine_dequantize") return affineDequantize(type, operands);
  if (type == "constexpr_blockwise_shift_scale") return blockwiseShiftScale(type, operands);
  if (type == "constexpr_lut_to_dense") return lutToDense(type, operands);
  if (type == "constexpr_sparse_to_dense") return sparseToDense(type, operands);
  if (type == "constexpr_cast") return castConstant(type, operands);
  if (isSparseConstexpr(type)) return evaluateSparseConstexpr(type, operands);
  throw MilError("unknown op '" + type + "'");
}

}  // namespace coreml::mil
