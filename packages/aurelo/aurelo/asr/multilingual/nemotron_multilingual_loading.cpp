// Making a multilingual recogniser ready: from a variant folder of its own
// (with warm-up), or from models preloaded once for many recognisers.
#include <cstdlib>
#include <limits>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/multilingual/nemotron_multilingual_manager_impl.h"
#include "aurelo/asr/multilingual/nemotron_multilingual_model_bundles.h"
#include "aurelo/asr/streaming/streaming_arrays.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Bundles = NemotronMultilingualModelBundles;
using Impl = StreamingNemotronMultilingualAsrManager::Impl;
using Features = std::map<std::string, MLFeatureValue>;

// Last dimension of encoderProjStepBuf. warmupModels writes the same 640 out by hand for its
// projected and decoder inputs, so a change of width has to reach both places.
constexpr int64_t kProjectionWidth = 640;
// The shift is done in 64 bits because 1 << 36 does not fit a 32-bit int. At four bytes an element
// this ceiling is 256 GiB, so byte counts stay far below the int64_t limit.
constexpr int64_t kMaxElements = int64_t(1) << 36;

// Being noreturn, it can stand as the whole body of a check: nothing after a refused value runs.
[[noreturn]] void refuse(const std::string& key, const std::string& why) {
  throw ASRError::processingFailed("Invalid multilingual metadata.json: \"" + key + "\" " + why);
}

void requirePositive(const std::string& key, int64_t value) {
  if (value <= 0) refuse(key, "must be positive, not " + std::to_string(value));
}

// Ids are read as 64-bit numbers but used as int32_t. A later static_cast would silently turn an
// id outside this range into a different one, so it is refused here.
void requireInt32(const std::string& key, int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    refuse(key, "is outside 32 bits: " + std::to_string(value));
}

// An array of these dimensions must be one the recogniser can make.
void requireElements(const std::string& key, const std::vector<int64_t>& shape) {
  // The ceiling is divided before anything is multiplied, so the product itself cannot overflow.
  // For {8, 2^34} the count is 8 after the first step, 2^36 / 2^34 is 4, and 8 > 4 is refused. A
  // zero dimension skips the division and makes the count 0, which is accepted.
  int64_t count = 1;
  for (int64_t dimension : shape) {
    if (dimension < 0) refuse(key, "has the negative dimension " + std::to_string(dimension));
    if (dimension != 0 && count > kMaxElements / dimension) refuse(key, "is too large");
    count *= dimension;
  }
}

std::string folderText(const fs::path& folder) { return folder.string(); }

// Asks whether an optional model is there in either form, because the load lambda in loadFolder
// throws when it finds neither. The error_code overload makes an unreadable path count as absent
// instead of throwing.
bool present(const fs::path& folder, const std::string& base) {
  std::error_code error;
  return fs::exists(folder / (base + ".mlmodelc"), error) || fs::exists(folder / (base + ".mlpackage"), error);
}

// Each prediction gets its own call, so a failure in one does not stop the next from being warmed.
// Only exceptions derived from std::exception are swallowed.
void warmupIgnoringFailure(const std::function<void()>& prediction) {
  try {
    prediction();
  } catch (const std::exception&) {
    // A model that refuses dummy input is found out by the first chunk.
  }
}

}  // namespace

// Throws at the first value that fails. It has to run before the config is used, because the
// loaders narrow ids to int32_t and size arrays from these numbers without checking them again.
void validateMultilingualConfig(const NemotronMultilingualStreamingConfig& c) {
  requirePositive("mel_features", c.melFeatures);
  requirePositive("chunk_mel_frames", c.chunkMelFrames);
  // Bounds the samples of one chunk: 2^36 / 320 allows at most 214748364 frames. That bound also
  // keeps chunkMelFrames + 1 below from overflowing.
  requireElements("chunk_mel_frames", {c.chunkMelFrames, 160 * 2});
  if (c.preEncodeCache < 0) refuse("pre_encode_cache", "must not be negative, not " + std::to_string(c.preEncodeCache));
  // The cache is already known not to be negative, so this comparison rules out a negative total
  // as well. With 9 cached frames a total of 8 is refused and 9 is accepted.
  if (c.totalMelFrames < c.preEncodeCache)
    refuse("total_mel_frames", "must hold the " + std::to_string(c.preEncodeCache) + " cached frames, not " +
                                   std::to_string(c.totalMelFrames));
  requirePositive("encoder_dim", c.encoderDim);
  requirePositive("decoder_hidden", c.decoderHidden);
  requirePositive("decoder_layers", c.decoderLayers);
  requireInt32("blank_idx", c.blankIdx);
  requireInt32("default_prompt_id", c.defaultPromptId);
  for (const auto& [language, id] : c.promptDictionary) requireInt32("prompt_dictionary." + language, id);
  requireElements("mel_features", {c.melFeatures, c.chunkMelFrames + 1});
  requireElements("total_mel_frames", {c.melFeatures, c.totalMelFrames});
  requireElements("encoder_dim", {c.encoderDim});
  requireElements("decoder_hidden", {c.decoderLayers, c.decoderHidden});
  requireElements("cache_channel_shape", c.cacheChannelShape);
  requireElements("cache_time_shape", c.cacheTimeShape);
}

