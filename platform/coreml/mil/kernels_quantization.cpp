// The runtime quantisation ops of iOS17: quantize rounds x / scale (plus
// the zero point) into uint8 or int8 with saturation; dequantize maps back.
// Scale and zero point are scalars or one value per channel of `axis`.
#include <algorithm>
#include <cmath>

#include "coreml/mil/kernel_support.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

const Tensor& integers(const OpContext& c, const char* name) {
  const Tensor& t = c.required(name);
  if (!t.i) c.fail(std::string(name) + " must hold integers");
  return t;
}

double perAxis(const Tensor& t, int64_t channel) { return t.count() == 1 ? t.at(0) : t.at(channel); }

void quantizeKernel(OpContext& c) {
  const Tensor& x = c.required("input");
  const Tensor& scale = c.required("scale");
  const Tensor* zero = c.input("zero_point");
  std::string type = c.stringParam("output_dtype", "uint8");
  if (type != "uint8" && type != "int8") c.fail("output_dtype must be uint8 or int8");
  // The result is written as integers: an output declared otherwise would
  // have float storage.
  const DType declared = c.declaredDType(0);
  if (declared != (type == "uint8" ? DType::uint8 : DType::int8))
    c.fail("output_dtype is " + type + " but the output is declared " + dtypeName(declared));
  double lo = type == "uint8" ? 0 : -128, hi = type == "uint8" ? 255 : 127;
  int64_t axis = scale.count() > 1 ? normaliseAxis(c, c.intParam("axis", 0), x.rank()) : 0;
  auto span = support::aroundAxis(x.shape, axis);
  int64_t stride = span.inner, n = span.length;
  Tensor out = allocate(c.declaredDType(0), x.shape);
  for (int64_t k = 0; k < x.count(); ++k) {
    int64_t ch = (k / stride) % std::max<int64_t>(n, 1);
    double v = std::nearbyint(x.at(k) / perAxis(scale, ch)) + (zero ? perAxis(*zero, ch) : 0);
    out.imut()[k] = int32_t(std::clamp(std::isnan(v) ? 0.0 : v, lo, hi));
  }
  c.setOutput(0, std::move(out));
}

void dequantizeKernel(OpContext& c) {
  const Tensor& q = integers(c, "input");
  const Tensor& scale = c.required("scale");
  if (!scale.floating()) c.fail("scale must hold floats");
  const Tensor* zero = c.input("zero_point");
  int64_t axis = scale.count() > 1 ? normaliseAxis(c, c.intParam("axis", 0), q.rank()) : 0;
  auto span = support::aroundAxis(q.shape, axis);
  int64_t stride = span.inner, n = span.length;
  Tensor out = allocate(scale.dtype, q.shape);
  for (int64_t k = 0; k < q.count(); ++k) {
    int64_t ch = (k / stride) % std::max<int64_t>(n, 1);
    out.fmut()[k] = float(perAxis(scale, ch) * (q.idata()[k] - (zero ? perAxis(*zero, ch) : 0)));
  }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

}  // namespace

std::vector<KernelEntry> quantizationKernels() { return {{"quantize", quantizeKernel}, {"dequantize", dequantizeKernel}}; }

}  // namespace coreml::mil
