/*
 * Decodes one latent into one frame of audio while threading the decoder's streaming state through
 * the model. A caller builds a MimiState once with loadMimiInitialState, then passes it to
 * runMimiDecoder for each frame in order, where the model's state outputs become the next call's
 * inputs. The feature names and shapes come from PocketTtsMimiKeys, so both functions must be
 * given keys discovered from the model in use.
 */
#include "aurelo/tts/pocket/pocket_tts_mimi_decoder.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/shared/tts_arrays.h"
#include "foundation/file_io.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr int kLatent = PocketTtsConstants::latentDim;
constexpr int kFrame = PocketTtsConstants::samplesPerFrame;

}  // namespace

std::vector<float> PocketTtsMimiDecoder::readFloatArray(const MLMultiArray& array, int64_t count) {
  if (count > array.count())
    throw PocketTTSError::processingFailed("model output holds " + std::to_string(array.count()) +
                                           " values, expected " + std::to_string(count));
  // A negative count passes the check above, so it is raised to zero here.
  return TtsArrays::readFloats(array, std::max<int64_t>(count, 0));
}

// Walks the declared shapes, not the input-output pairs, so each recorded state input gets a
// tensor. A file that is absent or of another size leaves that tensor at zero; a scalar state, for
// example, needs exactly 4 bytes.
PocketTtsMimiDecoder::MimiState PocketTtsMimiDecoder::loadMimiInitialState(const fs::path& languageRoot,
                                                                           const PocketTtsMimiKeys& mimiKeys) {
  MimiState state;
  const fs::path folder = languageRoot / "constants_bin" / "mimi_init_state";
  for (const auto& [name, shape] : mimiKeys.stateShapes) {
    auto tensor = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
    if (tensor->count() > 0) {
      const fs::path file = folder / (name + ".bin");
      // The error code keeps a failed existence check from throwing; such a file counts as absent.
      std::error_code ec;
      if (fs::exists(file, ec)) {
        const std::string bytes = foundation::readRegularFile(file);
        if (bytes.size() == size_t(tensor->count()) * sizeof(float))
          std::memcpy(tensor->dataPointer(), bytes.data(), bytes.size());
      }
    }
    // Tensors without elements are stored too, because runMimiDecoder refuses a mapped state that
    // has no entry.
    state.tensors[name] = tensor;
  }
  return state;
}

std::vector<float> PocketTtsMimiDecoder::runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                                        const coreml::MLModel& model,
                                                        const PocketTtsMimiKeys& mimiKeys) {
  if (latent.size() != size_t(kLatent))
    throw PocketTTSError::processingFailed("Mimi latent has " + std::to_string(latent.size()) + " values, expected " +
                                           std::to_string(kLatent));
  std::map<std::string, MLFeatureValue> inputs;
  inputs["latent"] = MLFeatureValue::featureValue(TtsArrays::float32Array({1, kLatent}, latent));
  for (const auto& pair : mimiKeys.stateMapping) {
    // Uses find, since operator[] would add an empty entry to the caller's state for a missing
    // name.
    auto it = state.tensors.find(pair.input);
    if (it == state.tensors.end() || !it->second)
      throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
    inputs[pair.input] = MLFeatureValue::featureValue(it->second);
  }
  auto output = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
  auto audio = output->featureValue(mimiKeys.audioOutput);
  if (!audio || !audio->multiArrayValue()) throw PocketTTSError::processingFailed("Missing Mimi audio output");
  // The audio is read before the state is touched, so a missing or short audio output leaves the
  // state at the previous frame.
  auto samples = readFloatArray(*audio->multiArrayValue(), kFrame);
  for (const auto& pair : mimiKeys.stateMapping) {
    auto next = output->featureValue(pair.output);
    if (!next || !next->multiArrayValue())
      throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " + pair.input + ")");
    // Stored under the input name although it was read by the output name, which is what lets the
    // next frame find it.
    state.tensors[pair.input] = next->multiArrayValue();
  }
  return samples;
}

}  // namespace aurelo
