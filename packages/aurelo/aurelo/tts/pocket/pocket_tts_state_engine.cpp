/*
 * Runs a two-function stateful model against one shared cache state and tracks the next cache
 * position as a float. Prefill appends conditioning rows and frame generation appends one step;
 * both pass the current position to the model and advance it after the call. Snapshots move the
 * cache in and out as raw 16-bit patterns, so a restore loses no precision. Public instance
 * operations take the mutex for their whole duration, while the buffer helpers rely on the caller
 * holding it. The static functions touch no engine state.
 */
#include "aurelo/tts/pocket/pocket_tts_state_engine.h"

#include <algorithm>
#include <cstring>

#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "coreml/half.h"

namespace aurelo {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// kSlots * kRow has to match kBufferCount (512 * 1024): fp16Snapshot lets up to kSlots rows of
// kRow values into vectors of kBufferCount elements, so a larger product would write past their
// end.
constexpr int64_t kRow = PocketTtsConstants::embeddingDim;
constexpr int64_t kSlots = PocketTtsConstants::kvCacheMaxLen;
constexpr int kPrefillRows = PocketTtsConstants::condPrefillMaxTokens;
constexpr int kLatent = PocketTtsConstants::latentDim;

// The shape must hold at least count elements, because the copy goes straight into the tensor's
// storage.
std::shared_ptr<MLMultiArray> floatTensor(std::vector<int64_t> shape, const float* values, size_t count) {
  auto tensor = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
  std::memcpy(tensor->dataPointer(), values, count * sizeof(float));
  return tensor;
}

// Passing the address of the parameter is fine, since floatTensor copies the value before this
// call returns.
std::shared_ptr<MLMultiArray> scalar(float value) { return floatTensor({1}, &value, 1); }

// A larger array is accepted and only its first count values are taken; a smaller one throws
// before anything is read.
std::vector<float> readFloats(const MLMultiArray& array, int64_t count) {
  if (array.count() < count)
    throw PocketTTSError::processingFailed("model output holds " + std::to_string(array.count()) +
                                           " values, expected " + std::to_string(count));
  std::vector<float> values(static_cast<size_t>(count));
  for (int64_t k = 0; k < count; ++k) values[size_t(k)] = float(array[k]);
  return values;
}

// Runs before the storage is touched as std::uint16_t, which is why the element type is checked
// first. The read path passes the array's own count, so there only type and layout can fail.
void validateBuffer(const MLMultiArray& array, const std::string& name, int64_t expectedCount) {
  if (array.dataType() != MLMultiArrayDataType::float16) throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
  if (array.count() != expectedCount)
    throw PocketTtsStateEngine::StateError::stateBufferMismatch(name, expectedCount, array.count());
  const bool contiguous = PocketTtsStateEngine::isContiguous(array.shape(), array.strides());
  // Padded storage is supported only with four dimensions, because strided() walks exactly indices
  // 3 to 0.
  if (!contiguous && array.shape().size() != 4) throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
}

// Storage offset of row-major element k of a four-dimensional array.
int64_t strided(const MLMultiArray& array, int64_t k) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  int64_t offset = 0;
  // Peels off the last index first. With shape {1, 2, 2, 3} and strides {16, 8, 4, 1}, k = 7 gives
  // indices 0, 1, 0, 1 and offset 8 + 1 = 9.
  for (int d = 3; d >= 0; --d) {
    offset += (k % shape[size_t(d)]) * strides[size_t(d)];
    k /= shape[size_t(d)];
  }
  return offset;
}

}  // namespace

// The code is the numeric value of Kind, so missingOutput reads "error 2" and reordering the
// enumerators changes the text. The buffer name and counts are reachable through the accessors
// alone.
std::string PocketTtsStateEngine::StateError::description() const {
  return "The operation couldn\u2019t be completed. (" + domain() + " error " + std::to_string(code()) + ".)";
}

// The state is made from models_, not from the parameter, which has already been moved from. This
// depends on models_ being declared before mlState_ in the class.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), mlState_(models_.generate->makeState()), layers_(layers) {
  if (layers_ < 1) throw PocketTTSError::processingFailed("PocketTTS state engine needs at least one layer");
}

float PocketTtsStateEngine::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

// The caller must hold mutex_. Locking it here as well would deadlock, since std::mutex is not
// recursive.
void PocketTtsStateEngine::writeStateBuffer(const std::vector<std::uint16_t>& values, const std::string& name) {
  mlState_->withMultiArray(name, [&](MLMultiArray& array) {
    // Validation comes before the first write, so a rejected buffer keeps its contents, though
    // buffers written by earlier calls stay changed.
    validateBuffer(array, name, int64_t(values.size()));
    auto* data = static_cast<std::uint16_t*>(array.dataPointer());
    if (isContiguous(array.shape(), array.strides())) {
      std::memcpy(data, values.data(), values.size() * sizeof(std::uint16_t));
    } else {
      for (int64_t k = 0; k < int64_t(values.size()); ++k) data[strided(array, k)] = values[size_t(k)];
    }
  });
}

