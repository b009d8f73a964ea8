// Compressed-weight ops, run once while the program loads (their operands
// are constants), so that a compressed model runs as a plain float one:
// affine dequantisation, casts, look-up tables, sparse masks and blockwise
// shift-and-scale, in their iOS16 and iOS18 forms. Also the runtime
// quantize and dequantize of iOS17.
#include <algorithm>
#include <cmath>

#include "coreml/mil/blob_file.h"
#include "coreml/mil/kernel_support.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

using support::rowStrides;

// Kernels fetch their index, mask and quantised operands through this check before they read
// idata().
const Tensor& integers(const OpContext& c, const char* name) {
  const Tensor& t = c.required(name);
  if (!t.i) c.fail(std::string(name) + " must hold integers");
  return t;
}

// A per-axis operand: a scalar, or a vector as long as the axis.
double perAxis(const Tensor& t, int64_t channel) { return t.count() == 1 ? t.at(0) : t.at(channel); }

void affineDequantizeKernel(OpContext& c) {
  const Tensor& q = integers(c, "quantized_data");
  const Tensor& scale = c.required("scale");
  const Tensor& zero = c.required("zero_point");
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), q.rank());
  // A rank 0 tensor has no axis to look up, so it counts as one channel with stride 1.
  int64_t n = q.rank() == 0 ? 1 : q.shape[size_t(axis)];
  for (const Tensor* t : {&scale, &zero})
    if (t->count() != 1 && t->count() != n) c.fail("scale and zero_point must be scalars or hold one value per channel of the axis");
  auto qs = rowStrides(q.shape);
  int64_t stride = q.rank() == 0 ? 1 : qs[size_t(axis)];
  Tensor out = allocate(scale.dtype, q.shape);
  for (int64_t k = 0; k < q.count(); ++k) {
    // Dividing by the axis stride and wrapping at its length recovers the axis coordinate from the
    // flat position. For shape [2, 3] and axis 0 the stride is 3, so element 4 is in channel 1.
    // The max only keeps the divisor nonzero.
    int64_t ch = (k / stride) % std::max<int64_t>(n, 1);
    // The zero point is subtracted before scaling: with scale 0.5 and zero point 128, a stored 130
    // becomes 1.0.
    out.fmut()[k] = float(perAxis(scale, ch) * (q.idata()[k] - perAxis(zero, ch)));
  }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