// Reads the second dimension of the input, so [1, 4, 640] gives 4. A missing input, a missing
// constraint, a shape of fewer than two dimensions or a size below 1 gives nullopt, and both
// callers then keep the 8 set by clearModels.
std::optional<int64_t> speculativeWindowOf(const MLModel& jointBatched) {
  const auto& inputs = jointBatched.modelDescription().inputDescriptionsByName;
  const auto input = inputs.find("encoder_proj");
  if (input == inputs.end() || !input->second.multiArrayConstraint) return std::nullopt;
  const auto& shape = input->second.multiArrayConstraint->shape;
  if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
  return shape[1];
}

// ---- per-recogniser loading ---------------------------------------------------

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& from) {
  // Held through the whole load, warm-up included, so no other operation that takes opMutex can
  // meet a half-replaced set of models.
  std::lock_guard op(impl_->opMutex);
  impl_->loadFolder(from);
}

// The window goes back to 8 along with the models, because the loaders overwrite it only when the
// new batched joint states a size. Without this, the window of an earlier variant would survive.
// The prediction options are not touched here; makeStreamResources rebuilds them.
void Impl::clearModels() {
  for (Model* model : {&encoder, &decoder, &joint, &decoderJoint, &decoderJointArgmax, &decoderJointNoEncProj,
                       &jointNoEncProjBatched})
    model->reset();
  encoderState.reset();
  jointNoEncProjBatchedK = 8;
}