// Like writeStateBuffer, needs mutex_ held. The result is in row-major order without padding
// whatever the storage layout, so it can be written back by either branch there.
std::vector<std::uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) {
  std::vector<std::uint16_t> values;
  mlState_->withMultiArray(name, [&](MLMultiArray& array) {
    validateBuffer(array, name, array.count());
    values.resize(size_t(array.count()));
    const auto* data = static_cast<const std::uint16_t*>(array.dataPointer());
    if (isContiguous(array.shape(), array.strides())) {
      std::memcpy(values.data(), data, values.size() * sizeof(std::uint16_t));
    } else {
      for (int64_t k = 0; k < int64_t(values.size()); ++k) values[size_t(k)] = data[strided(array, k)];
    }
  });
  return values;
}

// The layer check comes before any write, so a snapshot that is too small changes nothing. One
// with more layers than the engine is accepted and the extra layers are ignored.
void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (int(snapshot.kBuffers.size()) < layers_ || int(snapshot.vBuffers.size()) < layers_)
    throw StateError::unsupportedStateLayout("snapshot holds " + std::to_string(snapshot.kBuffers.size()) +
                                             " layers, engine has " + std::to_string(layers_));
  for (int i = 0; i < layers_; ++i) {
    writeStateBuffer(snapshot.kBuffers[size_t(i)], "k_cache" + std::to_string(i));
    writeStateBuffer(snapshot.vBuffers[size_t(i)], "v_cache" + std::to_string(i));
  }
  // Set last: if a buffer write throws, the old position remains beside caches that may already be
  // partly replaced.
  position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
  std::lock_guard lock(mutex_);
  // A zero bit pattern is 0.0 in half precision. One vector serves all the buffers, each of which
  // must hold exactly kBufferCount elements or the write throws.
  const std::vector<std::uint16_t> zeros(size_t(kBufferCount), 0);
  for (int i = 0; i < layers_; ++i) {
    writeStateBuffer(zeros, "k_cache" + std::to_string(i));
    writeStateBuffer(zeros, "v_cache" + std::to_string(i));
  }
  position_ = 0;
}

// Buffers and position are read under one lock, so no prefill or frame can slip in between them.
// Index i in both lists is layer i, the order reset expects.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() {
  std::lock_guard lock(mutex_);
  Fp16Snapshot snapshot;
  for (int i = 0; i < layers_; ++i) {
    snapshot.kBuffers.push_back(readStateBuffer("k_cache" + std::to_string(i)));
    snapshot.vBuffers.push_back(readStateBuffer("v_cache" + std::to_string(i)));
  }
  snapshot.position = position_;
  return snapshot;
}

// Splits the rows into calls of at most kPrefillRows; 300 rows become 256 and then 44. Capacity is
// checked once for the whole request: at position 500, 12 rows fit exactly and 13 are refused. If
// a later call throws, the earlier rows stay in the cache and position_ already counts them.
void PocketTtsStateEngine::prefill(const std::vector<float>& flatConditioning, int tokenCount) {
  std::lock_guard lock(mutex_);
  if (tokenCount < 1) return;
  if (int64_t(position_) + tokenCount > kSlots)
    throw PocketTTSError::processingFailed("Prefill of " + std::to_string(tokenCount) + " tokens at position " +
                                           std::to_string(int64_t(position_)) + " exceeds the KV cache capacity " +
                                           std::to_string(kSlots));
  for (int start = 0; start < tokenCount;) {
    const int n = std::min(tokenCount - start, kPrefillRows);
    // The tensor has the full kPrefillRows rows even for a shorter last call; valid_len carries
    // the number of rows that count.
    auto conditioning = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, kPrefillRows, kRow},
                                                       MLMultiArrayDataType::float32);
    const size_t from = size_t(start) * size_t(kRow);
    // Clamps the copy to what the array holds, and the source pointer to its end. For 300 full
    // rows the second call starts at 262144 and has 45056 values left, which is 44 * 1024.
    const size_t available = from < flatConditioning.size() ? flatConditioning.size() - from : 0;
    std::copy_n(flatConditioning.data() + std::min(from, flatConditioning.size()),
                std::min(size_t(n) * size_t(kRow), available), static_cast<float*>(conditioning->dataPointer()));
    std::map<std::string, MLFeatureValue> inputs = {{"conditioning", MLFeatureValue::featureValue(conditioning)},
                                                    {"valid_len", MLFeatureValue::featureValue(scalar(float(n)))},
                                                    {"position", MLFeatureValue::featureValue(scalar(position_))}};
    auto output = models_.prefill->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), *mlState_);
    // The position reported by the model takes precedence; adding n is the fallback when that
    // output is absent or empty. The next loop pass sends the updated value.
    auto next = output->featureValue("new_position");
    if (next && next->multiArrayValue() && next->multiArrayValue()->count() > 0) {
      position_ = float((*next->multiArrayValue())[0]);
    } else {
      position_ += float(n);
    }
    start += n;
  }
}

