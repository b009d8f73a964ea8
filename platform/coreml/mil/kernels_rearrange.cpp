// Rearrangements: depth_to_space and space_to_depth (channel-block-major,
// as TensorFlow orders them), pixel_shuffle and pixel_unshuffle (channel-
// major, as PyTorch does), space_to_batch and batch_to_space, flatten2d,
// crop, reshape_like; and einsum for
// two operands, by plain loops over its labels.
#include <algorithm>
#include <map>

#include "coreml/mil/kernel_support.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

// Sizes of a rank-4 tensor stored row-major. The kernels below flatten a position as ((n·C + c)·H
// + h)·W + w, so the last dimension is contiguous.
struct Image {
  int64_t N, C, H, W;
};

// The rank test comes before the four reads, so callers can use the sizes without testing the rank
// again.
Image image(const OpContext& c, const Tensor& x) {
  if (x.rank() != 4) c.fail("x must be [N, C, H, W], has " + shapeText(x.shape));
  return {x.shape[0], x.shape[1], x.shape[2], x.shape[3]};
}

// The fallback of 0 fails the test for a positive value, so leaving the parameter out is reported
// like a zero or negative one. Callers may therefore divide by the result.
int64_t blockParam(const OpContext& c, const char* name) {
  int64_t b = c.intParam(name, 0);
  if (b < 1) c.fail(std::string(name) + " must be positive");
  return b;
}

// out[n, c, h·b + i, w·b + j] = x[n, channel(c, i, j), h, w] for an upscale.
template <typename Channel>
void upscale(OpContext& c, int64_t b, Channel channel) {
  const Tensor& x = c.required("x");
  Image in = image(c, x);
  // Each output channel is gathered from b·b input channels, so a remainder would leave channels
  // without a place. With b = 2, 12 channels become 3, and 10 are refused.
  if (in.C % (b * b) != 0) c.fail("channels " + std::to_string(in.C) + " do not divide by " + std::to_string(b * b));
  int64_t C = in.C / (b * b);
  Tensor out = allocate(x.dtype, {in.N, C, in.H * b, in.W * b});
  // The loops visit the output in row-major order, so a running counter is its flat position and
  // only the source has to be computed. Take b = 2 and 8 channels in, 2 out: output channel 1 at
  // row 3, column 2 has offsets i = 1, j = 0 and reads row 1, column 1. The block-major order
  // takes it from channel (1·2 + 0)·2 + 1 = 5, the channel-major order from (1·2 + 1)·2 + 0 = 6.
  int64_t to = 0;
  for (int64_t n = 0; n < in.N; ++n)
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t y = 0; y < in.H * b; ++y)
        for (int64_t z = 0; z < in.W * b; ++z)
          support::copyElement(x, ((n * in.C + channel(ch, y % b, z % b, C)) * in.H + y / b) * in.W + z / b, out, to++);
  c.setOutput(0, std::move(out));
}

// The inverse: out[n, channel(c, i, j), h, w] = x[n, c, h·b + i, w·b + j].
template <typename Channel>
void downscale(OpContext& c, int64_t b, Channel channel) {
  const Tensor& x = c.required("x");
  Image in = image(c, x);
  // A partial block at the edge would have no full set of output channels, so both sizes must be
  // whole multiples of b.
  if (in.H % b != 0 || in.W % b != 0) c.fail("height and width must divide by " + std::to_string(b));
  int64_t H = in.H / b, W = in.W / b, C = in.C * b * b;
  Tensor out = allocate(x.dtype, {in.N, C, H, W});
  // Here the input is walked in order and the destination is computed. Both channel orders map
  // (ch, i, j) one to one onto the output channels, so each output element is written exactly once
  // and needs no clearing first.
  for (int64_t n = 0; n < in.N; ++n)
    for (int64_t ch = 0; ch < in.C; ++ch)
      for (int64_t y = 0; y < in.H; ++y)
        for (int64_t z = 0; z < in.W; ++z)
          support::copyElement(x, ((n * in.C + ch) * in.H + y) * in.W + z, out,
                               ((n * C + channel(ch, y % b, z % b, in.C)) * H + y / b) * W + z / b);
  c.setOutput(0, std::move(out));
}

// Channels that share a block offset lie together. C is the channel count of the side with the
// larger image, which both upscale and downscale pass as the last argument.
int64_t blockMajor(int64_t ch, int64_t i, int64_t j, int64_t C, int64_t b) { return (i * b + j) * C + ch; }
// The b·b offsets of one channel lie together, so the channel count is not needed.
int64_t channelMajor(int64_t ch, int64_t i, int64_t j, int64_t b) { return (ch * b + i) * b + j; }

