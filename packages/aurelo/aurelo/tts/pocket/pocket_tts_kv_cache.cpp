// The flow language model's key/value cache: building, copying, feeding and
// reading it back, the conditioning prefill and one flow-LM step.

#include <algorithm>
#include <cstring>

#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_synthesizer.h"

namespace aurelo {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Tensor = PocketTtsSynthesizer::Tensor;
using KVCacheState = PocketTtsSynthesizer::KVCacheState;

// Each conditioning row or flow step takes one slot, so a position runs from 0 to kSlots, and a
// position equal to kSlots means the cache is full.
constexpr int64_t kSlots = PocketTtsConstants::kvCacheMaxLen;
constexpr int64_t kRow = PocketTtsConstants::embeddingDim;  // 16 heads x 64 values
// The prefill model's input has this many rows on each call; a shorter chunk is padded with zero
// rows and its real count is sent beside it.
constexpr int kPrefillRows = PocketTtsConstants::condPrefillMaxTokens;

// Callers count on the fresh array reading as zero: the snapshot restore and the batched prefill
// fill just the front of it and leave the rest as padding.
Tensor zeros(std::vector<int64_t> shape) { return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32); }

// Positions travel as one-element float32 tensors, because the models take and return them that
// way. Float32 holds whole numbers of this size exactly, so nothing is lost up to 512.
Tensor positionTensor(float value) {
  auto tensor = zeros({1});
  static_cast<float*>(tensor->dataPointer())[0] = value;
  return tensor;
}

// Split layout keeps keys and values in two tensors of 512 x 16 x 64 = 524288 floats each. Joint
// layout puts both in one tensor, with the keys in plane 0 and the values in plane 1 of the
// leading dimension.
std::vector<int64_t> cacheShape(bool splitKV) {
  if (splitKV) return {1, kSlots, 16, 64};
  return {2, 1, kSlots, 16, 64};
}

std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model, PocketTtsSynthesizer::Inputs inputs) {
  return model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
}

// Refuses what would write past the last of the 512 cache slots.
void ensureRoom(const KVCacheState& state, int64_t tokens, const std::string& what) {
  // Layer 0's position speaks for the whole state here. Filling the cache exactly is allowed: at
  // position 500, 12 tokens reach 512 and pass, while 13 would reach 513 and throw.
  const int64_t position = PocketTtsSynthesizer::cachePosition(state);
  if (position + tokens > kSlots)
    throw PocketTTSError::processingFailed(what + " of " + std::to_string(tokens) + " tokens at position " +
                                           std::to_string(position) + " exceeds the KV cache capacity " +
                                           std::to_string(kSlots));
}

// Feeds one row through the step model and leaves the advanced cache in state. The row must point
// at kRow readable floats; nothing here can check that, so prefillKVCache validates the sizes
// before it calls.
void runCondStep(const float* row, KVCacheState& state, const coreml::MLModel& model,
                 const PocketTtsLayerKeys& layerKeys) {
  ensureRoom(state, 1, "Conditioning step");
  auto token = zeros({1, 1, kRow});
  std::memcpy(token->dataPointer(), row, size_t(kRow) * sizeof(float));
  PocketTtsSynthesizer::Inputs inputs;
  inputs["conditioning"] = MLFeatureValue::featureValue(token);
  PocketTtsSynthesizer::addCacheInputs(inputs, state, int(layerKeys.cacheKeys.size()));
  auto output = predict(model, std::move(inputs));
  PocketTtsSynthesizer::extractCacheOutputs(*output, state, layerKeys, "cond_step");
}

// Copies the elements into a new buffer and keeps the source's data type, so a half-precision
// cache returned by a model stays half precision.
Tensor copyOf(const Tensor& source) {
  auto copy = std::make_shared<MLMultiArray>(source->shape(), source->dataType());
  // A flat memcpy of count times element size is right only when the elements lie back to back.
  // With gaps between strides it would copy padding and miss the last elements, so that case goes
  // element by element.
  if (source->isContiguous()) {
    std::memcpy(copy->dataPointer(), source->dataPointer(),
                size_t(source->count()) * coreml::elementSize(source->dataType()));
  } else {
    coreml::copyElements(*source, *copy);
  }
  return copy;
}

}  // namespace