void castKernel(OpContext& c) {
  // The elements are copied in the storage they already have and only the dtype label changes, so
  // the rounding must come after the new label is set.
  Tensor out = support::copyOf(c.required("source_val"));
  out.dtype = c.declaredDType(0);
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

// Inverts entries = 2^bits for the listed widths, so 16 entries give 4 bits. A table of 32 or 128
// entries is refused because 5 and 7 are not in the list.
int bitsFor(const OpContext& c, int64_t entries) {
  for (int bits : {1, 2, 3, 4, 6, 8})
    if (entries == (int64_t(1) << bits)) return bits;
  c.fail("a look-up table of " + std::to_string(entries) + " entries is not 2, 4, 8, 16, 64 or 256 long");
}

// Bytes (held one per int32) packed again, so their bit fields can be read.
std::vector<unsigned char> bytesOf(const Tensor& t) {
  std::vector<unsigned char> bytes(size_t(t.count()));
  // The cast keeps the low eight bits, so a byte held as -1 is packed as 255 with its bit pattern
  // intact.
  for (int64_t k = 0; k < t.count(); ++k) bytes[size_t(k)] = static_cast<unsigned char>(t.idata()[k]);
  return bytes;
}

// Sizes are checked here before callers multiply them into an element count and allocate from it.
// A zero size is allowed and gives an empty tensor.
Shape shapeParam(const OpContext& c) {
  Shape shape = c.intsParam("shape");
  for (int64_t d : shape)
    if (d < 0) c.fail("shape must not hold negative sizes");
  return shape;
}

// iOS16: packed n-bit indices into one flat table.
void lutFlat(OpContext& c) {
  const Tensor& indices = integers(c, "indices");
  const Tensor& lut = c.required("lut");
  Shape shape = shapeParam(c);
  int bits = bitsFor(c, lut.count());
  int64_t count = elementCount(shape);
  auto bytes = bytesOf(indices);
  // The packed data must cover the whole shape before it is unpacked. Ten 4-bit indices need 40
  // bits, so five bytes are enough and four are refused.
  if (uint64_t(bytes.size()) * 8 < uint64_t(count) * uint64_t(bits)) c.fail("indices hold too few bits for the shape");
  std::vector<int32_t> index(static_cast<size_t>(count));
  unpackBits(bytes.data(), uint32_t(bits), false, count, index.data());
  Tensor out = allocate(lut.dtype, shape);
  // bitsFor has established that the table holds exactly 2^bits entries, which covers every value
  // an unsigned index of that width can take.
  for (int64_t k = 0; k < count; ++k) support::copyElement(lut, index[size_t(k)], out, k);
  c.setOutput(0, std::move(out));
}

// iOS18: indices shaped like the output (but along vector_axis); a table per
// block, each entry V values long.
void lutBlocked(OpContext& c) {
  const Tensor& indices = integers(c, "indices");
  const Tensor& lut = c.required("lut");
  int64_t R = indices.rank();
  // The table's leading R dimensions count the blocks along each dimension of indices; the last
  // two are the entries per table and the values per entry.
  if (lut.rank() != R + 2) c.fail("lut must have the rank of indices plus two");
  int64_t entries = lut.shape[size_t(R)], V = lut.shape[size_t(R + 1)];
  // Called only for its check on the table length; the indices here are already one per element,
  // so the width is not needed.
  bitsFor(c, entries);
  std::vector<int64_t> blockSize(static_cast<size_t>(R));
  for (int64_t d = 0; d < R; ++d) {
    int64_t blocks = lut.shape[size_t(d)];
    // Requiring at least one block keeps the modulo and the division defined. A zero-length
    // dimension gives a block size of 0, but then there are no indices and the loop that divides
    // by it does not run.
    if (blocks < 1 || indices.shape[size_t(d)] % blocks != 0) c.fail("lut blocks must divide the indices' dimensions");
    blockSize[size_t(d)] = indices.shape[size_t(d)] / blocks;
  }
  // With one value per entry there is no axis to widen, and -1 matches no dimension in the d ==
  // axis test below.
  int64_t axis = V > 1 ? normaliseAxis(c, c.intParam("vector_axis", -1000000), R) : -1;
  Shape shape = indices.shape;
  if (V > 1) shape[size_t(axis)] *= V;
  auto ls = rowStrides(lut.shape), os = rowStrides(shape);
  Tensor out = allocate(lut.dtype, shape);
  std::vector<int64_t> p(size_t(R), 0);
  for (int64_t k = 0; k < indices.count(); ++k) {
    int64_t entry = indices.idata()[k];
    // Unlike the packed form, these indices come straight from the operand and can hold any
    // integer, so each is checked before it is used as an offset.
    if (entry < 0 || entry >= entries) c.fail("index " + std::to_string(entry) + " is outside the table");
    // base finds the entry within the table of the element's block, and to finds its place in the
    // widened output. For indices [4, 6] and lut [2, 1, 16, 1], position [3, 2] lies in block [1,
    // 0], so entry 5 is at 5 + 1 * 16 = 21.
    int64_t base = entry * ls[size_t(R)], to = 0;
    for (int64_t d = 0; d < R; ++d) {
      base += (p[size_t(d)] / blockSize[size_t(d)]) * ls[size_t(d)];
      to += (d == axis ? p[size_t(d)] * V : p[size_t(d)]) * os[size_t(d)];
    }
    // An entry's V values are adjacent in the table but lie one axis stride apart in the output.
    for (int64_t v = 0; v < V; ++v) support::copyElement(lut, base + v, out, to + (V > 1 ? v * os[size_t(axis)] : 0));
    // Advances p to the next row-major position, carrying from the last dimension leftwards, so
    // that it always matches k.
    for (size_t d = size_t(R); d-- > 0;) {
      if (++p[d] < indices.shape[d]) break;
      p[d] = 0;
    }
  }
  c.setOutput(0, std::move(out));
}

void lutToDenseKernel(OpContext& c) {
  // Only the packed form needs a shape input, because packed bytes do not reveal the output's
  // dimensions; its presence selects the form.
  if (c.input("shape")) lutFlat(c);
  else lutBlocked(c);
}

// The dense tensor: zeros, with the set mask positions taken in order from
// `values`.
Tensor scatterMask(const OpContext& c, const std::vector<bool>& mask, const Shape& shape, const Tensor& values) {
  int64_t set = std::count(mask.begin(), mask.end(), true);
  // Equal counts are required up front, so next below can neither run past the values nor leave
  // some unused.
  if (set != values.count()) c.fail("the mask sets " + std::to_string(set) + " positions for " + std::to_string(values.count()) + " values");
  Tensor out = allocate(values.dtype, shape);
  for (int64_t k = 0, next = 0; k < int64_t(mask.size()); ++k) {
    // Values go in by mask order: mask 0 1 1 0 with values 7 and 9 gives 0 7 9 0. The other
    // positions are written explicitly as zero.
    if (mask[size_t(k)]) support::copyElement(values, next++, out, k);
    else support::setElement(out, k, 0);
  }
  return out;
}

// Expands either mask form to one flag per dense element. The unpacked form is read without a
// length check, which holds because its caller then passes the mask's own shape.
std::vector<bool> maskOf(const OpContext& c, const Tensor& mask, const Shape& shape, bool packed) {
  int64_t count = elementCount(shape);
  std::vector<bool> bits(static_cast<size_t>(count));
  if (packed) {
    if (mask.count() * 8 < count) c.fail("mask holds too few bits for the shape");
    // Bits are taken from the lowest upwards, so position 10 is bit 2 of byte 1.
    for (int64_t k = 0; k < count; ++k) bits[size_t(k)] = (mask.idata()[k / 8] >> (k % 8)) & 1;
  } else {
    for (int64_t k = 0; k < count; ++k) bits[size_t(k)] = mask.idata()[k] != 0;
  }
  return bits;
}

void sparseToDenseKernel(OpContext& c) {
  const Tensor& values = c.required("nonzero_data");
  const Tensor& mask = integers(c, "mask");
  bool flat = c.input("shape") != nullptr;
  // A mask given without a shape input already has the dense shape; with one, it is a packed run
  // of bits.
  Shape shape = flat ? shapeParam(c) : mask.shape;
  c.setOutput(0, scatterMask(c, maskOf(c, mask, shape, flat), shape, values));
}

// Block coordinates of a dense position for a `scale` of the same rank.
int64_t blockOffset(const std::vector<int64_t>& p, const Shape& data, const Shape& scale) {
  int64_t at = 0;
  // Each coordinate is divided by its block size and folded into a row-major offset. For data [4,
  // 6] and scale [2, 3], position [3, 4] falls in block [1, 2], so the offset is 1 * 3 + 2 = 5.
  // checkBlocks must have passed first, or the divisions may not be exact.
  for (size_t d = 0; d < p.size(); ++d) at = at * scale[d] + p[d] / (data[d] / scale[d]);
  return at;
}

// Establishes what blockOffset relies on: equal ranks, at least one block per dimension and whole
// blocks. As offset must match scale in shape, one block offset indexes both.
void checkBlocks(const OpContext& c, const Shape& data, const Tensor& scale, const Tensor* offset) {
  if (scale.rank() != int64_t(data.size())) c.fail("scale must have the rank of data");
  for (size_t d = 0; d < data.size(); ++d)
    if (scale.shape[d] < 1 || data[d] % scale.shape[d] != 0) c.fail("scale " + shapeText(scale.shape) + " does not divide data " + shapeText(data));
  if (offset && offset->shape != scale.shape) c.fail("offset must have the shape of scale");
}

void blockwiseShiftScaleKernel(OpContext& c) {
  const Tensor& data = c.required("data");
  const Tensor& scale = c.required("scale");
  const Tensor* offset = c.input("offset");
  checkBlocks(c, data.shape, scale, offset);
  Tensor out = allocate(scale.dtype, data.shape);
  std::vector<int64_t> p(data.shape.size(), 0);
  for (int64_t k = 0; k < data.count(); ++k) {
    int64_t b = blockOffset(p, data.shape, scale.shape);
    // A missing offset counts as zero. Scale 0.5 and offset 10 turn a stored 14 into 2.
    out.fmut()[k] = float(scale.at(b) * (data.at(k) - (offset ? offset->at(b) : 0.0)));
    for (size_t d = p.size(); d-- > 0;) {
      if (++p[d] < data.shape[d]) break;
      p[d] = 0;
    }
  }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

void sparseBlockwiseShiftScaleKernel(OpContext& c) {
  const Tensor& mask = integers(c, "data_mask");
  const Tensor& values = c.required("nonzero_data");
  const Tensor& scale = c.required("scale");
  const Tensor* offset = c.input("offset");
  checkBlocks(c, mask.shape, scale, offset);
  // Only the stored values are scaled, so the output keeps their shape and order rather than
  // becoming dense.
  Tensor out = allocate(scale.dtype, values.shape);
  std::vector<int64_t> p(mask.shape.size(), 0);
  int64_t next = 0;
  // The whole mask is walked, unset positions included, because a value's block depends on its
  // dense position and not on its place among the stored values.
  for (int64_t k = 0; k < mask.count(); ++k) {
    if (mask.idata()[k] != 0) {
      // Checked before the read, so surplus mask bits cannot index past the values; the opposite
      // mismatch shows only once the walk has ended.
      if (next >= values.count()) c.fail("the mask sets more positions than there are values");
      int64_t b = blockOffset(p, mask.shape, scale.shape);
      out.fmut()[next] = float(scale.at(b) * (values.at(next) - (offset ? offset->at(b) : 0.0)));
      ++next;
    }
    for (size_t d = p.size(); d-- > 0;) {
      if (++p[d] < mask.shape[d]) break;
      p[d] = 0;
    }
  }
  if (next != values.count()) c.fail("the mask sets fewer positions than there are values");
  roundIfHalf(out);
  // The mask passes through unchanged as the first output, copied because the input is only held
  // by const reference.
  c.setOutput(0, support::copyOf(mask));
  c.setOutput(1, std::move(out));
}

// Works in two walks over the mask: the first looks up the V values of every set position, the
// second places them in the widened mask. The result stays sparse, as a mask and the values in its
// order.
void lutToSparseKernel(OpContext& c) {
  const Tensor& mask = integers(c, "indices_mask");
  const Tensor& indices = integers(c, "indices_nonzero_data");
  const Tensor& lut = c.required("lut");
  int64_t R = mask.rank();
  if (lut.rank() != R + 2) c.fail("lut must have the rank of the mask plus two");
  int64_t entries = lut.shape[size_t(R)], V = lut.shape[size_t(R + 1)];
  bitsFor(c, entries);
  int64_t axis = V > 1 ? normaliseAxis(c, c.intParam("vector_axis", -1000000), R) : -1;
  auto ls = rowStrides(lut.shape);
  Shape outMask = mask.shape;
  if (V > 1) outMask[size_t(axis)] *= V;
  std::vector<int64_t> setPositions;
  std::vector<int64_t> p(size_t(R), 0);
  // Holds V consecutive numbers per set position, in mask order; the second walk finds them again
  // at next * V + v.
  std::vector<double> looked;
  int64_t next = 0;
  for (int64_t k = 0; k < mask.count(); ++k) {
    if (mask.idata()[k] != 0) {
      if (next >= indices.count()) c.fail("the mask sets more positions than there are indices");
      int64_t entry = indices.idata()[next++];
      if (entry < 0 || entry >= entries) c.fail("index " + std::to_string(entry) + " is outside the table");
      // The same table addressing as in lutBlocked: the entry's offset within a table, then the
      // offset of the block that contains p.
      int64_t base = entry * ls[size_t(R)];
      for (int64_t d = 0; d < R; ++d) {
        int64_t blocks = lut.shape[size_t(d)];
        if (blocks < 1 || mask.shape[size_t(d)] % blocks != 0) c.fail("lut blocks must divide the mask's dimensions");
        base += (p[size_t(d)] / (mask.shape[size_t(d)] / blocks)) * ls[size_t(d)];
      }
      for (int64_t v = 0; v < V; ++v) looked.push_back(lut.at(base + v));
    }
    for (size_t d = size_t(R); d-- > 0;) {
      if (++p[d] < mask.shape[d]) break;
      p[d] = 0;
    }
  }
  // Both counts must agree before the second walk, which reuses next without checking it again.
  if (next != indices.count()) c.fail("the mask sets fewer positions than there are indices");
  // The mask expanded V times along vector_axis; values in dense order.
  auto ms = rowStrides(mask.shape), os = rowStrides(outMask);
  Tensor expanded = allocate(mask.dtype, outMask);
  // Cleared first because the walk below writes only the set positions.
  std::fill(expanded.imut(), expanded.imut() + expanded.count(), 0);
  std::vector<std::pair<int64_t, double>> dense;
  std::fill(p.begin(), p.end(), 0);
  next = 0;
  for (int64_t k = 0; k < mask.count(); ++k) {
    if (mask.idata()[k] != 0) {
      int64_t to = 0;
      for (int64_t d = 0; d < R; ++d) to += (d == axis ? p[size_t(d)] * V : p[size_t(d)]) * os[size_t(d)];
      // One set position in the input mask becomes V set positions along the axis, so whole
      // vectors are present or absent together.
      for (int64_t v = 0; v < V; ++v) {
        int64_t at = to + (V > 1 ? v * os[size_t(axis)] : 0);
        expanded.imut()[at] = 1;
        dense.emplace_back(at, looked[size_t(next * V + v)]);
      }
      ++next;
    }
    for (size_t d = size_t(R); d-- > 0;) {
      if (++p[d] < mask.shape[d]) break;
      p[d] = 0;
    }
  }
  // Widening any axis but the last can produce positions out of order. With a full [1, 2] mask, V
  // = 2 and axis 0, they come as 0, 2, 1, 3, while the values must follow the mask's row-major
  // order. Positions are distinct, so the values never decide the sort.
  std::sort(dense.begin(), dense.end());
  Tensor values = allocate(lut.dtype, {int64_t(dense.size())});
  for (size_t k = 0; k < dense.size(); ++k) support::setElement(values, int64_t(k), dense[k].second);
  (void)ms;
  c.setOutput(0, std::move(expanded));
  c.setOutput(1, std::move(values));
}

void quantizeKernel(OpContext& c) {
  const Tensor& x = c.required("input");
  const Tensor& scale = c.required("scale");
  const Tensor* zero = c.input("zero_point");
  std::string type = c.stringParam("output_dtype", "uint8");
  if (type != "uint8" && type != "int8") c.fail("output_dtype must be uint8 or int8");
  // Limits of the chosen output type, kept as doubles so that clamping happens before the
  // conversion to an integer.
  double lo = type == "uint8" ? 0 : -128, hi = type == "uint8" ? 255 : 127;
  // The axis parameter is consulted only when scale has several values; a single scale applies
  // everywhere and axis 0 is just a placeholder.
  int64_t axis = scale.count() > 1 ? normaliseAxis(c, c.intParam("axis", 0), x.rank()) : 0;
  auto xs = rowStrides(x.shape);
  int64_t stride = x.rank() > 0 ? xs[size_t(axis)] : 1, n = x.rank() > 0 ? x.shape[size_t(axis)] : 1;
  Tensor out = allocate(c.declaredDType(0), x.shape);
  for (int64_t k = 0; k < x.count(); ++k) {
    int64_t ch = (k / stride) % std::max<int64_t>(n, 1);
    // Rounding happens before the zero point is added. In the default rounding mode ties go to the
    // even integer, so 1.25 with scale 0.5 gives 2.5, then 2, and 130 with a zero point of 128.
    double v = std::nearbyint(x.at(k) / perAxis(scale, ch)) + (zero ? perAxis(*zero, ch) : 0);
    // NaN is replaced by 0 first, since clamp would let it through and converting it to an integer
    // is undefined. Infinities end up at the type's limits.
    out.imut()[k] = int32_t(std::clamp(std::isnan(v) ? 0.0 : v, lo, hi));
  }
  c.setOutput(0, std::move(out));
}

// Reverses quantize up to its rounding: with scale 0.5 and zero point 128, 130 returns as 1.0 even
// if the original was 1.25.
void dequantizeKernel(OpContext& c) {
  const Tensor& q = integers(c, "input");
  const Tensor& scale = c.required("scale");
  const Tensor* zero = c.input("zero_point");
  int64_t axis = scale.count() > 1 ? normaliseAxis(c, c.intParam("axis", 0), q.rank()) : 0;
  auto qs = rowStrides(q.shape);
  // A scalar input has neither strides nor a shape entry to read, so it is treated as one channel
  // of length 1.
  int64_t stride = q.rank() > 0 ? qs[size_t(axis)] : 1, n = q.rank() > 0 ? q.shape[size_t(axis)] : 1;
  Tensor out = allocate(scale.dtype, q.shape);
  for (int64_t k = 0; k < q.count(); ++k) {
    int64_t ch = (k / stride) % std::max<int64_t>(n, 1);
    // An absent zero point counts as 0, and a single one is shared by all channels even when scale
    // has one per channel.
    out.fmut()[k] = float(perAxis(scale, ch) * (q.idata()[k] - (zero ? perAxis(*zero, ch) : 0)));
  }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

}  // namespace

std::vector<KernelEntry> compressedKernels() {
  return {{"constexpr_affine_dequantize", affineDequantizeKernel},
          {"constexpr_cast", castKernel},
          {"constexpr_lut_to_dense", lutToDenseKernel},
          {"constexpr_sparse_to_dense", sparseToDenseKernel},
          {"constexpr_blockwise_shift_scale", blockwiseShiftScaleKernel},
          {"constexpr_sparse_blockwise_shift_scale", sparseBlockwiseShiftScaleKernel},
          {"constexpr_lut_to_sparse", lutToSparseKernel},
          {"quantize", quantizeKernel},
          {"dequantize", dequantizeKernel}};
}

}  // namespace coreml::mil
