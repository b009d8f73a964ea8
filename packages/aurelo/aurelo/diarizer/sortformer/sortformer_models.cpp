/*
 * Loads a Core ML model from disk or through a model store, chooses its compute units and runs
 * inferences on it. Both load paths end in the constructor, which sizes the input arrays from the
 * configuration. runMainModel then overwrites those arrays, runs the model and looks up its
 * outputs under alternative names, returning plain float vectors. The arrays have fixed shapes, so
 * separate length inputs tell the model how many rows are filled.
 */
#include "aurelo/diarizer/sortformer/sortformer_models.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string_view>

#include "aurelo/diarizer/diarizer_model_configuration.h"
#include "aurelo/diarizer/multi_array_floats.h"
#include "aurelo/diarizer/sortformer/sortformer_error.h"
#include "aurelo/download/model_names.h"
#include "aurelo/download/repo.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "foundation/numbers.h"

namespace aurelo::sortformer {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Built on first use; C++ makes the initialization of a local static thread-safe, so concurrent
// first loads share one logger.
const AppLogger& logger() {
  static const AppLogger instance("SortformerModels");
  return instance;
}

// The steady clock does not jump when the system time is adjusted, so a duration cannot turn
// negative.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// There is no default case, so a compiler can warn when a new enumerator is left out here.
std::string_view variantCaseName(SortformerVariant variant) {
  switch (variant) {
    case SortformerVariant::fastV2: return "fastV2";
    case SortformerVariant::fastV2_1: return "fastV2_1";
    case SortformerVariant::balancedV2: return "balancedV2";
    case SortformerVariant::balancedV2_1: return "balancedV2_1";
    case SortformerVariant::highContextV2: return "highContextV2";
    case SortformerVariant::highContextV2_1: return "highContextV2_1";
    case SortformerVariant::efficientV2_1: return "efficientV2_1";
  }
  // Reached only for a value outside the cases above.
  return "unknown";
}

// A whole decimal integer with an optional sign, nothing before or after.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so a plus is removed by hand. The second
  // check keeps "+-4" from being read as -4 and refuses a lone "+".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end must be compared too:
  // "40.0" parses as 40 but stops at the point and is refused. A number beyond 64 bits sets the
  // error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The output under `name` when it is an array of `type` with at least one element.
std::shared_ptr<MLMultiArray> outputArray(const coreml::MLFeatureProvider& output, const std::string& name,
                                          MLMultiArrayDataType type) {
  // A missing value, a value that is no array, another element type and an empty array all give
  // null, so the caller can simply try its next candidate.
  const auto value = output.featureValue(name);
  if (!value || !value->multiArrayValue()) return nullptr;
  const auto& array = value->multiArrayValue();
  return array->dataType() == type && array->count() > 0 ? array : nullptr;
}

// Tries the pairs in the order given and returns the first match, so the order of the list is the
// order of preference. Null means that none fitted.
std::shared_ptr<MLMultiArray> firstOutput(const coreml::MLFeatureProvider& output,
                                          std::initializer_list<std::pair<const char*, MLMultiArrayDataType>> names) {
  for (const auto& [name, type] : names) {
    if (auto array = outputArray(output, name, type)) return array;
  }
  return nullptr;
}

// setValue takes a double, which holds integers up to 2^53 exactly, far more than the int32
// element can.
void storeLength(MLMultiArray& array, std::int64_t value) { array.setValue(0, static_cast<double>(value)); }

}  // namespace

// sysconf returns -1 for a value it cannot give. Both factors are widened before multiplying,
// since 2097152 pages of 4096 bytes already make 8 GiB, too much for 32 bits.
std::optional<std::uint64_t> physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

// The shapes come from the configuration, not from the model, so the two must describe the same
// export. The configuration itself is not kept; after this point only the array sizes carry it.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration), inputs_(std::make_shared<Inputs>()) {
  constexpr auto f32 = MLMultiArrayDataType::float32;
  constexpr auto i32 = MLMultiArrayDataType::int32;
  constexpr std::int64_t dims = SortformerConfig::preEncoderDims;
  ANEMemoryOptimizer& memory = inputs_->memoryOptimizer;
  inputs_->chunk = memory.createAlignedArray({1, config.chunkMelFrames(), SortformerConfig::melFeatures}, f32);
  inputs_->fifo = memory.createAlignedArray({1, config.fifoLen, dims}, f32);
  inputs_->spkcache = memory.createAlignedArray({1, config.spkcacheLen, dims}, f32);
  inputs_->chunkLength = memory.createAlignedArray({1}, i32);
  inputs_->fifoLength = memory.createAlignedArray({1}, i32);
  inputs_->spkcacheLength = memory.createAlignedArray({1}, i32);
}

