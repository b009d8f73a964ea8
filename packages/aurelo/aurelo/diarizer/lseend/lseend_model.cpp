/*
 * Reads the streaming diarization model's parameter block, allocates the recurrent state it
 * describes, and runs predictions that update that state in place. Loading decodes the block,
 * range-checks it, then compares the model's output shapes with a trial state, so a prediction can
 * write straight into the state arrays. An input object serves those arrays as the model's inputs
 * and also binds them as output backings, so each call starts where the last one ended. Callers
 * load features and mask, call predict, and repeat; replacing the state must rebind the backings,
 * while clearing it needs no rebinding. The hub loader completes a model folder before opening it.
 */
#include "aurelo/diarizer/lseend/lseend_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "aurelo/diarizer/lseend/lseend_error.h"
#include "aurelo/download/download_error.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_folder_repair.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/download/model_own_files.h"
#include "aurelo/download/repo.h"
#include "aurelo/shared/ane_memory_utils.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "aurelo/shared/shape_text.h"
#include "foundation/json.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const AppLogger& logger() {
  static const AppLogger instance("LS-EEND Model");
  return instance;
}

// The standard snake-case conversion: "chunk_size" → "chunkSize" (later
// words capitalised, the first kept); a key without inner underscores, or
// one that is all underscores, stays as it is.
std::string fromSnakeCase(const std::string& key) {
  // Outer underscores are set aside and put back unchanged, so only inner ones separate words:
  // "_enc_n_layers" becomes "_encNLayers". A key already spelled "encNLayers" has no inner
  // underscore and passes through, which is how both spellings are accepted.
  const size_t first = key.find_first_not_of('_');
  if (first == std::string::npos) return key;
  const size_t last = key.find_last_not_of('_');
  const std::string core = key.substr(first, last - first + 1);
  if (core.find('_') == std::string::npos) return key;
  std::string out = key.substr(0, first);
  size_t start = 0;
  bool leading = true;
  while (start <= core.size()) {
    size_t end = core.find('_', start);
    if (end == std::string::npos) end = core.size();
    std::string word = core.substr(start, end - start);
    // Two underscores in a row give an empty word. Skipping it avoids indexing word[0] on nothing
    // and keeps the first real word uncapitalised.
    if (!word.empty()) {
      if (!leading) {
        for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
        word[0] = char(std::toupper(static_cast<unsigned char>(word[0])));
      }
      out += word;
      leading = false;
    }
    start = end + 1;
  }
  return out + key.substr(last + 1);
}

// Being noreturn, this lets the lookup lambdas dereference their iterator straight after the check
// that calls it.
[[noreturn]] void undecodable(const std::string& what) {
  throw foundation::JSONError("The data couldn't be read because it is missing or has the wrong type: " + what + ".");
}

std::shared_ptr<MLMultiArray> zeroed(const std::vector<int64_t>& shape) {
  return ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
}

// Clears the storage by its byte size rather than by count(), because aligned rows may be padded
// and the last elements then lie beyond count() floats. All-zero bytes read back as 0.0f.
void zero(MLMultiArray& array) { std::memset(array.dataPointer(), 0, array.storageBytes()); }

}  // namespace

// Doubles from 1 until winLength is reached: 400 gives 512, 512 stays 512, and anything up to 1
// gives 1.
int64_t LSEENDMetadata::nFFT() const {
  int64_t n = 1;
  while (n < winLength) n *= 2;
  return n;
}