// Both inputs are fitted to kLatent values: longer ones are cut, shorter ones padded with zeros.
// The outputs are checked after the model has run on the shared state, so a throw there leaves
// position_ unchanged but does not undo the call.
PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(const std::vector<float>& sequence,
                                                                const std::vector<float>& noise) {
  std::lock_guard lock(mutex_);
  // The caller ends the chunk before the cache is full; a step past it would write out of range.
  if (int64_t(position_) >= kSlots)
    throw PocketTTSError::processingFailed("generate: KV cache full at position " + std::to_string(kSlots));
  std::vector<float> seq(size_t(kLatent), 0.0f), init(size_t(kLatent), 0.0f);
  std::copy_n(sequence.begin(), std::min(sequence.size(), seq.size()), seq.begin());
  std::copy_n(noise.begin(), std::min(noise.size(), init.size()), init.begin());
  std::map<std::string, MLFeatureValue> inputs = {
      {"sequence", MLFeatureValue::featureValue(floatTensor({1, 1, kLatent}, seq.data(), seq.size()))},
      {"latent_init", MLFeatureValue::featureValue(floatTensor({1, kLatent}, init.data(), init.size()))},
      {"position", MLFeatureValue::featureValue(scalar(position_))}};
  auto output = models_.generate->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), *mlState_);
  auto latent = output->featureValue("latent_final");
  if (!latent || !latent->multiArrayValue()) throw StateError::missingOutput("latent_final");
  auto eos = output->featureValue("is_eos");
  if (!eos || !eos->multiArrayValue() || eos->multiArrayValue()->count() < 1) throw StateError::missingOutput("is_eos");
  Frame frame{readFloats(*latent->multiArrayValue(), kLatent), float((*eos->multiArrayValue())[0])};
  // Advances only once both outputs have been read, so a failed frame is not counted.
  position_ += 1;
  return frame;
}

// Each layer's cache holds all key values followed by all value values, t * kRow floats apiece.
// For t = 3 that is 3072 + 3072, so a layer must hold exactly 6144 floats.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                       int layers) {
  if (int64_t(snapshot.layers.size()) != layers)
    throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                           " != model layer count " + std::to_string(layers));
  const int64_t t = snapshot.cacheSeqLen;
  if (t > kSlots)
    throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(t) + " exceeds capacity " +
                                           std::to_string(kSlots));
  if (t < 0) throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(t) + " is negative");
  Fp16Snapshot result;
  // Half of a layer's float count, not a half-precision number. The range checks on t come first
  // because a negative t would wrap to a huge size_t.
  const size_t half = size_t(t * kRow);
  for (int i = 0; i < layers; ++i) {
    const auto& cache = snapshot.layers[size_t(i)].cache;
    if (cache.size() != 2 * half)
      throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                             std::to_string(cache.size()) + " floats, expected " +
                                             std::to_string(2 * half));
    // Sized for the full cache and zeroed, so slots from t onward are 0.0 and the buffers pass the
    // exact size check on writing.
    std::vector<std::uint16_t> k(size_t(kBufferCount), 0), v(size_t(kBufferCount), 0);
    coreml::floatToHalf(cache.data(), k.data(), half);
    coreml::floatToHalf(cache.data() + half, v.data(), half);
    result.kBuffers.push_back(std::move(k));
    result.vBuffers.push_back(std::move(v));
  }
  // The position comes from the first layer's offset, not from cacheSeqLen, and the two may
  // differ. The condition avoids indexing an empty list when layers is 0.
  result.position = layers > 0 ? float(snapshot.layers[0].offset) : 0;
  return result;
}

// Compares strides from the last dimension outward with those of packed row-major storage. Shape
// {2, 3} needs {3, 1}; {1, 2} fails at once because the last stride is not 1. Dimensions of size 1
// are held to the same rule.
bool PocketTtsStateEngine::isContiguous(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
  if (shape.size() != strides.size()) return false;
  int64_t expected = 1;
  for (size_t d = shape.size(); d-- > 0;) {
    if (strides[d] != expected) return false;
    expected *= shape[d];
  }
  return true;
}

}  // namespace aurelo
