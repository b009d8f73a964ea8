// The executor's memory on both product paths: the peak resident memory
// during one call and the resident memory after it (its result dropped) for
// three matrix products of runtime operands at 3 threads, and the resident
// memory after loading 1 GiB of fp32 linear weights (and its peak during
// the load). Each case runs in a process of its own, oneDNN's and the AVX2
// kernel's one after the other, so that neither sees what the other left.
// Run: build/bin/bench_coreml_memory (needs about 3 GiB free in the
// temporary folder's file system and 3 GiB of memory).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "coreml/mil/graph.h"
#include "coreml/mil/packed_products.h"
#include "coreml/mil/syntax.h"
#include "coreml/ml_model.h"
#include "support/ml_model_writer.h"

namespace {

namespace fs = std::filesystem;
using coreml::mil::Shape;
using coreml::mil::Tensor;

struct Product {
  Shape x, y, out;
};

const Product kProducts[] = {
    {{1, 2048, 2048}, {64, 2048, 520}, {64, 2048, 520}},
    {{64, 200, 1024}, {1024, 1024}, {64, 200, 1024}},
    {{4096, 4096}, {4096, 4096}, {4096, 4096}},
};
constexpr int kLoadCase = 3;
constexpr int64_t kLayers = 16, kWidth = 4096;  // 16 × 4096 × 4096 fp32: 1 GiB

// A /proc/self/status figure in MiB ("VmRSS:", "VmHWM:").
double statusMiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::string(key).size(), nullptr) / 1024.0;
  return -1;
}

// The peak (VmHWM) starts again from the resident memory now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string type(const Shape& shape) {
  std::string dims;
  for (size_t k = 0; k < shape.size(); ++k) dims += (k ? ", " : "") + std::to_string(shape[k]);
  return "tensor<fp32, [" + dims + "]>";
}

Tensor filled(const Shape& shape, float value) {
  Tensor t = coreml::mil::allocate(coreml::mil::DType::fp32, shape);
  std::fill(t.fmut(), t.fmut() + t.count(), value);
  return t;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One product: its figures on standard output.
int runProduct(const Product& p) {
  const std::string text = "program(1.3)\n{\n  func main<ios18>(" + type(p.x) + " x, " + type(p.y) + " y) {\n    " +
                           type(p.out) + " z = matmul(x = x, y = y);\n  } -> (z);\n}\n";
  coreml::mil::Graph graph = coreml::mil::buildGraph(coreml::mil::parseProgram(text), "main", nullptr);
  coreml::mil::RunOptions options;
  options.threads = 3;
  auto inputs = [&] { return std::vector<Tensor>{filled(p.x, 0.01f), filled(p.y, 0.02f)}; };
  std::vector<Tensor> in = inputs();
  const double before = statusMiB("VmRSS:");
  resetPeak();
  auto start = std::chrono::steady_clock::now();
  std::vector<Tensor> out = coreml::mil::runGraph(graph, std::move(in), nullptr, options);
  const double first = seconds(start), peak = statusMiB("VmHWM:");
  out.clear();
  const double after = statusMiB("VmRSS:");
  start = std::chrono::steady_clock::now();
  out = coreml::mil::runGraph(graph, inputs(), nullptr, options);
  std::printf("%.0f %.0f %.0f %.3f %.3f\n", peak, after, before, first, seconds(start));
  return 0;
}

// The run's model folder, named for the first process and passed on to
// the cases it starts.
fs::path loadFolder() {
  if (const char* given = std::getenv("VANTLE_MEMORY_BENCH_MODEL")) return given;
  const fs::path folder = fs::temp_directory_path() / ("vantle-memory-bench-" + std::to_string(::getpid())) / "Linear.mlmodelc";
  ::setenv("VANTLE_MEMORY_BENCH_MODEL", folder.c_str(), 1);
  return folder;
}

// 16 linear layers of 4096 × 4096 fp32 weights, each with a bias in the
// same file (which keeps it mapped).
void writeLoadModel(const fs::path& folder) {
  support::MLModelWriter writer;
  const std::string x = "[64, " + std::to_string(kWidth) + "]", w = "[" + std::to_string(kWidth) + ", " + std::to_string(kWidth) + "]";
  std::string body, last = "x";
  std::vector<float> weights(size_t(kWidth * kWidth));
  for (int64_t k = 0; k < kLayers; ++k) {
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = float((i * 7 + size_t(k)) % 13) * 1e-4f;
    const uint64_t wOffset = writer.addFloat32(weights);
    const uint64_t bOffset = writer.addFloat32(std::vector<float>(size_t(kWidth), 0.5f));
    const std::string n = std::to_string(k);
    auto blob = [](uint64_t offset) {
      return "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + "))";
    };
    body += "    tensor<fp32, " + w + "> w" + n + " = const()[val = tensor<fp32, " + w + ">(" + blob(wOffset) + ")];\n";
    body += "    tensor<fp32, [" + std::to_string(kWidth) + "]> b" + n + " = const()[val = tensor<fp32, [" +
            std::to_string(kWidth) + "]>(" + blob(bOffset) + ")];\n";
    body += "    tensor<fp32, " + x + "> l" + n + " = linear(bias = b" + n + ", weight = w" + n + ", x = " + last + ");\n";
    last = "l" + n;
  }
  writer.write(folder, "program(1.3)\n{\n  func main<ios18>(tensor<fp32, " + x + "> x) {\n" + body + "  } -> (" + last + ");\n}\n");
}