// Uses the same channel order as space_to_depth, so the two undo each other for equal block sizes.
void depthToSpaceKernel(OpContext& c) {
  int64_t b = blockParam(c, "block_size");
  upscale(c, b, [b](int64_t ch, int64_t i, int64_t j, int64_t C) { return blockMajor(ch, i, j, C, b); });
}
void spaceToDepthKernel(OpContext& c) {
  int64_t b = blockParam(c, "block_size");
  downscale(c, b, [b](int64_t ch, int64_t i, int64_t j, int64_t C) { return blockMajor(ch, i, j, C, b); });
}
// The channel count that upscale hands over is left unnamed, because the channel-major order does
// not depend on it.
void pixelShuffleKernel(OpContext& c) {
  int64_t b = blockParam(c, "upscale_factor");
  upscale(c, b, [b](int64_t ch, int64_t i, int64_t j, int64_t) { return channelMajor(ch, i, j, b); });
}
void pixelUnshuffleKernel(OpContext& c) {
  int64_t b = blockParam(c, "downscale_factor");
  downscale(c, b, [b](int64_t ch, int64_t i, int64_t j, int64_t) { return channelMajor(ch, i, j, b); });
}

// Dimensions before `axis` are multiplied into the first size and the rest into the second,
// without reordering data. [2, 3, 4] gives [2, 12] for axis 1 and [1, 24] for axis 0.
void flatten2dKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  int64_t rank = x.rank();
  int64_t axis = c.intParam("axis", 1);
  if (axis < 0) axis += rank;
  // An axis equal to the rank is accepted, unlike an ordinary dimension index: the dimensions then
  // all fall in the first size and the second is 1.
  if (axis < 0 || axis > rank) c.fail("axis is outside rank " + std::to_string(rank));
  int64_t first = 1;
  for (int64_t d = 0; d < axis; ++d) first *= x.shape[size_t(d)];
  // The test for 0 keeps the division defined. A zero among the leading dimensions gives [0, 0].
  c.setOutput(0, reshaped(x, {first, first == 0 ? 0 : x.count() / first}));
}

void cropKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (x.rank() < 2) c.fail("x must have rank 2 or more");
  auto h = c.intsParam("crop_height"), w = c.intsParam("crop_width");
  if (h.size() != 2 || w.size() != 2) c.fail("crop_height and crop_width must each hold two values");
  int64_t H = x.shape[size_t(x.rank() - 2)], W = x.shape.back();
  // The first value is cut from the start of the axis and the second from its end. A height of 5
  // with crop_height (1, 2) keeps 2 rows, rows 1 and 2.
  int64_t oh = H - h[0] - h[1], ow = W - w[0] - w[1];
  // Negative crops would read outside x, so they are refused together with crops that exceed the
  // size. A result of size 0 is allowed.
  if (h[0] < 0 || h[1] < 0 || w[0] < 0 || w[1] < 0 || oh < 0 || ow < 0) c.fail("the crop is larger than x");
  Shape shape = x.shape;
  shape[shape.size() - 2] = oh;
  shape.back() = ow;
  Tensor out = allocate(x.dtype, shape);
  // The dimensions before the last two are treated as one run of planes. An empty plane gives zero
  // planes, which avoids dividing by H·W = 0.
  int64_t planes = H * W == 0 ? 0 : x.count() / (H * W), to = 0;
  for (int64_t p = 0; p < planes; ++p)
    for (int64_t y = 0; y < oh; ++y)
      for (int64_t z = 0; z < ow; ++z) support::copyElement(x, (p * H + y + h[0]) * W + z + w[0], out, to++);
  c.setOutput(0, std::move(out));
}

// Builds the new shape by joining a slice [begin, end) of every reference's shape, in the order of
// the tuple. Only the shapes of the references are read, not their elements.
void reshapeLikeKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  auto refs = c.tuple("ref_tensors"), begins = c.tuple("begins"), ends = c.tuple("ends"), masks = c.tuple("end_masks");
  if (begins.size() != refs.size() || ends.size() != refs.size() || masks.size() != refs.size())
    c.fail("ref_tensors, begins, ends and end_masks must have one entry each");
  Shape shape;
  for (size_t k = 0; k < refs.size(); ++k) {
    const Shape& r = refs[k]->shape;
    int64_t rank = int64_t(r.size());
    // A nonzero end mask replaces the given end by the rank, so the slice runs through the last
    // dimension.
    int64_t b = int64_t(begins[k]->at(0)), e = masks[k]->at(0) != 0 ? rank : int64_t(ends[k]->at(0));
    // Negative bounds count from the back. For a reference [2, 3, 4], begin 1 and end -1 become 1
    // and 2, and contribute the single size 3.
    if (b < 0) b += rank;
    if (e < 0) e += rank;
    // b >= 0 and b <= e together also rule out an e that is still negative, so both iterators
    // below stay inside the shape.
    if (b < 0 || e > rank || b > e) c.fail("reference " + std::to_string(k) + " range is outside its rank");
    shape.insert(shape.end(), r.begin() + b, r.begin() + e);
  }
  // Reshaping keeps the elements as they are, so the joined shape must hold exactly as many as x.
  if (elementCount(shape) != x.count()) c.fail("x " + shapeText(x.shape) + " cannot take shape " + shapeText(shape));
  c.setOutput(0, reshaped(x, shape));
}