// A cache for a run that has no snapshot: zeroed tensors with each layer at position 0.
KVCacheState PocketTtsSynthesizer::emptyKVCacheState(int layers, bool splitKV) {
  KVCacheState state;
  // Whether vCaches is engaged is what marks the layout later: addCacheInputs picks the input
  // names by it, so it must be set for split and left empty for joint.
  if (splitKV) state.vCaches.emplace();
  for (int i = 0; i < layers; ++i) {
    state.caches.push_back(zeros(cacheShape(splitKV)));
    if (splitKV) state.vCaches->push_back(zeros(cacheShape(splitKV)));
    state.positions.push_back(positionTensor(0));
  }
  return state;
}

// Rebuilds a cache from a stored voice. Each snapshot layer is one flat array, keys first and then
// values, of seqLen x 1024 floats each: a seqLen of 3 gives half = 3072 and needs 6144 floats.
// Slots after seqLen stay zero.
KVCacheState PocketTtsSynthesizer::kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers,
                                                            bool splitKV) {
  if (int64_t(snapshot.layers.size()) != layers)
    throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                           " != model layer count " + std::to_string(layers));
  const int64_t seqLen = snapshot.cacheSeqLen;
  if (seqLen > kSlots)
    throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) +
                                           " exceeds model capacity " + std::to_string(kSlots));
  // Must come before half is computed, since a negative length cast to size_t would become a huge
  // count.
  if (seqLen < 0)
    throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) + " is negative");
  KVCacheState state;
  if (splitKV) state.vCaches.emplace();
  const size_t half = size_t(seqLen * kRow);
  for (int i = 0; i < layers; ++i) {
    const auto& layer = snapshot.layers[size_t(i)];
    // The copies below read exactly 2 x half floats, so a shorter layer would be read past its
    // end. A longer one is refused as well, because the split between keys and values would fall
    // in the wrong place.
    if (layer.cache.size() != 2 * half)
      throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                             std::to_string(layer.cache.size()) + " floats, expected " +
                                             std::to_string(2 * half));
    auto keys = zeros(cacheShape(splitKV));
    auto* k = static_cast<float*>(keys->dataPointer());
    std::copy_n(layer.cache.data(), half, k);
    if (splitKV) {
      auto values = zeros(cacheShape(splitKV));
      std::copy_n(layer.cache.data() + half, half, static_cast<float*>(values->dataPointer()));
      state.vCaches->push_back(values);
    } else {
      // Values start at plane 1, which is 512 x 1024 = 524288 floats into the tensor, however
      // short the snapshot is.
      std::copy_n(layer.cache.data() + half, half, k + kSlots * kRow);
    }
    state.caches.push_back(keys);
    // The position comes from the layer's own offset and not from seqLen, so layers may start at
    // different positions.
    state.positions.push_back(positionTensor(float(layer.offset)));
  }
  return state;
}

// Copying the struct alone would share the tensors through their shared pointers, and a write to
// one state would show in the other. Each tensor gets its own buffer here, and the copy has
// vCaches just when the source has it.
KVCacheState PocketTtsSynthesizer::cloneKVCacheState(const KVCacheState& state) {
  KVCacheState copy;
  for (const auto& t : state.caches) copy.caches.push_back(copyOf(t));
  if (state.vCaches) {
    copy.vCaches.emplace();
    for (const auto& t : *state.vCaches) copy.vCaches->push_back(copyOf(t));
  }
  for (const auto& t : state.positions) copy.positions.push_back(copyOf(t));
  return copy;
}

// Reads layer 0 only, as the measure of how full the cache is. A state with no usable position
// tensor counts as position 0.
int64_t PocketTtsSynthesizer::cachePosition(const KVCacheState& state) {
  if (state.positions.empty() || !state.positions[0] || state.positions[0]->count() < 1) return 0;
  return int64_t((*state.positions[0])[0]);
}