// A load replaces everything an earlier one set: every model field is cleared
// first, so a variant never decodes with models of another.
void Impl::loadFolder(const fs::path& folder) {
  logger.info("Loading Nemotron multilingual CoreML models from " + folderText(folder) + "...");
  const fs::path metadata = folder / "metadata.json";
  if (!fs::exists(metadata))
    throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                     ". The multilingual variant requires it for prompt_dictionary and "
                                     "lang_tag_token_ids.");
  // Parsed and checked in a local first, so missing or refused metadata leaves the earlier models
  // and config in place. From clearModels on, the earlier models are gone even if a later step
  // throws.
  NemotronMultilingualStreamingConfig loaded(metadata);
  validateMultilingualConfig(loaded);
  clearModels();
  setConfig(std::move(loaded));
  // Decoding starts from the blank token. The value is read from config because loaded has been
  // moved from, and validation has already shown that it fits 32 bits.
  lastToken = static_cast<int32_t>(config.blankIdx);
  {
    // stateMutex is taken while opMutex is held, which is the required order, and the block
    // releases it before the slow model loading starts.
    std::lock_guard state(stateMutex);
    currentPromptId = static_cast<int32_t>(config.defaultPromptId);
  }
  logger.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
              std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) +
              " prompts, default=" + std::to_string(config.defaultPromptId));
  // Both extractors are rebuilt on every load, since mel_features can differ between variants.
  melExtractor.emplace(config.melFeatures);
  prefetchMelExtractor.emplace(config.melFeatures);

  // A model given a variable name can be moved to other compute units through the environment; one
  // given nullopt always uses mlConfiguration. locateModelBundle may compile a package and store
  // the result in the folder.
  auto load = [&](const std::string& base, const std::optional<std::string>& variable) {
    const fs::path bundle = Bundles::locateModelBundle(folder, base + ".mlmodelc", base + ".mlpackage", logger);
    return MLModel::load(bundle, variable ? Bundles::computeUnitOverride(*variable, mlConfiguration, logger)
                                          : mlConfiguration);
  };
  // The encoder is the one model loaded without asking whether it is present, so a folder without
  // it fails here. Each of the others is optional.
  encoder = load("encoder", "AURELO_ENCODER_CU");
  // Only an encoder that declares state gets an MLState. For any other, encoderState stays null,
  // as clearModels left it.
  if (!encoder->modelDescription().stateDescriptionsByName.empty()) {
    encoderState = encoder->makeState();
    logger.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
  }
  if (present(folder, "decoder")) decoder = load("decoder", "AURELO_DECODER_CU");
  if (present(folder, "joint")) joint = load("joint", "AURELO_JOINT_CU");
  // The three fused models are tried in a fixed order and the first one found wins, so at most one
  // is loaded. A folder holding decoder_joint_argmax, decoder_joint_noencproj and decoder_joint
  // loads only the first. The separate decoder and joint are loaded whenever present, whichever
  // fused model is chosen.
  if (present(folder, "decoder_joint_argmax")) {
    decoderJointArgmax = load("decoder_joint_argmax", "AURELO_DECODERJOINT_CU");
    logger.info("Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
  }
  if (!decoderJointArgmax && present(folder, "decoder_joint_noencproj")) {
    decoderJointNoEncProj = load("decoder_joint_noencproj", std::nullopt);
    logger.info("Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
  }
  if (!decoderJointArgmax && !decoderJointNoEncProj && present(folder, "decoder_joint")) {
    decoderJoint = load("decoder_joint", std::nullopt);
    logger.info("Loaded decoder_joint \u2014 using merged inner-loop path");
  }
  if (present(folder, "joint_noencproj_batched")) {
    jointNoEncProjBatched = load("joint_noencproj_batched", "AURELO_JOINT_BATCHED_CU");
    logger.info("Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
  }
  if (jointNoEncProjBatched) {
    if (const auto k = speculativeWindowOf(*jointNoEncProjBatched)) {
      jointNoEncProjBatchedK = *k;
      logger.info("Smart-spec K = " + std::to_string(*k) + " (from joint_noencproj_batched encoder_proj input shape)");
    }
  }

  // This block only reports; no field is set from the variable here.
  const char* smart = std::getenv("AURELO_ENABLE_SMART_SPECULATIVE");
  if (!smartSpeculativeAllowed(smart)) {
    logger.info(std::string("Smart-spec: explicitly disabled via AURELO_ENABLE_SMART_SPECULATIVE=") + smart);
  } else if (!jointNoEncProjBatched) {
    const std::string line =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    // Missing assets are worth a warning only when the variable was set. Otherwise the folder
    // simply has no batched joint, and an info line is enough.
    smart ? logger.warning(line) : logger.info(line);
  } else {
    logger.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(jointNoEncProjBatchedK) + ")");
  }

  // The order matters from here. Warm-up comes last because it needs the models and the cache and
  // decoder state arrays, returning early if one it checks is null, and because it passes the
  // batched joint's options, which makeStreamResources builds.
  setTokenizer(std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", config.langTagTokenIds));
  resetStatesLocked();
  makeStreamResources();
  warmupModels();
  logger.info("Nemotron multilingual models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

// Runs after the models are assigned. An absent model yields nullopt, which also drops options
// left from an earlier variant, whose output shapes need not match.
void Impl::makeStreamResources() {
  encoderOptions = Bundles::makePredictionOptions(encoder);
  decoderOptions = Bundles::makePredictionOptions(decoder);
  jointOptions = Bundles::makePredictionOptions(joint);
  decoderJointOptions = Bundles::makePredictionOptions(decoderJoint);
  decoderJointArgmaxOptions = Bundles::makePredictionOptions(decoderJointArgmax);
  decoderJointNoEncProjOptions = Bundles::makePredictionOptions(decoderJointNoEncProj);
  jointNoEncProjBatchedOptions = Bundles::makePredictionOptions(jointNoEncProjBatched);
  auto floats = [](std::vector<int64_t> shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
  };
  // Room for a single encoder frame, sized from the config, so it must be remade whenever the
  // config changes.
  encoderStepBuf = floats({1, config.encoderDim, 1});
  encoderProjStepBuf = floats({1, 1, kProjectionWidth});
  tokenInputBuf = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1}, MLMultiArrayDataType::int32);
  tokenLenBuf = int32Array({1}, 1);
}

// One prediction through the encoder, one decoding path and the batched
// joint, so their first real prediction is not also their first ever. Every
// failure is ignored; nothing of the stream changes.
void Impl::warmupModels() {
  // Missing pieces end the warm-up quietly, since it is only a speed-up and not a condition for
  // loading.
  if (!encoder || !cacheChannel || !cacheTime || !cacheLen || !hState || !cState) return;
  auto zeros = [](std::vector<int64_t> shape) {
    return MLFeatureValue::featureValue(std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32));
  };
  int32_t prompt = 0;
  {
    // The prompt is copied out under the lock, so stateMutex is not held during a prediction that
    // may take long.
    std::lock_guard state(stateMutex);
    prompt = currentPromptId;
  }
  warmupIgnoringFailure([&] {
    // The stream's own cache arrays serve as inputs, but the result is discarded, so none of these
    // fields is replaced.
    encoder->prediction(MLDictionaryFeatureProvider(Features{
        {"mel", zeros({1, config.melFeatures, config.totalMelFrames})},
        {"mel_length", MLFeatureValue::featureValue(int32Array({1}, config.totalMelFrames))},
        {"cache_channel", MLFeatureValue::featureValue(cacheChannel)},
        {"cache_time", MLFeatureValue::featureValue(cacheTime)},
        {"cache_len", MLFeatureValue::featureValue(cacheLen)},
        {"prompt_id", MLFeatureValue::featureValue(int32Array({1}, prompt))},
    }));
  });
  // One set of inputs serves both routes below: a fused model takes all five, while the separate
  // decoder takes them without "encoder".
  const Features step{
      {"token", MLFeatureValue::featureValue(int32Array({1, 1}, config.blankIdx))},
      {"token_length", MLFeatureValue::featureValue(int32Array({1}, 1))},
      {"h_in", MLFeatureValue::featureValue(hState)},
      {"c_in", MLFeatureValue::featureValue(cState)},
      {"encoder", zeros({1, config.encoderDim, 1})},
  };
  // loadFolder never loads both of these, so this picks whichever is there and is null if neither
  // is.
  const Model fused = decoderJointArgmax ? decoderJointArgmax : decoderJoint;
  if (fused) {
    warmupIgnoringFailure([&] { fused->prediction(MLDictionaryFeatureProvider(step)); });
  } else if (decoder && joint) {
    // The decoder and the joint are warmed in separate calls, and the joint gets a made-up decoder
    // output, so it is still warmed if the decoder refuses its input.
    Features decoderStep = step;
    decoderStep.erase("encoder");
    warmupIgnoringFailure([&] { decoder->prediction(MLDictionaryFeatureProvider(std::move(decoderStep))); });
    warmupIgnoringFailure([&] {
      joint->prediction(
          MLDictionaryFeatureProvider(Features{{"encoder", step.at("encoder")}, {"decoder", zeros({1, 640, 1})}}));
    });
  }
  if (jointNoEncProjBatched) {
    warmupIgnoringFailure([&] {
      // The middle dimension must match the model's window: for K = 4 the input is [1, 4, 640].
      // Default options stand in when no output could be backed.
      jointNoEncProjBatched->prediction(
          MLDictionaryFeatureProvider(Features{{"encoder_proj", zeros({1, jointNoEncProjBatchedK, 640})},
                                               {"decoder", zeros({1, 640, 1})}}),
          jointNoEncProjBatchedOptions.value_or(coreml::MLPredictionOptions{}));
    });
  }
  logger.info("Model warm-up complete");
}

// ---- shared models ----------------------------------------------------------------

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& from, const std::optional<coreml::MLModelConfiguration>& configuration) {
  // No recogniser is involved, so there is no lock to take and the logger is local. The result is
  // filled in here and returned only when complete; a throw leaves the caller with nothing
  // half-loaded.
  const AppLogger logger("NemotronMultilingualStreaming");
  SharedNemotronMultilingualModels shared;
  shared.mlConfiguration_ = configuration.value_or(Bundles::defaultConfiguration());
  logger.info("Preloading shared Nemotron multilingual models from " + folderText(from) + "...");
  const fs::path metadata = from / "metadata.json";
  if (!fs::exists(metadata)) throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
  shared.config_ = NemotronMultilingualStreamingConfig(metadata);
  validateMultilingualConfig(shared.config_);
  logger.info("Loaded multilingual config: " + std::to_string(shared.config_.chunkMs) + "ms chunks, vocab=" +
              std::to_string(shared.config_.vocabSize) + ", " + std::to_string(shared.config_.numPrompts) + " prompts");

  // A package is compiled into the platform's temporary place for this
  // preload only.
  auto loadEither = [&](const std::string& base, const coreml::MLModelConfiguration& with, bool logged) {
    const fs::path compiled = from / (base + ".mlmodelc"), package = from / (base + ".mlpackage");
    std::error_code error;
    // A compiled bundle is preferred to a package. If neither exists the result is null rather
    // than an exception, which lets the caller decide whether the model is required.
    if (fs::exists(compiled, error)) {
      auto model = MLModel::load(compiled, with);
      if (logged) logger.info("Loaded shared " + base + ".mlmodelc");
      return model;
    }
    if (fs::exists(package, error)) {
      auto model = MLModel::load(MLModel::compileModel(package), with);
      if (logged) logger.info("Compiled + loaded shared " + base + ".mlpackage");
      return model;
    }
    return std::shared_ptr<MLModel>();
  };
  shared.encoder_ = loadEither("encoder", shared.mlConfiguration_, false);
  if (!shared.encoder_)
    throw ASRError::processingFailed("Neither encoder.mlmodelc nor encoder.mlpackage found in " + folderText(from));
  // Only the fact is recorded. An MLState holds the progress of one stream, so it cannot be part
  // of what many recognisers share.
  shared.encoderIsStateful_ = !shared.encoder_->modelDescription().stateDescriptionsByName.empty();
  if (shared.encoderIsStateful_) logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
  shared.decoder_ = loadEither("decoder", shared.mlConfiguration_, true);
  shared.joint_ = loadEither("joint", shared.mlConfiguration_, true);
  shared.decoderJointArgmax_ = loadEither("decoder_joint_argmax", shared.mlConfiguration_, true);
  // Follows the same order of preference as loadFolder: argmax first, then noencproj, then
  // decoder_joint, with at most one loaded.
  if (!shared.decoderJointArgmax_)
    shared.decoderJointNoEncProj_ = loadEither("decoder_joint_noencproj", shared.mlConfiguration_, true);
  if (!shared.decoderJointArgmax_ && !shared.decoderJointNoEncProj_)
    shared.decoderJoint_ = loadEither("decoder_joint", shared.mlConfiguration_, true);
  // Only the batched joint can be moved by an environment variable here; the other shared models
  // all use the shared configuration.
  const auto batchedConfiguration = Bundles::computeUnitOverride("AURELO_JOINT_BATCHED_CU", shared.mlConfiguration_, logger);
  shared.jointNoEncProjBatched_ = loadEither("joint_noencproj_batched", batchedConfiguration, true);

  // One fused model is enough to decode, or else the decoder and joint together. A decoder without
  // its joint counts as no path at all.
  const bool fusedPath = shared.decoderJointArgmax_ || shared.decoderJointNoEncProj_ || shared.decoderJoint_;
  const bool barePath = shared.decoder_ && shared.joint_;
  if (!fusedPath && !barePath)
    throw ASRError::processingFailed("No decode path in " + folderText(from) +
                                     ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                     "joint.mlmodelc.");
  // A fused model does not satisfy this check: argmax with the batched joint but without the bare
  // pair is refused.
  if (shared.jointNoEncProjBatched_ && !barePath)
    throw ASRError::processingFailed(
        "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
        "Either add them or remove the smart-spec asset.");
  if (!shared.jointNoEncProjBatched_ && !shared.decoder_ && !shared.joint_)
    logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
  // Held as a pointer to const, so many recognisers can use one tokenizer without being able to
  // change it.
  shared.tokenizer_ = std::make_shared<const NemotronMultilingualTokenizer>(from / "tokenizer.json",
                                                                          shared.config_.langTagTokenIds);
  logger.info("Shared models preload complete \u2014 ready for N consumers");
  return shared;
}