// space_to_batch: x [N, C, H, W] padded by `paddings` [[top, bottom],
// [left, right]] and cut into blocks of `block_shape` [bh, bw]; block
// offset (i, j) of image n goes to batch (i·bw + j)·N + n, as TensorFlow
// orders it. batch_to_space is the inverse, with `crops` taken away.
void spaceToBatchKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  Image in = image(c, x);
  auto block = c.intsParam("block_shape"), pad = c.intsParam("paddings");
  if (block.size() != 2 || pad.size() != 4) c.fail("block_shape must hold 2 values and paddings 4");
  // The four paddings are read flat as top, bottom, left, right. H and W are the padded sizes.
  int64_t bh = block[0], bw = block[1], H = in.H + pad[0] + pad[1], W = in.W + pad[2] + pad[3];
  // The block sizes are tested first, so the short-circuit keeps the two remainders from dividing
  // by zero.
  if (bh < 1 || bw < 1 || pad[0] < 0 || pad[1] < 0 || pad[2] < 0 || pad[3] < 0 || H % bh != 0 || W % bw != 0)
    c.fail("the padded height and width must divide by block_shape");
  int64_t oh = H / bh, ow = W / bw;
  Tensor out = allocate(x.dtype, {in.N * bh * bw, in.C, oh, ow});
  // With i, j and n as the outer loops the batch (i·bw + j)·N + n rises one by one, so `to` can
  // simply count up.
  int64_t to = 0;
  for (int64_t i = 0; i < bh; ++i)
    for (int64_t j = 0; j < bw; ++j)
      for (int64_t n = 0; n < in.N; ++n)
        for (int64_t ch = 0; ch < in.C; ++ch)
          for (int64_t h = 0; h < oh; ++h)
            for (int64_t w = 0; w < ow; ++w, ++to) {
              // Maps back to unpadded input coordinates. With bh = 2 and a top padding of 1, h = 0
              // and i = 0 give y = -1, which is padding, while i = 1 gives input row 0.
              int64_t y = h * bh + i - pad[0], z = w * bw + j - pad[2];
              if (y < 0 || y >= in.H || z < 0 || z >= in.W) support::setElement(out, to, 0);
              else support::copyElement(x, ((n * in.C + ch) * in.H + y) * in.W + z, out, to);
            }
  c.setOutput(0, std::move(out));
}

void batchToSpaceKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  Image in = image(c, x);
  auto block = c.intsParam("block_shape"), crop = c.intsParam("crops");
  if (block.size() != 2 || crop.size() != 4) c.fail("block_shape must hold 2 values and crops 4");
  int64_t bh = block[0], bw = block[1];
  // Testing bh and bw first keeps the remainder from dividing by zero.
  if (bh < 1 || bw < 1 || in.N % (bh * bw) != 0) c.fail("the batch must divide by the block size");
  // N is the batch size after merging. H and W are the full merged sizes less the crops, so they
  // can reach 0 but not go below it.
  int64_t N = in.N / (bh * bw), H = in.H * bh - crop[0] - crop[1], W = in.W * bw - crop[2] - crop[3];
  if (crop[0] < 0 || crop[1] < 0 || crop[2] < 0 || crop[3] < 0 || H < 0 || W < 0) c.fail("the crops are larger than the result");
  Tensor out = allocate(x.dtype, {N, in.C, H, W});
  int64_t to = 0;
  for (int64_t n = 0; n < N; ++n)
    for (int64_t ch = 0; ch < in.C; ++ch)
      for (int64_t y = 0; y < H; ++y)
        for (int64_t z = 0; z < W; ++z) {
          // Positions in the merged image before cropping. With bh = 2 and a top crop of 1, output
          // row 0 is merged row 1, which comes from block row 1 and input row 0.
          int64_t py = y + crop[0], pz = z + crop[2];
          int64_t batch = ((py % bh) * bw + pz % bw) * N + n;
          support::copyElement(x, ((batch * in.C + ch) * in.H + py / bh) * in.W + pz / bw, out, to++);
        }
  c.setOutput(0, std::move(out));
}

