/*
 * Builds programs and inputs for tests, runs predictions and compares the results. Usually program
 * makes the text for a model writer, floats makes the arrays, run wraps them as features and
 * predicts, and output with values turns one result into doubles for expectNear. Two further tools
 * look at the process itself: one counts resident pages, the other makes worker-pool thread starts
 * fail through counters shared by the whole process.
 */
#pragma once
// Shared helpers of the CoreML layer's tests: program text, arrays, runs.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coreml/mil/worker_pool.h"
#include "coreml/ml_feature.h"
#include "coreml/ml_model.h"
#include "support/ml_model_writer.h"

namespace coreml::testing {

// How many of the pages wholly inside [data, data + bytes) this process
// holds in memory (the present bits of /proc/self/pagemap).
inline size_t residentPages(const void* data, size_t bytes) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so partly covered pages are left out. With 4096-byte
  // pages, 8192 bytes at address 4100 give begin 2 and end 3, which is one page.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page, end = (reinterpret_cast<uintptr_t>(data) + bytes) / page;
  const int map = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  size_t resident = 0;
  for (uintptr_t p = begin; map >= 0 && p < end; ++p) {
    uint64_t entry = 0;
    // The file has one 8-byte entry per virtual page, and bit 63 says that the page is present. A
    // failed open or read adds nothing, so a result of 0 can also mean that nothing could be read.
    if (::pread(map, &entry, 8, off_t(p * 8)) == 8) resident += (entry >> 63) & 1;
  }
  if (map >= 0) ::close(map);
  return resident;
}

// While one lives, the worker pools start no more than `allowed` threads of
// their own: every start after them fails as the system's task or
// address-space limit makes it fail. Counts the starts asked for.
class ThreadStartsFail {
 public:
  explicit ThreadStartsFail(int allowed) {
    // Both counters are set before the hook goes in, so the first start already sees them. They
    // are static because the hook captures nothing, hence a second live object would reset the
    // first one's counts.
    allowed_ = allowed;
    asked_ = 0;
    mil::WorkerPool::useThreadStart([](std::function<void()> body) {
      // Refused starts are counted too. With allowed at 2, the first two calls start threads and
      // the third throws.
      if (asked_++ >= allowed_) throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
      return std::thread(std::move(body));
    });
  }
  ~ThreadStartsFail() { mil::WorkerPool::useThreadStart(nullptr); }
  // A copy's destructor would take the hook out while the first object still lives.
  ThreadStartsFail(const ThreadStartsFail&) = delete;
  ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;
  int asked() const { return asked_; }

 private:
  static inline std::atomic<int> allowed_{0}, asked_{0};
};

inline std::string program(const std::string& params, const std::string& body, const std::string& outputs,
                           const std::string& opset = "ios17") {
  return "program(1.0)\n{\n    func main<" + opset + ">(" + params + ") {\n" + body + "        } -> (" + outputs + ");\n}\n";
}

inline std::shared_ptr<MLMultiArray> floats(std::vector<int64_t> shape, const std::vector<float>& values,
                                            MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
  auto a = std::make_shared<MLMultiArray>(std::move(shape), type);
  // Elements are set by flat index, so values must not be longer than the array.
  for (size_t k = 0; k < values.size(); ++k) a->setValue(int64_t(k), values[k]);
  return a;
}

inline std::vector<double> values(const MLMultiArray& a) {
  std::vector<double> out;
  for (int64_t k = 0; k < a.count(); ++k) out.push_back(a[k]);
  return out;
}

inline std::shared_ptr<MLFeatureProvider> run(const MLModel& model,
                                              std::map<std::string, std::shared_ptr<MLMultiArray>> inputs,
                                              const MLPredictionOptions& options = {}) {
  std::map<std::string, MLFeatureValue> features;
  for (auto& [name, array] : inputs) features[name] = MLFeatureValue::featureValue(array);
  return model.prediction(MLDictionaryFeatureProvider(std::move(features)), options);
}

inline std::shared_ptr<MLMultiArray> output(const MLFeatureProvider& provider, const std::string& name) {
  auto value = provider.featureValue(name);
  EXPECT_TRUE(value.has_value()) << name;
  return value ? value->multiArrayValue() : nullptr;
}

inline void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance = 1e-4) {
  // A mismatch leaves only this helper, not the calling test, and keeps the loop within both
  // vectors.
  ASSERT_EQ(actual.size(), expected.size());
  // The tolerance grows with the expected value: 200 allows 0.02. For an infinite one it would be
  // infinite and accept any finite result, so that case is compared exactly.
  for (size_t k = 0; k < actual.size(); ++k)
    if (!std::isfinite(expected[k])) EXPECT_EQ(actual[k], expected[k]) << "element " << k;
    else EXPECT_NEAR(actual[k], expected[k], tolerance * std::max(1.0, std::fabs(expected[k]))) << "element " << k;
}

// Fixed pseudo-random values in [-1, 1).
inline std::vector<float> randomFloats(size_t count, uint32_t seed) {
  std::vector<float> out(count);
  for (auto& v : out) {
    // The unsigned arithmetic wraps modulo 2^32 by design. The top 24 bits fit a float exactly;
    // seed 0 gives about -0.528 first.
    seed = seed * 1664525u + 1013904223u;
    v = float(seed >> 8) / float(1 << 24) * 2.0f - 1.0f;
  }
  return out;
}

}  // namespace coreml::testing
