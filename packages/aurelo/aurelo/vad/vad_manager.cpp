/*
 * Runs a voice activity model over audio in fixed-size chunks and gives a probability and a
 * yes-or-no decision for each. The model is loaded through a store or handed in at construction.
 * Files and buffers are turned into samples and cut up; processChunk then checks and pads a chunk,
 * and runModel calls predict under a lock. Stream state travels in arguments and results: the
 * outputState of one chunk is the input of the next, so the chunks of a stream must go in order.
 */
#include "aurelo/vad/vad_manager.h"

#include "aurelo/download/download_error.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "aurelo/download/model_names.h"
#include "aurelo/download/repo.h"
#include "aurelo/shared/finite_samples.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "aurelo/shared/system_info.h"
#include "aurelo/shared/string_utils.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// One model input is the tail of the previous audio followed by a full chunk, so its length is the
// sum of the two.
constexpr int64_t kAudioInputLength = VadState::contextLength + VadManager::chunkSize;

// Clock is a steady clock, so a change of the system time cannot distort the measured duration.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The output under `name`, else the first whose lower-cased name contains
// it; null when neither holds an array.
std::shared_ptr<MLMultiArray> findOutput(const coreml::MLFeatureProvider& outputs, const std::string& name) {
  // An exact name that holds no array does not end the lookup; the search by substring still
  // follows.
  if (auto exact = outputs.featureValue(name); exact && exact->multiArrayValue()) return exact->multiArrayValue();
  const std::string wanted = StringUtils::asciiLowercased(name);
  for (const std::string& candidate : outputs.featureNames()) {
    if (StringUtils::asciiLowercased(candidate).find(wanted) == std::string::npos) continue;
    auto value = outputs.featureValue(candidate);
    // The first name that contains the wanted text decides the result. If it holds no array the
    // answer is null, and later names are not tried.
    return value ? value->multiArrayValue() : nullptr;
  }
  return nullptr;
}

std::shared_ptr<MLMultiArray> requireOutput(const coreml::MLFeatureProvider& outputs, const std::string& name,
                                            const AppLogger& logger, const std::string& logLine,
                                            const std::string& errorText) {
  auto array = findOutput(outputs, name);
  // An empty array counts as missing, because predict reads element 0 of the probability output.
  if (!array || array->count() == 0) {
    logger.error(logLine);
    throw VadError::modelProcessingFailed(errorText);
  }
  return array;
}

// The first values of an output, whatever its element type and layout; a
// shorter output leaves the rest at zero.
void readState(const MLMultiArray& array, std::array<float, VadState::stateSize>& into) {
  into.fill(0);
  // Limits the copy to the smaller of the two sizes, so a longer output cannot write past the
  // fixed array.
  const int64_t count = std::min<int64_t>(array.count(), VadState::stateSize);
  for (int64_t k = 0; k < count; ++k) into[k] = static_cast<float>(array[k]);
}

// A caller's state that is not finite would spoil every chunk after it.
void requireFiniteState(const VadState& state) {
  if (!allSamplesFinite(state.hiddenState) || !allSamplesFinite(state.cellState) || !allSamplesFinite(state.context))
    throw VadError::modelProcessingFailed("the stream state holds values that are not finite numbers");
}

// The chunk brought to exactly 4096 samples.
std::vector<float> fullChunk(std::span<const float> chunk) {
  const size_t size = VadManager::chunkSize;
  // Samples beyond the chunk size are dropped, so a caller with longer audio must split it first,
  // as process does.
  std::vector<float> samples(chunk.begin(), chunk.begin() + std::min(chunk.size(), size));
  // A short chunk is filled by repeating its last sample: 1808 samples gain 2288 copies to reach
  // 4096. An empty chunk has no last sample and becomes all zeros.
  samples.resize(size, chunk.empty() ? 0.0f : samples.back());
  return samples;
}

}  // namespace