// "abc,acd->abd": labels of each operand, sizes checked, sums over labels
// missing from the result. Size-1 dimensions broadcast.
void einsumKernel(OpContext& c) {
  auto values = c.tuple("values");
  if (values.size() != 2 || !values[0]->f || !values[1]->f) c.fail("takes two float tensors");
  std::string eq = c.stringParam("equation", "");
  // Spaces go first, because from here on each character of an operand's labels stands for one
  // dimension.
  eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
  size_t comma = eq.find(','), arrow = eq.find("->");
  if (comma == std::string::npos || arrow == std::string::npos || arrow < comma) c.fail("equation '" + eq + "' is not of the form a,b->c");
  std::string la = eq.substr(0, comma), lb = eq.substr(comma + 1, arrow - comma - 1), lo = eq.substr(arrow + 2);
  const Tensor &a = *values[0], &b = *values[1];
  // Equal lengths let the code below pair labels[k] with shape[k] without further bounds checks.
  if (la.size() != a.shape.size() || lb.size() != b.shape.size()) c.fail("equation '" + eq + "' does not match the operands' ranks");
  std::map<char, int64_t> size;
  auto note = [&](const std::string& labels, const Shape& shape) {
    for (size_t k = 0; k < labels.size(); ++k) {
      // try_emplace inserts only a label not yet seen, and the reference lets a stored size of 1
      // be raised later. Sizes 1 and 5 settle on 5 in either order, while 3 and 5 fail. A label
      // repeated within one operand goes through the same check.
      int64_t& s = size.try_emplace(labels[k], shape[k]).first->second;
      if (s == 1) s = shape[k];
      else if (shape[k] != 1 && shape[k] != s) c.fail("label '" + std::string(1, labels[k]) + "' has two sizes");
    }
  };
  note(la, a.shape);
  note(lb, b.shape);
  // The map iterates in label order, so labels, labelSizes, the strides and index all use the same
  // positions.
  std::string labels;
  for (const auto& [label, s] : size) labels += label;
  Shape outShape, labelSizes;
  for (size_t k = 0; k < lo.size(); ++k) {
    char l = lo[k];
    // Checked before size[l] is read, since operator[] would insert an unknown label with size 0.
    if (!size.count(l)) c.fail("result label '" + std::string(1, l) + "' is in neither operand");
    if (lo.find(l) != k) c.fail("result label '" + std::string(1, l) + "' is repeated");
    outShape.push_back(size[l]);
  }
  for (const auto& [label, s] : size) labelSizes.push_back(s);
  // Both counts bound the strides and the loop below; elementCount refuses overflow.
  elementCount(outShape);
  int64_t total = elementCount(labelSizes);
  // Gives, for each label, how far the flat position moves when that label advances by one. Labels
  // that are absent or have size 1 keep step 0, which is what makes summing and broadcasting work.
  // Steps add up for a repeated label: "ii" on a 3×3 operand steps by 3 + 1 = 4, along the
  // diagonal.
  auto strides = [&](const std::string& ls, const Shape& shape) {
    auto rs = support::rowStrides(shape);
    std::vector<int64_t> s(labels.size(), 0);
    for (size_t k = 0; k < ls.size(); ++k)
      if (shape[k] != 1) s[labels.find(ls[k])] += rs[k];
    return s;
  };
  auto sa = strides(la, a.shape), sb = strides(lb, b.shape), so = strides(lo, outShape);
  Tensor out = allocate(a.dtype, outShape);
  // The loop below adds into the output, so it must start from zero. The zeros are also the result
  // when some label has size 0 and the loop does not run.
  std::fill(out.fmut(), out.fmut() + out.count(), 0.0f);
  std::vector<int64_t> index(labels.size(), 0);
  for (int64_t k = 0; k < total; ++k) {
    int64_t ia = 0, ib = 0, io = 0;
    // Labels missing from the result have output step 0, so their products land on the same
    // element and are summed there.
    for (size_t d = 0; d < labels.size(); ++d) ia += index[d] * sa[d], ib += index[d] * sb[d], io += index[d] * so[d];
    out.fmut()[io] += a.fdata()[ia] * b.fdata()[ib];
    // Advances index like an odometer: the last label moves fastest, and one that reaches its size
    // returns to 0 and carries into the label before it.
    for (size_t d = labels.size(); d-- > 0;) {
      if (++index[d] < size[labels[d]]) break;
      index[d] = 0;
    }
  }
  // Runs once on the finished sums, not between additions.
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

}  // namespace

std::vector<KernelEntry> rearrangeKernels() {
  return {{"depth_to_space", depthToSpaceKernel},
          {"space_to_depth", spaceToDepthKernel},
          {"pixel_shuffle", pixelShuffleKernel},
          {"pixel_unshuffle", pixelUnshuffleKernel},
          {"flatten2d", flatten2dKernel},
          {"crop", cropKernel},
          {"reshape_like", reshapeLikeKernel},
          {"space_to_batch", spaceToBatchKernel},
          {"batch_to_space", batchToSpaceKernel},
          {"einsum", einsumKernel}};
}

}  // namespace coreml::mil