LSEENDMetadata LSEENDMetadata::decodeJSON(std::string_view text) {
  // With exceptions turned off, broken text comes back as a discarded value, so the caller sees
  // this project's JSONError instead of the library's own exception.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) throw foundation::JSONError("The data couldn't be read because it isn't in the correct format.");
  if (!document.is_object()) undecodable("the configuration object");
  std::map<std::string, const nlohmann::json*> fields;
  // The map holds pointers into document, which must stay alive and unchanged until the last field
  // is read. If both spellings of a key are present, the snake-case one wins: the library iterates
  // keys in sorted order and '_' sorts after capital letters, so "chunk_size" overwrites
  // "chunkSize".
  for (const auto& [key, value] : document.items()) fields[fromSnakeCase(key)] = &value;
  // Strict about type: 10 is accepted, while 10.0 or "10" is refused as undecodable. Ranges are
  // not looked at here; the model constructor checks them.
  auto integer = [&](const char* name) -> int64_t {
    const auto found = fields.find(name);
    if (found == fields.end() || !found->second->is_number_integer()) undecodable(name);
    return found->second->get<int64_t>();
  };
  // Takes integers as well as fractions, so a duration written as 1 is valid.
  auto real = [&](const char* name) -> float {
    const auto found = fields.find(name);
    if (found == fields.end() || !found->second->is_number()) undecodable(name);
    return found->second->get<float>();
  };
  LSEENDMetadata m;
  m.chunkSize = integer("chunkSize");
  m.frameDurationSeconds = real("frameDurationSeconds");
  m.maxSpeakers = integer("maxSpeakers");
  m.sampleRate = integer("sampleRate");
  m.maxNspks = integer("maxNspks");
  m.hopLength = integer("hopLength");
  m.winLength = integer("winLength");
  m.nMels = integer("nMels");
  m.contextSize = integer("contextSize");
  m.subsampling = integer("subsampling");
  m.convDelay = integer("convDelay");
  m.nUnits = integer("nUnits");
  m.nHeads = integer("nHeads");
  m.encNLayers = integer("encNLayers");
  m.decNLayers = integer("decNLayers");
  m.convKernelSize = integer("convKernelSize");
  return m;
}

// The keys are the field names, which decodeJSON accepts unconverted, so the result can be read
// back to an equal value. The float is widened to double and printed with enough digits to survive
// that round trip.
std::string LSEENDMetadata::encodeJSON() const {
  nlohmann::ordered_json j;
  j["chunkSize"] = chunkSize;
  j["frameDurationSeconds"] = frameDurationSeconds;
  j["maxSpeakers"] = maxSpeakers;
  j["sampleRate"] = sampleRate;
  j["maxNspks"] = maxNspks;
  j["hopLength"] = hopLength;
  j["winLength"] = winLength;
  j["nMels"] = nMels;
  j["contextSize"] = contextSize;
  j["subsampling"] = subsampling;
  j["convDelay"] = convDelay;
  j["nUnits"] = nUnits;
  j["nHeads"] = nHeads;
  j["encNLayers"] = encNLayers;
  j["decNLayers"] = decNLayers;
  j["convKernelSize"] = convKernelSize;
  return j.dump();
}

// headDim() divides by nHeads, so the metadata needs a nonzero head count before a state is built.
// With 8 units, 2 heads, 4 speaker slots, 1 decoder layer and a delay of 2, cnnWindow is [1, 8, 4]
// and decRetKv is [1, 4, 2, 4, 4].
LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : encRetKv(zeroed({m.encNLayers, 1, m.nHeads, m.headDim(), m.headDim()})),
      encRetScale(zeroed({m.encNLayers, 1})),
      encConvCache(zeroed({m.encNLayers, 1, m.convKernelSize, m.nUnits})),
      cnnWindow(zeroed({1, m.nUnits, 2 * m.convDelay})),
      decRetKv(zeroed({m.decNLayers, m.maxNspks, m.nHeads, m.headDim(), m.headDim()})),
      decRetScale(zeroed({m.decNLayers, 1})) {}

// copy(other) pairs two states' arrays by position, so the order here must be the same for every
// state.
std::vector<std::shared_ptr<MLMultiArray>> LSEENDState::arrays() const {
  return {encRetKv, encRetScale, encConvCache, cnnWindow, decRetKv, decRetScale};
}

// Zeroes in place and keeps the array objects, so output backings bound to them stay valid. Any
// state sharing these arrays is cleared as well.
void LSEENDState::reset() {
  for (const auto& array : arrays()) zero(*array);
}