// Units are restricted only when three things hold together: a high-context variant, fp16
// precision and less than 8 GiB of memory. Unknown memory counts as enough.
MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                         std::optional<std::uint64_t> memoryBytes) {
  const auto variant = config.modelVariant();
  // A configuration without a variant compares unequal to both enumerators and so takes the early
  // return, which means that *variant in the warning below is read only when it holds a value.
  const bool highContext =
      variant == SortformerVariant::highContextV2 || variant == SortformerVariant::highContextV2_1;
  if (!highContext || config.precision != SortformerModelPrecision::fp16) return MLComputeUnits::all;
  // The host is asked only if the caller gave no figure, which lets tests pass a size of their
  // own.
  const auto bytes = memoryBytes ? memoryBytes : physicalMemoryBytes();
  if (!bytes) return MLComputeUnits::all;
  // Divides as floating point, since integer division would cut the fraction that the warning
  // prints. The limit is inclusive: exactly 8 GiB gives 8.0 and keeps all units, one byte less
  // does not.
  const double gib = static_cast<double>(*bytes) / static_cast<double>(1ULL << 30);
  if (gib >= 8) return MLComputeUnits::all;
  logger().warning("Loading large fp16 " + std::string(variantCaseName(*variant)) + " head on a " +
                   foundation::formatFixed(gib, 1) +
                   "GB device with .cpuOnly to avoid the multi-minute ANE compile hang (issue #726). Use "
                   "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass computeUnits "
                   "explicitly to override.");
  return MLComputeUnits::cpuOnly;
}

coreml::MLModelConfiguration SortformerModels::defaultConfiguration() { return diarizerDefaultConfiguration(); }

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        std::optional<MLComputeUnits> computeUnits) {
  logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
  // Taken before compilation, so the stored compilationDuration covers compiling and opening the
  // model together.
  const auto start = Clock::now();
  logger().info("Compiling main model...");
  // A folder that is compiled already needs no second compilation.
  const fs::path compiled =
      mainModelPath.extension() == ".mlmodelc" ? mainModelPath : coreml::MLModel::compileModel(mainModelPath);
  // Units named by the caller win over the recommendation.
  const MLComputeUnits units = computeUnits.value_or(recommendedComputeUnits(config));
  auto model = coreml::MLModel::load(compiled, MLModelConfigurationUtils::defaultConfiguration(units));
  logger().info("Loaded main Sortformer model (computeUnits=" + std::to_string(static_cast<int>(units)) + ")");
  const double elapsed = secondsSince(start);
  logger().info("Models loaded in " + foundation::formatFixed(elapsed, 2) + "s");
  return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       std::optional<MLComputeUnits> computeUnits,
                                                       const ProgressHandler& progressHandler, AsrModelStore* store) {
  logger().info("Loading Sortformer models from HuggingFace...");
  // The measured time includes whatever the store does to obtain the model, downloads as well as
  // loading.
  const auto start = Clock::now();
  const fs::path directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  // Must come before the file name is formed, which dereferences the variant, and before the store
  // is asked for anything.
  if (!config.modelVariant()) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  // The name is a path relative to the repository folder, for example
  // "v3/fp16/Sortformer_v2.1.mlmodelc" for the default configuration.
  const std::string fileName = ModelNames::Sortformer::fileName(*config.modelVariant(), config.precision);
  logger().info("Downloading Sortformer models from HuggingFace from bundle: " + fileName + "...");
  const MLComputeUnits units = computeUnits.value_or(recommendedComputeUnits(config));
  const Repo repo(Repo::sortformer);
  // The file name is passed twice, as the single model requested and as the variant. The path
  // under the repository's folder name is the folder that gets cleared when a broken model is
  // fetched again.
  const auto models =
      recoveringModelRequest(store ? *store : HubModelStore::shared(), repo, {fileName}, directory, units, fileName,
                             directory / repo.folderName(), progressHandler, logger());
  // A store may return normally without the requested entry or with a null model; both become a
  // load failure here instead of a null model inside the object.
  const auto found = models.find(fileName);
  if (found == models.end() || !found->second) {
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  }
  const double elapsed = secondsSince(start);
  logger().info("Sortformer models loaded from HuggingFace in " + foundation::formatFixed(elapsed, 2) + "s");
  return SortformerModels(config, found->second, elapsed);
}

