/*
 * Turns two kinds of compressed sparse weight into a mask and a packed list of non-zero values,
 * without filling in the zeros. evaluateSparseConstexpr wraps the operands in Operands and picks
 * the kernel by op type. Both kernels walk the mask in row-major order, keep the coordinates of
 * the current position in `p`, and take the next packed entry at each set position, so the packed
 * input must be in that same order. A count that disagrees with the mask fails through
 * Operands::fail, which puts the op type in front of the message.
 */
#include "coreml/mil/constexpr_sparse.h"

#include <algorithm>
#include <utility>

#include "coreml/mil/kernel_support.h"
#include "coreml/mil/mil_error.h"

namespace coreml::mil {

namespace {

using support::rowStrides;

// The operands of one op, with the lookups and messages kernels use.
class Operands {
 public:
  Operands(const std::string& type, const std::map<std::string, Tensor>& operands) : type_(type), operands_(operands) {}

  [[noreturn]] void fail(const std::string& message) const { throw MilError(type_ + ": " + message); }
  const Tensor* input(const char* name) const {
    auto it = operands_.find(name);
    return it == operands_.end() ? nullptr : &it->second;
  }
  const Tensor& required(const char* name) const {
    const Tensor* t = input(name);
    if (t == nullptr) fail(std::string("missing operand '") + name + "'");
    return *t;
  }
  // A negative axis counts from the end, so -1 in rank 4 gives 3. An absent operand fails here
  // just like one with several elements.
  int64_t axis(const char* name, int64_t rank) const {
    const Tensor* t = input(name);
    if (t == nullptr || t->count() != 1) fail(std::string(name) + " must be given as one integer");
    int64_t a = int64_t(t->at(0));
    if (a < 0) a += rank;
    if (a < 0 || a >= rank) fail(std::string(name) + " is outside rank " + std::to_string(rank));
    return a;
  }