LSEENDState LSEENDState::copy() const {
  // The private default constructor leaves all six pointers null, so each one has to be assigned
  // below; a state array added later needs a line here and an entry in arrays().
  LSEENDState out;
  auto duplicate = [](const std::shared_ptr<MLMultiArray>& from) {
    auto to = ANEMemoryUtils::createAlignedArray(from->shape(), from->dataType(), true);
    // Source and destination may be laid out with different strides, so elements are copied by
    // position and not as one block of bytes.
    ANEMemoryUtils::strideAwareCopy(*from, *to);
    return to;
  };
  out.encRetKv = duplicate(encRetKv);
  out.encRetScale = duplicate(encRetScale);
  out.encConvCache = duplicate(encConvCache);
  out.cnnWindow = duplicate(cnnWindow);
  out.decRetKv = duplicate(decRetKv);
  out.decRetScale = duplicate(decRetScale);
  return out;
}

// Only values move. The other state keeps its own arrays, so an input already bound to them sees
// the new values without rebinding.
void LSEENDState::copy(LSEENDState& other) const {
  const auto from = arrays();
  const auto to = other.arrays();
  for (size_t i = 0; i < from.size(); ++i) ANEMemoryUtils::strideAwareCopy(*from[i], *to[i]);
}

// A state passed in is not duplicated: its arrays become the input's live ones, and any copy the
// caller kept will change with each prediction. The probabilities buffer starts unzeroed because
// it is an output that the model fills before predict reads it.
LSEENDInput::LSEENDInput(const LSEENDMetadata& m, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(m)),
      melFeatures_(std::make_shared<MLMultiArray>(std::vector<int64_t>{1, m.melFrames(), m.nMels},
                                                  MLMultiArrayDataType::float32)),
      decoderMask_(std::make_shared<MLMultiArray>(std::vector<int64_t>{m.chunkSize}, MLMultiArrayDataType::float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, m.chunkSize, m.maxSpeakers}, MLMultiArrayDataType::float32,
                                                      false)) {
  bindOutputBackings();
}

// The backings hold pointers to the previous state's arrays. Without the rebind the model would
// keep writing there, while featureValue served the new arrays, and the state would stop
// advancing.
void LSEENDInput::setState(LSEENDState state) {
  state_ = std::move(state);
  bindOutputBackings();
}

void LSEENDInput::bindOutputBackings() {
  // The arrays bound to the "_new" outputs are the same ones featureValue returns for the matching
  // inputs, so a prediction overwrites its own input state and nothing has to be copied between
  // calls. The names must match the outputs the model constructor checks.
  predictionOptions_.outputBackings = {
      {"probs", outputProbs_},
      {"enc_kv_new", state_.encRetKv},
      {"enc_scale_new", state_.encRetScale},
      {"enc_conv_cache_new", state_.encConvCache},
      {"cnn_window_new", state_.cnnWindow},
      {"dec_kv_new", state_.decRetKv},
      {"dec_scale_new", state_.decRetScale},
  };
}

namespace {

void fill(MLMultiArray& array, std::span<const float> values) {
  // Checked before anything is written, so a mismatch leaves the array untouched. Equal counts
  // also guarantee that the runs below use up exactly the given values and never read past them.
  if (static_cast<int64_t>(values.size()) != array.count()) {
    throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(values.size()) +
                                        " expected=" + std::to_string(array.count()));
  }
  float* storage = static_cast<float*>(array.dataPointer());
  const float* from = values.data();
  // The source is dense but the array may have gaps between rows, so each contiguous run is copied
  // on its own while the source pointer moves on by the run's length.
  ANEMemoryUtils::forEachStorageRun(array, 0, array.count(), [&](int64_t at, int64_t length) {
    std::memcpy(storage + at, from, size_t(length) * sizeof(float));
    from += length;
  });
}

}  // namespace

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<int64_t> warmup) {
  fill(*decoderMask_, decoderMask);
  fill(*melFeatures_, melFeatures);
  // Set last, so a size error keeps the previous count. Zeros are counted anywhere in the mask,
  // though predict drops frames from the front: a mask of three zeros and seven ones gives 3. An
  // explicit count is stored unchecked, and predict copes with values outside the chunk.
  warmupFrames = warmup ? *warmup : std::count(decoderMask.begin(), decoderMask.end(), 0.0f);
}