VadManager::VadManager(VadConfig config, const ProgressHandler& progressHandler, AsrModelStore* store)
    : VadManager(config, std::nullopt, progressHandler, store) {}

// A null store selects the shared hub store. If loading throws, construction fails, so this path
// yields no manager without a model.
VadManager::VadManager(VadConfig config, const std::optional<fs::path>& modelDirectory,
                       const ProgressHandler& progressHandler, AsrModelStore* store)
    : config_(config) {
  const auto start = Clock::now();
  // loadModel reads config_ for the compute units, so it has to run after the initialiser list.
  loadModel(modelDirectory, progressHandler, store ? *store : HubModelStore::shared());
  logger_.info("VAD system initialized in " + foundation::formatFixed(secondsSince(start), 2) + "s");
}

// A null pointer is accepted here and shows up later, when processChunk throws notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
  logger_.info("VAD initialized with provided model");
}

void VadManager::loadModel(const std::optional<fs::path>& baseDirectory,
                           const ProgressHandler& progressHandler, AsrModelStore& store) {
  // "Models" is appended only to a directory given by the caller; the default directory is used as
  // it is.
  const fs::path modelsFolder =
      baseDirectory ? *baseDirectory / "Models" : MLModelConfigurationUtils::defaultModelsDirectory();
  const std::string fileName(ModelNames::VAD::sileroVadFile);
  const std::vector<std::string> names{fileName};
  const AsrModelStore::Models models =
      recoveringModelRequest(store, Repo::vad, names, modelsFolder, config_.computeUnits, std::nullopt,
                             modelsFolder / Repo(Repo::vad).folderName(), progressHandler, logger_);
  auto found = models.find(fileName);
  // A missing entry and a null model both become modelLoadingFailed. Exceptions from the request
  // itself pass through unchanged.
  if (found == models.end() || !found->second) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = found->second;
  logger_.info("VAD model loaded successfully");
}

// Processes one chunk of a stream. Without an input state the stream starts from
// VadState::initial(); later calls should pass the previous outputState. A failure throws and
// returns no new state, and the caller's own state is left untouched.
VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
  if (!vadModel_) throw VadError::notInitialized();
  const auto start = Clock::now();
  const VadState state = inputState.value_or(VadState::initial());
  // Both checks run before the model, so bad input cannot reach it. The error factory is passed
  // along so that a failure is reported as a VadError.
  requireFiniteSamples(chunk, &VadError::modelProcessingFailed);
  requireFiniteState(state);
  const std::vector<float> samples = fullChunk(chunk);

  VadResult result;
  // The context for the next chunk comes from the padded samples, so it is full length even after
  // a short chunk. The model run below still gets the context from the input state, not this new
  // one.
  std::copy(samples.end() - VadState::contextLength, samples.end(), result.outputState.context.begin());
  const ModelOutput output = runModel(samples, state);
  // What goes back is a probability and a state the next chunk can use;
  // anything else would spoil the stream from here on.
  if (!(output.probability >= 0.0f && output.probability <= 1.0f) || !allSamplesFinite(output.hiddenState) ||
      !allSamplesFinite(output.cellState))
    throw VadError::modelProcessingFailed("the model gave a probability outside [0, 1] or a state that is not finite");
  // From here the probability is known to lie in [0, 1]. The test above negates the valid range
  // instead of looking for values outside it, because NaN fails every comparison and is refused
  // only that way.
  result.probability = output.probability;
  // The threshold itself counts as voice: with a threshold of 0.5, a probability of exactly 0.5 is
  // active.
  result.isVoiceActive = output.probability >= config_.defaultThreshold;
  result.outputState.hiddenState = output.hiddenState;
  result.outputState.cellState = output.cellState;
  // The time covers the input checks, padding and any wait for the model lock, not just the
  // prediction.
  result.processingTime = secondsSince(start);
  return result;
}