int runLoad() {
  const double before = statusMiB("VmRSS:");
  resetPeak();
  const auto start = std::chrono::steady_clock::now();
  auto model = coreml::MLModel::load(loadFolder());
  const double took = seconds(start);
  std::printf("%.0f %.0f %.0f %.3f 0\n", statusMiB("VmHWM:"), statusMiB("VmRSS:"), before, took);
  return 0;
}

struct Figures {
  double peak = 0, after = 0, before = 0, first = 0, second = 0;
};

Figures child(int which, const char* products) {
  const std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' --case " + std::to_string(which) +
                              " --products " + products;
  Figures f;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out || std::fscanf(out, "%lf %lf %lf %lf %lf", &f.peak, &f.after, &f.before, &f.first, &f.second) != 5)
    std::fprintf(stderr, "bench_coreml_memory: case %d on %s gave no figures\n", which, products);
  if (out) ::pclose(out);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--case") {
    const int which = std::atoi(argv[2]);
    coreml::mil::packed::useProducts(std::string(argv[4]) == "avx2" ? coreml::mil::packed::Products::avx2
                                                                    : coreml::mil::packed::Products::onednn);
    return which == kLoadCase ? runLoad() : runProduct(kProducts[which]);
  }
  if (!coreml::mil::packed::avx2Available()) {
    std::fprintf(stderr, "bench_coreml_memory: the processor has no AVX2 with FMA\n");
    return 1;
  }
  std::printf("| x · y (3 threads) | oneDNN peak / after, MiB | AVX2 peak / after, MiB | AVX2 / oneDNN peak | second call oneDNN / AVX2, s |\n");
  std::printf("|---|---|---|---|---|\n");
  auto dims = [](const Shape& s) {
    std::string t = "[";
    for (size_t k = 0; k < s.size(); ++k) t += (k ? ", " : "") + std::to_string(s[k]);
    return t + "]";
  };
  for (int which = 0; which < kLoadCase; ++which) {
    const Figures dnnl = child(which, "onednn"), avx2 = child(which, "avx2");
    std::printf("| %s · %s | %.0f / %.0f | %.0f / %.0f | %.2f | %.3f / %.3f |\n", dims(kProducts[which].x).c_str(),
                dims(kProducts[which].y).c_str(), dnnl.peak, dnnl.after, avx2.peak, avx2.after, avx2.peak / dnnl.peak,
                dnnl.second, avx2.second);
    std::fflush(stdout);
  }
  const fs::path folder = loadFolder();
  writeLoadModel(folder);
  const Figures dnnl = child(kLoadCase, "onednn"), avx2 = child(kLoadCase, "avx2");
  std::printf("\n| load of 16 linear layers, 4096 × 4096 fp32 (1 GiB) | peak, MiB | after, MiB | seconds |\n|---|---|---|---|\n");
  std::printf("| oneDNN | %.0f | %.0f | %.2f |\n| AVX2 | %.0f | %.0f | %.2f |\n", dnnl.peak, dnnl.after, dnnl.first, avx2.peak,
              avx2.after, avx2.first);
  std::error_code ec;
  fs::remove_all(folder.parent_path(), ec);
  return 0;
}