std::set<std::string> LSEENDInput::featureNames() const {
  return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

// Hands out the live array itself, so the model reads whatever the state holds at that moment.
// Names other than the eight inputs, such as "probs", give nullopt.
std::optional<coreml::MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
  std::shared_ptr<MLMultiArray> array;
  if (name == "features") array = melFeatures_;
  else if (name == "enc_kv") array = state_.encRetKv;
  else if (name == "enc_scale") array = state_.encRetScale;
  else if (name == "enc_conv_cache") array = state_.encConvCache;
  else if (name == "cnn_window") array = state_.cnnWindow;
  else if (name == "dec_kv") array = state_.decRetKv;
  else if (name == "dec_scale") array = state_.decRetScale;
  else if (name == "valid_mask") array = decoderMask_;
  if (!array) return std::nullopt;
  return coreml::MLFeatureValue::featureValue(array);
}

// The order of steps matters: the configuration is decoded, then range-checked, and only then used
// to build the trial state, whose shapes divide and multiply its fields.
LSEENDModel::LSEENDModel(const fs::path& modelURL, coreml::MLComputeUnits computeUnits) {
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  model_ = coreml::MLModel::load(modelURL, configuration);
  const auto& description = model_->modelDescription();
  const auto& metadata = description.creatorDefinedMetadata;
  const auto config = metadata.find("config");
  if (config == metadata.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
  metadata_ = LSEENDMetadata::decodeJSON(config->second);
  // Sizes that cannot shape the state (a zero head count divides by zero,
  // huge ones overflow the window arithmetic) are refused here.
  const LSEENDMetadata& m = metadata_;
  const int64_t positive[] = {m.chunkSize,  m.maxSpeakers, m.sampleRate, m.maxNspks,   m.hopLength,
                              m.winLength,  m.nMels,       m.subsampling, m.nUnits,    m.nHeads,
                              m.encNLayers, m.decNLayers,  m.convKernelSize};
  // Zero is meaningful for these two: no context frames and nothing held back. With a one-frame
  // chunk and no context, the mel window is still one frame long.
  const int64_t nonNegative[] = {m.contextSize, m.convDelay};
  // With each size at most 2^24, the product of chunk and subsampling stays within 2^48, well
  // inside int64, and nFFT's doubling stops by 2^24.
  constexpr int64_t kLimit = int64_t(1) << 24;
  // The comparison with zero refuses a NaN duration, and isfinite refuses infinity.
  const bool sizesFit =
      std::all_of(std::begin(positive), std::end(positive), [](int64_t v) { return v >= 1 && v <= kLimit; }) &&
      std::all_of(std::begin(nonNegative), std::end(nonNegative), [](int64_t v) { return v >= 0 && v <= kLimit; }) &&
      m.frameDurationSeconds > 0 && std::isfinite(m.frameDurationSeconds);
  if (!sizesFit) throw LSEENDError::initializationFailed("Unsupported LS-EEND model configuration");
  // The state arrays are written through output backings and read as the
  // next call's inputs: a model whose state outputs have other shapes
  // would be written past or short of them.
  const LSEENDState probe(metadata_);
  const std::pair<const char*, std::vector<int64_t>> expected[] = {
      {"probs", {1, metadata_.chunkSize, metadata_.maxSpeakers}},
      {"enc_kv_new", probe.encRetKv->shape()},
      {"enc_scale_new", probe.encRetScale->shape()},
      {"enc_conv_cache_new", probe.encConvCache->shape()},
      {"cnn_window_new", probe.cnnWindow->shape()},
      {"dec_kv_new", probe.decRetKv->shape()},
      {"dec_scale_new", probe.decRetScale->shape()},
  };
  for (const auto& [name, shape] : expected) {
    const auto output = description.outputDescriptionsByName.find(name);
    if (output == description.outputDescriptionsByName.end()) {
      throw LSEENDError::initializationFailed(std::string("Model output ") + name + " is missing");
    }
    const auto& constraint = output->second.multiArrayConstraint;
    // An output without an array constraint is refused as well, and is reported with an empty
    // shape.
    if (!constraint || constraint->shape != shape) {
      throw LSEENDError::initializationFailed(std::string("Model output ") + name + " has shape " +
                                              shapeText(constraint ? constraint->shape : std::vector<int64_t>{}) +
                                              ", the state needs " + shapeText(shape));
    }
  }
}

// Must give the same path loadFromHuggingFace builds for itself, as callers use it to find or
// place a model folder.
fs::path LSEENDModel::modelLocation(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                    const fs::path& baseDirectory) {
  const Repo repo = ModelNames::LSEEND::repo(variant);
  const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
  const std::string remote = repo.subPath() ? *repo.subPath() + "/" + fileName : fileName;
  return baseDirectory / repo.folderName() / remote;
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<fs::path>& cacheDirectory,
                                                              coreml::MLComputeUnits computeUnits,
                                                              const ProgressHandler&) {
  const fs::path base = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  fs::create_directories(base);
  const Repo repo = ModelNames::LSEEND::repo(variant);
  const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
  const std::string remote = repo.subPath() ? *repo.subPath() + "/" + fileName : fileName;
  const fs::path repoFolder = base / repo.folderName();
  const fs::path location = repoFolder / remote;
  const fs::path parent = location.parent_path();
  const std::string model = location.filename().string();
  // The model's configuration (in its metadata) is decoded and checked by
  // this loader, not by the inference layer: a damaged one is the model's
  // fault too.
  ModelOwnFiles ownFiles;
  // The repair takes its fault rule from the same ownFiles object that wraps the load below.
  // Offline mode is asked when the repair needs to know, not when it is set up.
  const ModelFolderRepair repair(location, [] { return !ModelHub::offlineMode(); }, logger(), nullptr,
                                 ownFiles.faultRule());
  return repair.run([&] {
    // Completion runs inside the repaired call, so every attempt checks the folder before opening
    // it. The folder is named by its parent and last path component, and the callback does the
    // fetching.
    ModelHub::ensureComplete(repo.folderName(), parent, {model}, [&] {
      logger().info("Models not found in cache at " + location.string() + "; downloading " + remote + "…");
      ModelHub::downloadSubdirectory(repo, remote, repoFolder, {}, {});
      // What the fetch left; a model found complete is not scanned again.
      std::error_code error;
      // The error_code form does not throw, so a path that cannot be examined is reported as
      // missing too.
      if (!fs::exists(location, error)) {
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + location.string() +
                                                ". Expected HF path: " + fileName);
      }
      // The hub listed less than the program needs.
      if (const auto gap = ModelFolderCompleteness::firstGap(parent, model)) throw DownloadError::modelNotFound(*gap);
    });
    return ownFiles.parse(location / "metadata.json",
                          [&] { return std::make_shared<LSEENDModel>(location, computeUnits); });
  });
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
  // Held until the probabilities are copied out, so calls on one model run one after another. It
  // does not cover loadInputs or setState on the input.
  std::lock_guard guard(lock_);
  // Runs before the warm-up is considered, so the state advances even when every frame is
  // discarded and the result is empty.
  model_->prediction(input, input.predictionOptions());
  const int64_t chunk = metadata_.chunkSize;
  const int64_t speakers = metadata_.maxSpeakers;
  const int64_t first = std::max<int64_t>(input.warmupFrames, 0);
  // With a chunk of 10, a warm-up of 2 leaves 8 frames and a warm-up of 12 gives -2, which returns
  // empty. A negative warm-up counts as 0.
  const int64_t valid = chunk - first;
  if (valid < 1 || speakers < 1) return {};
  const MLMultiArray& probs = *input.outputProbs();
  const auto& strides = probs.strides();
  // Each frame is copied as one block, which needs its speaker values side by side. The state has
  // already advanced when this throws.
  if (strides.back() != 1) {
    throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                       shapeText(strides) + ".");
  }
  // Rows may be padded, so the step between frames comes from the strides and not from the speaker
  // count. If 4 speakers sat in rows of 16 floats, frame 2 would start at float 32 and land at the
  // front of the result after a warm-up of 2.
  const int64_t rowStride = strides[1];
  const float* storage = static_cast<const float*>(probs.dataPointer());
  std::vector<float> out(static_cast<size_t>(valid * speakers));
  for (int64_t row = first; row < chunk; ++row)
    std::memcpy(out.data() + (row - first) * speakers, storage + row * rowStride, size_t(speakers) * sizeof(float));
  return out;
}

}  // namespace aurelo