// Cuts one row of dim floats out of a flat buffer, starting at a float offset and not a row index.
// With 2048 values and dim 1024, offset 1024 is the last one accepted.
Tensor PocketTtsSynthesizer::createConditioningToken(const std::vector<float>& values, size_t offset, int dim) {
  if (offset + size_t(dim) > values.size())
    throw PocketTTSError::processingFailed("conditioning token at " + std::to_string(offset) + " needs " +
                                           std::to_string(dim) + " values, only " +
                                           std::to_string(values.size()) + " given");
  auto token = zeros({1, 1, dim});
  std::copy_n(values.data() + offset, size_t(dim), static_cast<float*>(token->dataPointer()));
  return token;
}

void PocketTtsSynthesizer::addCacheInputs(Inputs& inputs, const KVCacheState& state, int layers) {
  const bool split = state.vCaches.has_value();
  // Checked before the loop indexes the vectors. A state with more layers than asked for is
  // accepted, and the extra ones are not sent.
  if (int(state.caches.size()) < layers || int(state.positions.size()) < layers ||
      (split && int(state.vCaches->size()) < layers))
    throw PocketTTSError::processingFailed("KV cache state holds fewer than " + std::to_string(layers) + " layers");
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    // In split layout, state.caches holds the keys alone and goes out under the k_cache names; in
    // joint layout the same vector holds keys and values together.
    if (split) {
      inputs["k_cache" + n] = MLFeatureValue::featureValue(state.caches[size_t(i)]);
      inputs["v_cache" + n] = MLFeatureValue::featureValue((*state.vCaches)[size_t(i)]);
    } else {
      inputs["cache" + n] = MLFeatureValue::featureValue(state.caches[size_t(i)]);
    }
    inputs["position" + n] = MLFeatureValue::featureValue(state.positions[size_t(i)]);
  }
}

// Puts the model's output tensors in place of the ones in state, which is how the cache advances:
// the next call feeds them back through addCacheInputs. A missing output throws after the layers
// before it were already replaced, so a state that went through such a throw is partly advanced
// and should be dropped.
void PocketTtsSynthesizer::extractCacheOutputs(const coreml::MLFeatureProvider& output, KVCacheState& state,
                                               const PocketTtsLayerKeys& layerKeys, const std::string& modelLabel) {
  // Refuses both an absent output and one that is not an array, so no null tensor gets into the
  // state.
  auto read = [&](const std::string& key, const std::string& what) {
    auto value = output.featureValue(key);
    if (!value || !value->multiArrayValue())
      throw PocketTTSError::processingFailed("Missing " + modelLabel + " " + what + " output: " + key);
    return value->multiArrayValue();
  };
  const size_t layers = layerKeys.cacheKeys.size();
  // Grows a state that has fewer layers than the model; the new null entries are filled by the
  // loop below. A larger state is never cut down.
  if (state.caches.size() < layers) state.caches.resize(layers);
  if (state.positions.size() < layers) state.positions.resize(layers);
  for (size_t i = 0; i < layers; ++i) {
    auto cache = read(layerKeys.cacheKeys[i], "cache");
    if (i >= layerKeys.positionKeys.size())
      throw PocketTTSError::processingFailed("Missing " + modelLabel + " position output for layer " +
                                             std::to_string(i));
    auto position = read(layerKeys.positionKeys[i], "position");
    state.caches[i] = cache;
    state.positions[i] = position;
    if (layerKeys.vCacheKeys) {
      if (i >= layerKeys.vCacheKeys->size())
        throw PocketTTSError::processingFailed("Missing " + modelLabel + " v-cache output for layer " +
                                               std::to_string(i));
      auto v = read((*layerKeys.vCacheKeys)[i], "v-cache");
      // With v-cache keys but a joint state, the output must still exist, yet it is not stored.
      if (state.vCaches) {
        if (state.vCaches->size() <= i) state.vCaches->resize(i + 1);
        (*state.vCaches)[i] = v;
      }
    }
  }
}