VadManager::ModelOutput VadManager::runModel(std::span<const float> chunk, const VadState& state) {
  // Held while inputs are filled, the model runs and outputs are copied. The input buffers are
  // requested under fixed names, so two overlapping calls could otherwise write to the same ones.
  std::lock_guard lock(runMutex_);
  try {
    return predict(chunk, state);
  } catch (...) {
    const std::string text = describe(std::current_exception());
    logger_.error("Model processing failed: " + text);
    throw VadError::modelProcessingFailed(text);
  }
}

// Expects the caller to hold runMutex_. It fills the three inputs, runs the model and copies the
// results into plain values.
VadManager::ModelOutput VadManager::predict(std::span<const float> chunk, const VadState& state) {
  auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, kAudioInputLength},
                                                MLMultiArrayDataType::float32);
  auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateSize},
                                                 MLMultiArrayDataType::float32);
  auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateSize},
                                               MLMultiArrayDataType::float32);
  // The context goes in at offset 0 and the chunk straight after it. Together they cover the whole
  // audio buffer, since fullChunk has already brought the chunk to its full size.
  memoryOptimizer_.optimizedCopy(state.context, *audio, 0, false);
  memoryOptimizer_.optimizedCopy(chunk.first(std::min<size_t>(chunk.size(), chunkSize)), *audio,
                                 VadState::contextLength, true);
  memoryOptimizer_.optimizedCopy(state.hiddenState, *hidden, 0, true);
  memoryOptimizer_.optimizedCopy(state.cellState, *cell, 0, true);

  coreml::MLDictionaryFeatureProvider inputs({
      {"audio_input", MLFeatureValue::featureValue(audio)},
      {"hidden_state", MLFeatureValue::featureValue(hidden)},
      {"cell_state", MLFeatureValue::featureValue(cell)},
  });
  const auto outputs = compatPrediction(*vadModel_, inputs);

  // All three outputs are required before any is read, so a missing state fails the chunk even
  // when a probability is present.
  auto probability = requireOutput(*outputs, "vad_output", logger_, "No vad output found", "No VAD output");
  auto newHidden = requireOutput(*outputs, "new_hidden_state", logger_, "No new hidden state output found",
                                 "No new hidden state output");
  auto newCell = requireOutput(*outputs, "new_cell_state", logger_, "No new cell state output found",
                               "No new cell state output");
  // Values are copied out while the lock is held, so the result does not refer to the model's
  // arrays.
  ModelOutput output;
  output.probability = static_cast<float>((*probability)[0]);
  readState(*newHidden, output.hiddenState);
  readState(*newCell, output.cellState);
  return output;
}

std::vector<VadResult> VadManager::process(const fs::path& url) {
  return process(audioConverter_.resampleAudioFile(url));
}

std::vector<VadResult> VadManager::process(const audio::PCMBuffer& buffer) {
  // A buffer already in the target format skips conversion and only has its samples extracted.
  if (audioConverter_.isTargetFormat(buffer.format()))
    return process(AudioConverter::extractFloatArray(buffer));
  return process(audioConverter_.convertBuffer(buffer, audioConverter_.targetFormat()));
}

// Runs whole audio as one new stream and returns one result per chunk, in order. Empty input gives
// an empty list. An exception from any chunk discards the results gathered so far.
std::vector<VadResult> VadManager::process(std::span<const float> samples) {
  std::vector<VadResult> results;
  // Division rounded up: 10000 samples give (10000 + 4095) / 4096 = 3 results.
  results.reserve((samples.size() + chunkSize - 1) / chunkSize);
  VadState state = VadState::initial();
  for (size_t start = 0; start < samples.size(); start += chunkSize) {
    // The last piece may be short. For 10000 samples it starts at 8192 and holds 1808, which
    // processChunk pads.
    results.push_back(processChunk(samples.subspan(start, std::min<size_t>(chunkSize, samples.size() - start)),
                                   state));
    // Carries the hidden state, cell state and audio context into the next chunk; without this
    // each chunk would be judged as if it began a stream.
    state = results.back().outputState;
  }
  return results;
}

}  // namespace aurelo