 private:
  // References to the caller's type and map, so an Operands must not outlive the call it was made
  // for.
  const std::string& type_;
  const std::map<std::string, Tensor>& operands_;
};

const Tensor& integers(const Operands& c, const char* name) {
  const Tensor& t = c.required(name);
  if (!t.i) c.fail(std::string(name) + " must hold integers");
  return t;
}

// Finds the index width for a table length: 16 entries give 4 bits, while 32 fail because 5 is not
// a listed width. lutToSparse calls it only for this check and drops the result.
int bitsFor(const Operands& c, int64_t entries) {
  for (int bits : {1, 2, 3, 4, 6, 8})
    if (entries == (int64_t(1) << bits)) return bits;
  c.fail("a look-up table of " + std::to_string(entries) + " entries is not 2, 4, 8, 16, 64 or 256 long");
}

// Block coordinates of a dense position for a `scale` of the same rank.
int64_t blockOffset(const std::vector<int64_t>& p, const Shape& data, const Shape& scale) {
  int64_t at = 0;
  // Builds the row-major index one dimension at a time. For data [4, 6], scale [2, 3] and p [3, 4]
  // the blocks are 2 by 2, the block coordinates are 1 and 2, and the result is 1 * 3 + 2 = 5. The
  // divisions rely on checkBlocks having passed.
  for (size_t d = 0; d < p.size(); ++d) at = at * scale[d] + p[d] / (data[d] / scale[d]);
  return at;
}

// Must run before blockOffset. Within the loop, testing for a size below 1 first keeps the
// remainder from dividing by zero.
void checkBlocks(const Operands& c, const Shape& data, const Tensor& scale, const Tensor* offset) {
  if (scale.rank() != int64_t(data.size())) c.fail("scale must have the rank of data");
  for (size_t d = 0; d < data.size(); ++d)
    if (scale.shape[d] < 1 || data[d] % scale.shape[d] != 0) c.fail("scale " + shapeText(scale.shape) + " does not divide data " + shapeText(data));
  if (offset && offset->shape != scale.shape) c.fail("offset must have the shape of scale");
}

std::vector<Tensor> sparseBlockwiseShiftScale(const Operands& c) {
  const Tensor& mask = integers(c, "data_mask");
  const Tensor& values = c.required("nonzero_data");
  const Tensor& scale = c.required("scale");
  const Tensor* offset = c.input("offset");
  checkBlocks(c, mask.shape, scale, offset);
  Tensor out = allocate(scale.dtype, values.shape);
  std::vector<int64_t> p(mask.shape.size(), 0);
  int64_t next = 0;
  for (int64_t k = 0; k < mask.count(); ++k) {
    if (mask.idata()[k] != 0) {
      if (next >= values.count()) c.fail("the mask sets more positions than there are values");
      int64_t b = blockOffset(p, mask.shape, scale.shape);
      // The offset comes off before scaling: value 10, offset 2 and scale 0.5 give 4. `b` picks
      // the block from the dense position, while `next` indexes the packed input and output alike.
      out.fmut()[next] = float(scale.at(b) * (values.at(next) - (offset ? offset->at(b) : 0.0)));
      ++next;
    }
    // Steps `p` to the next position, last dimension fastest: in shape [2, 3], [0, 2] becomes [1,
    // 0]. It runs for unset positions too, or `p` would fall out of step with `k`.
    for (size_t d = p.size(); d-- > 0;) {
      if (++p[d] < mask.shape[d]) break;
      p[d] = 0;
    }
  }
  // The loop catches too few values; this catches values left over after the last set position.
  if (next != values.count()) c.fail("the mask sets fewer positions than there are values");
  roundIfHalf(out);
  return {support::copyOf(mask), std::move(out)};
}

// Works in two passes over the mask: the first checks the indices and looks up their values, the
// second places those values in the mask expanded along vector_axis.
std::vector<Tensor> lutToSparse(const Operands& c) {
  const Tensor& mask = integers(c, "indices_mask");
  const Tensor& indices = integers(c, "indices_nonzero_data");
  const Tensor& lut = c.required("lut");
  int64_t R = mask.rank();
  if (lut.rank() != R + 2) c.fail("lut must have the rank of the mask plus two");
  // The table's shape is the block count per mask dimension, then the number of entries, then the
  // length V of the vector each entry holds.
  int64_t entries = lut.shape[size_t(R)], V = lut.shape[size_t(R + 1)];
  bitsFor(c, entries);
  // vector_axis is read only for vectors longer than one. Otherwise -1 matches no dimension, so
  // the mask keeps its shape.
  int64_t axis = V > 1 ? c.axis("vector_axis", R) : -1;
  auto ls = rowStrides(lut.shape);
  Shape outMask = mask.shape;
  if (V > 1) outMask[size_t(axis)] *= V;
  std::vector<int64_t> setPositions;
  std::vector<int64_t> p(size_t(R), 0);
  std::vector<double> looked;
  int64_t next = 0;
  for (int64_t k = 0; k < mask.count(); ++k) {
    if (mask.idata()[k] != 0) {
      if (next >= indices.count()) c.fail("the mask sets more positions than there are indices");
      int64_t entry = indices.idata()[next++];
      if (entry < 0 || entry >= entries) c.fail("index " + std::to_string(entry) + " is outside the table");
      // Starts at the entry and adds the block's offset per dimension. With mask [4, 6], lut [2,
      // 1, 16, 1], p [3, 5] and entry 7, the base is 7 + 1 * 16 + 0 = 23.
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
  if (next != indices.count()) c.fail("the mask sets fewer positions than there are indices");
  // The mask expanded V times along vector_axis; values in dense order.
  auto os = rowStrides(outMask);
  Tensor expanded = allocate(mask.dtype, outMask);
  std::fill(expanded.imut(), expanded.imut() + expanded.count(), 0);
  std::vector<std::pair<int64_t, double>> dense;
  std::fill(p.begin(), p.end(), 0);
  next = 0;
  for (int64_t k = 0; k < mask.count(); ++k) {
    if (mask.idata()[k] != 0) {
      int64_t to = 0;
      // First dense position of the vector. With mask [2, 3], V = 2 and axis 0, the expanded shape
      // is [4, 3]; position [1, 2] starts at 2 * 3 + 2 = 8 and its second element lands at 11.
      for (int64_t d = 0; d < R; ++d) to += (d == axis ? p[size_t(d)] * V : p[size_t(d)]) * os[size_t(d)];
      for (int64_t v = 0; v < V; ++v) {
        int64_t at = to + (V > 1 ? v * os[size_t(axis)] : 0);
        expanded.imut()[at] = 1;
        // `next` counts set positions again from zero, so next * V + v finds the values in the
        // order the first pass pushed them.
        dense.emplace_back(at, looked[size_t(next * V + v)]);
      }
      ++next;
    }
    for (size_t d = size_t(R); d-- > 0;) {
      if (++p[d] < mask.shape[d]) break;
      p[d] = 0;
    }
  }
  // Vectors along an axis other than the last come out interleaved: a full [1, 2] mask with V = 2
  // on axis 0 yields positions 0, 2, 1, 3. Sorting by position restores dense order; positions are
  // distinct, so the values never decide it.
  std::sort(dense.begin(), dense.end());
  Tensor values = allocate(lut.dtype, {int64_t(dense.size())});
  for (size_t k = 0; k < dense.size(); ++k) support::setElement(values, int64_t(k), dense[k].second);
  return {std::move(expanded), std::move(values)};
}

}  // namespace

bool isSparseConstexpr(const std::string& type) {
  return type == "constexpr_lut_to_sparse" || type == "constexpr_sparse_blockwise_shift_scale";
}

// Returns the mask first and the packed values second. The type names must match those in
// isSparseConstexpr; a different type throws.
std::vector<Tensor> evaluateSparseConstexpr(const std::string& type, const std::map<std::string, Tensor>& operands) {
  Operands c(type, operands);
  if (type == "constexpr_lut_to_sparse") return lutToSparse(c);
  if (type == "constexpr_sparse_blockwise_shift_scale") return sparseBlockwiseShiftScale(c);
  c.fail("unknown op");
}

}  // namespace coreml::mil