void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
  std::lock_guard op(impl_->opMutex);
  impl_->adopt(shared);
}

void Impl::adopt(const SharedNemotronMultilingualModels& shared) {
  // Validation is not repeated, since a config from preloadShared has already passed it and the
  // casts below rely on that. Unlike loadFolder, this path runs no warm-up.
  mlConfiguration = shared.mlConfiguration();
  setConfig(shared.config());
  lastToken = static_cast<int32_t>(config.blankIdx);
  {
    std::lock_guard state(stateMutex);
    currentPromptId = static_cast<int32_t>(config.defaultPromptId);
  }
  melExtractor.emplace(config.melFeatures);
  prefetchMelExtractor.emplace(config.melFeatures);
  // Must come before the assignments, as it empties the same fields. It also drops the old
  // encoderState and puts the window back to 8.
  clearModels();
  // These copy pointers, so the models are shared between recognisers. The options and step
  // buffers are not: makeStreamResources below builds them anew for this recogniser, so streams do
  // not write into each other's arrays.
  encoder = shared.encoder();
  decoder = shared.decoder();
  joint = shared.joint();
  decoderJoint = shared.decoderJoint();
  decoderJointArgmax = shared.decoderJointArgmax();
  decoderJointNoEncProj = shared.decoderJointNoEncProj();
  jointNoEncProjBatched = shared.jointNoEncProjBatched();
  setTokenizer(shared.tokenizer());
  if (jointNoEncProjBatched)
    if (const auto k = speculativeWindowOf(*jointNoEncProjBatched)) jointNoEncProjBatchedK = *k;
  resetStatesLocked();
  makeStreamResources();
  logger.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config.chunkMs) +
              "ms chunks).");
}

}  // namespace aurelo