// Feeds many rows in batches, each continuing from the positions the previous batch left in state.
// Rows lie one after another in flatConditioning, kRow floats each.
void PocketTtsSynthesizer::runCondPrefill(const std::vector<float>& flatConditioning, int tokenCount,
                                          KVCacheState& state, const coreml::MLModel& model,
                                          const PocketTtsLayerKeys& layerKeys) {
  if (tokenCount < 1) return;
  // The whole count is checked before the first batch, so a prefill that is too long is refused
  // with the state untouched and not halfway through.
  ensureRoom(state, tokenCount, "Conditioning prefill");
  for (int start = 0; start < tokenCount;) {
    const int chunk = std::min(tokenCount - start, kPrefillRows);
    auto conditioning = zeros({1, kPrefillRows, kRow});
    const size_t from = size_t(start) * size_t(kRow);
    // Guards against a buffer shorter than tokenCount rows: the unsigned subtraction would wrap
    // once from passes the end, so it becomes 0. Floats that are not there stay zero in the input.
    const size_t available = from < flatConditioning.size() ? flatConditioning.size() - from : 0;
    std::copy_n(flatConditioning.data() + std::min(from, flatConditioning.size()),
                std::min(size_t(chunk) * size_t(kRow), available), static_cast<float*>(conditioning->dataPointer()));
    Inputs inputs;
    inputs["conditioning"] = MLFeatureValue::featureValue(conditioning);
    // The input shape is fixed, so this count is what tells real rows from the zero padding after
    // them.
    inputs["valid_len"] = MLFeatureValue::featureValue(positionTensor(float(chunk)));
    addCacheInputs(inputs, state, int(layerKeys.cacheKeys.size()));
    auto output = predict(model, std::move(inputs));
    extractCacheOutputs(*output, state, layerKeys, "cond_prefill");
    start += chunk;
  }
}

// Runs one generation step on the cache in state and returns the transformer output with the raw
// end-of-speech logit; judging the logit is left to the caller. Position 511 is the last from
// which a step may start.
PocketTtsSynthesizer::FlowLMStepResult PocketTtsSynthesizer::runFlowLMStep(const MLMultiArray& sequence,
                                                                           const MLMultiArray& bosEmb,
                                                                           KVCacheState& state,
                                                                           const coreml::MLModel& model,
                                                                           const PocketTtsLayerKeys& layerKeys) {
  if (!layerKeys.transformerOut || !layerKeys.eosLogit)
    throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
  // The caller ends the chunk before the cache is full; stepping on would write past it.
  if (cachePosition(state) >= kSlots)
    throw PocketTTSError::processingFailed("flowlm_step: KV cache full at position " + std::to_string(kSlots));
  Inputs inputs;
  inputs["sequence"] = MLFeatureValue::featureValue(std::make_shared<MLMultiArray>(sequence));
  // Models with separate value caches have no bos_emb input, so it is sent in the joint layout
  // only.
  if (!layerKeys.vCacheKeys) inputs["bos_emb"] = MLFeatureValue::featureValue(std::make_shared<MLMultiArray>(bosEmb));
  addCacheInputs(inputs, state, int(layerKeys.cacheKeys.size()));
  auto output = predict(model, std::move(inputs));
  auto transformer = output->featureValue(*layerKeys.transformerOut);
  if (!transformer || !transformer->multiArrayValue())
    throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
  auto eos = output->featureValue(*layerKeys.eosLogit);
  if (!eos || !eos->multiArrayValue() || eos->multiArrayValue()->count() < 1)
    throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
  const float eosLogit = float((*eos->multiArrayValue())[0]);
  // Comes after both outputs were read and checked, so a missing transformer or logit output
  // leaves the state as it was.
  extractCacheOutputs(*output, state, layerKeys, "flowlm_step");
  return {transformer->multiArrayValue(), eosLogit};
}

// Tells how many slots the voice takes before any text, without running a model. A snapshot wins
// over a prompt. A prompt of 125 frames gives 126, and no voice gives 0.
int64_t PocketTtsSynthesizer::voicePosition(const PocketTtsVoiceData& voiceData) {
  if (voiceData.cacheSnapshot) {
    const auto& layers = voiceData.cacheSnapshot->layers;
    return layers.empty() ? 0 : layers.front().offset;
  }
  return voiceData.promptLength >= 1 ? voiceData.promptLength + 1 : 0;  // the BOS row, then the prompt
}