// Yields all five sizes or nothing: one absent key or one text that is not a whole integer
// discards the rest, so a caller never sees a half-filled result.
std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
  const auto& metadata = mainModel_->modelDescription().creatorDefinedMetadata;
  std::int64_t values[5];
  // The order must match the fields of EmbeddedConfig, because the values are handed over by
  // position at the end.
  const char* keys[5] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len", "spkcache_len"};
  for (int k = 0; k < 5; ++k) {
    const auto entry = metadata.find(keys[k]);
    if (entry == metadata.end()) return std::nullopt;
    const auto value = parseInteger(entry->second);
    if (!value) return std::nullopt;
    values[k] = *value;
  }
  return EmbeddedConfig{values[0], values[1], values[2], values[3], values[4]};
}

// Lengths and data travel separately and are not compared here; the caller must pass lengths that
// match the rows it supplies.
SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk,
                                                                  std::int64_t chunkLength,
                                                                  std::span<const float> spkcache,
                                                                  std::int64_t spkcacheLength,
                                                                  std::span<const float> fifo,
                                                                  std::int64_t fifoLength) const {
  // The method is const, yet it writes to the arrays: constness does not extend through the shared
  // pointer.
  Inputs& in = *inputs_;
  // The final argument asks for the remainder to be zeroed. Without it, a short chunk or cache
  // would leave rows of the previous inference behind it in the reused array.
  in.memoryOptimizer.optimizedCopy(chunk, *in.chunk, 0, true);
  in.memoryOptimizer.optimizedCopy(fifo, *in.fifo, 0, true);
  in.memoryOptimizer.optimizedCopy(spkcache, *in.spkcache, 0, true);
  storeLength(*in.chunkLength, chunkLength);
  storeLength(*in.fifoLength, fifoLength);
  storeLength(*in.spkcacheLength, spkcacheLength);
  using coreml::MLFeatureValue;
  const coreml::MLDictionaryFeatureProvider features({
      {"chunk", MLFeatureValue::featureValue(in.chunk)},
      {"chunk_lengths", MLFeatureValue::featureValue(in.chunkLength)},
      {"spkcache", MLFeatureValue::featureValue(in.spkcache)},
      {"spkcache_lengths", MLFeatureValue::featureValue(in.spkcacheLength)},
      {"fifo", MLFeatureValue::featureValue(in.fifo)},
      {"fifo_lengths", MLFeatureValue::featureValue(in.fifoLength)},
  });
  const auto output = compatPrediction(*mainModel_, features);

  constexpr auto f32 = MLMultiArrayDataType::float32;
  constexpr auto f16 = MLMultiArrayDataType::float16;
  constexpr auto i32 = MLMultiArrayDataType::int32;
  // Each lookup fixes the element type as well as the name, so an output with the right name but
  // another type is reported as missing.
  const auto preds = firstOutput(*output, {{"speaker_preds_out", f32}, {"speaker_preds", f32}});
  if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
  const auto lengths =
      firstOutput(*output, {{"chunk_pre_encoder_lengths_out", i32}, {"chunk_pre_encoder_lengths", i32}});
  if (!lengths) {
    throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
  }
  // Half precision is tried last and only under the "_out" name; a float16 array called
  // "chunk_pre_encoder_embs" is not accepted.
  const auto embeddings = firstOutput(
      *output, {{"chunk_pre_encoder_embs_out", f32}, {"chunk_pre_encoder_embs", f32}, {"chunk_pre_encoder_embs_out", f16}});
  if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
  // Element 0 of the lengths exists because outputArray refuses empty arrays.
  return MainModelOutput{floatValues(*preds), floatValues(*embeddings), static_cast<std::int64_t>((*lengths)[0])};
}

}  // namespace aurelo::sortformer