// Builds the cache a generation starts from: the voice first, from a snapshot or by feeding the
// BOS row and the prompt, then the text rows. Input sizes and room are checked before the first
// model call. The batched and the step-by-step path feed the same rows in the same order.
KVCacheState PocketTtsSynthesizer::prefillKVCache(const PocketTtsVoiceData& voiceData,
                                                  const std::vector<std::vector<float>>& textEmbeddings,
                                                  const std::optional<std::vector<float>>& bosBeforeVoice,
                                                  const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                                                  const coreml::MLModel& prefillModel,
                                                  const std::optional<PocketTtsLayerKeys>& prefillLayerKeys,
                                                  bool useFastPrefill) {
  const int layers = int(layerKeys.cacheKeys.size());
  const bool split = layerKeys.vCacheKeys.has_value();
  // Without keys for the prefill model, a request for the fast path falls back to single steps
  // instead of failing.
  const bool fast = useFastPrefill && prefillLayerKeys.has_value();
  // Later code copies kRow floats from each row or joins the rows end to end; a row of another
  // length would be read past its end or shift the rows after it.
  for (const auto& row : textEmbeddings)
    if (row.size() != size_t(kRow))
      throw PocketTTSError::processingFailed("text embedding has " + std::to_string(row.size()) +
                                             " floats, expected " + std::to_string(kRow));

  KVCacheState state;
  int64_t voiceTokens = 0;
  if (voiceData.cacheSnapshot) {
    state = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, split);
  } else {
    state = emptyKVCacheState(layers, split);
    // With neither snapshot nor prompt the cache stays empty, and the text starts at position 0.
    if (voiceData.promptLength >= 1) {
      if (!bosBeforeVoice)
        throw PocketTTSError::processingFailed(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
            "to get constants_bin/bos_before_voice.bin (added in the Aurelo #592 fix).");
      if (bosBeforeVoice->size() != size_t(kRow))
        throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) +
                                               " floats, expected " + std::to_string(kRow));
      // A prompt shorter than it claims would be read past its end.
      if (voiceData.audioPrompt.size() / size_t(kRow) < size_t(voiceData.promptLength))
        throw PocketTTSError::processingFailed("voice prompt has " + std::to_string(voiceData.audioPrompt.size()) +
                                               " floats, expected " +
                                               std::to_string(voiceData.promptLength * kRow));
      // Stays 0 for a snapshot, whose slots are already part of the state's position. The room
      // check then adds up correctly in both cases: 0 + 126 + text for a prompt of 125, or 500 + 0
      // + text for a snapshot at 500.
      voiceTokens = voiceData.promptLength + 1;
    }
  }
  // Refused before any model call, so no half-filled cache is left behind.
  ensureRoom(state, voiceTokens + int64_t(textEmbeddings.size()), "Prefill");

  if (voiceTokens > 0) {
    const size_t promptFloats = size_t(voiceData.promptLength) * size_t(kRow);
    if (fast) {
      std::vector<float> rows;
      rows.reserve(size_t(kRow) + promptFloats);
      rows.insert(rows.end(), bosBeforeVoice->begin(), bosBeforeVoice->end());
      // The prompt buffer may hold more than promptLength rows; only the claimed ones are fed, so
      // the count matches voiceTokens.
      rows.insert(rows.end(), voiceData.audioPrompt.begin(), voiceData.audioPrompt.begin() + long(promptFloats));
      runCondPrefill(rows, int(voiceTokens), state, prefillModel, *prefillLayerKeys);
    } else {
      runCondStep(bosBeforeVoice->data(), state, model, layerKeys);
      for (int64_t k = 0; k < voiceData.promptLength; ++k)
        runCondStep(voiceData.audioPrompt.data() + size_t(k) * size_t(kRow), state, model, layerKeys);
    }
  }

  // Text goes in a call of its own, after the voice, and takes up the positions the voice left.
  // With no text the other branch runs, and its loop does nothing.
  if (fast && !textEmbeddings.empty()) {
    std::vector<float> rows;
    rows.reserve(textEmbeddings.size() * size_t(kRow));
    for (const auto& row : textEmbeddings) rows.insert(rows.end(), row.begin(), row.end());
    runCondPrefill(rows, int(textEmbeddings.size()), state, prefillModel, *prefillLayerKeys);
  } else {
    for (const auto& row : textEmbeddings) runCondStep(row.data(), state, model, layerKeys);
  }

  logger().info("KV cache prefilled to position " + std::to_string(cachePosition(state)));
  return state;
}

}  // namespace aurelo
