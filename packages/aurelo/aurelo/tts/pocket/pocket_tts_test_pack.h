#pragma once
// Test helpers: a PocketTTS language pack made of the stand-in models, its
// generation models loaded, and shipped-voice files, for serving from the
// test hub or writing into a cache.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_constants_loader.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_streaming.h"
#include "aurelo/tts/pocket/sentence_piece_model_test_util.h"
#include "support/pocket_tts_model_builder.h"
#include "support/temp_home.h"

namespace aurelo::testing {

// The text of the processing failure `action` throws.
inline std::string processingText(const std::function<void()>& action) {
  try {
    action();
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
    return error.text();
  }
  ADD_FAILURE() << "no PocketTTSError";
  return {};
}


// Every model folder of every placement and precision, constants_bin (with
// bos_before_voice.bin when asked) and the mimi initial state of one input.
inline void writePocketPack(const std::filesystem::path& root, int layers, bool bosBeforeVoice = true) {
  using B = support::PocketTtsModelBuilder;
  B::writeCondPrefill(root / "cond_prefill.mlmodelc", layers);
  B::writeFlowLMStep(root / "flowlm_step.mlmodelc", layers, 1000);
  B::writeFlowLMStep(root / "flowlm_stepv2.mlmodelc", layers, 1000);
  B::writeFlowDecoder(root / "flow_decoder_fused.mlmodelc");
  B::writeMimiDecoder(root / "mimi_decoder.mlmodelc");
  B::writeStateModel(root / "pocket_state.mlmodelc", layers, 1000);
  B::writeConstants(root, 4, bosBeforeVoice);
}

// Gives the pack at `root` a tokenizer that also has the combining acute
// accent as a piece, ids unchanged for the rest: "a" followed by accents is
// one user-perceived character of as many tokens as scalars.
inline void writeAccentTokenizer(const std::filesystem::path& root) {
  ProtoWriter writer;
  writer.piece("\u2581", -1).piece("a", -1).piece("\u0301", -1);
  support::writeText(root / "constants_bin" / "tokenizer.model",
                     std::string(writer.bytes().begin(), writer.bytes().end()));
}

// Two words over the chunk budget, as writeAccentTokenizer counts them: one
// of 60 tokens, which fits beside a short voice and is to be kept whole, and
// an address of 600 characters, which fits beside no voice and must be cut.
struct LongWordRow {
  const char* name;
  std::string word;
  bool whole;
};
inline std::vector<LongWordRow> longWordRows() {
  return {{"60 tokens", std::string(59, 'a'), true}, {"600 characters", "https://" + std::string(592, 'a'), false}};
}

// The generation models of a pack that writePocketPack wrote, with the fast
// prefill through cond_prefill.
inline PocketTtsGenerationModels loadPocketModels(const std::filesystem::path& root, int layers) {
  using Kind = PocketTtsLayerKeys::ModelKind;
  PocketTtsGenerationModels m;
  m.constants = std::make_shared<PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
  m.condModel = m.condPrefillModel = coreml::MLModel::load(root / "cond_prefill.mlmodelc");
  m.useCondPrefill = true;
  m.stepModel = coreml::MLModel::load(root / "flowlm_step.mlmodelc");
  m.flowModel = coreml::MLModel::load(root / "flow_decoder_fused.mlmodelc");
  m.mimiModel = coreml::MLModel::load(root / "mimi_decoder.mlmodelc");
  m.condLayerKeys = PocketTtsLayerKeys::discover(*m.condModel, Kind::cond, layers, "cond_prefill");
  m.condPrefillLayerKeys = m.condLayerKeys;
  m.flowlmLayerKeys = PocketTtsLayerKeys::discover(*m.stepModel, Kind::flowlm, layers, "flowlm_step");
  m.mimiKeys = PocketTtsMimiKeys::discover(*m.mimiModel);
  m.languageRoot = root;
  return m;
}

// A shipped voice of `layers` layers and T = seqLen: keys 1, values 2, offsets seqLen.
inline std::string pocketVoiceFile(int layers, int seqLen) {
  std::string data, entries = "\"__metadata__\":{\"format\":\"pt\"}";
  for (int layer = 0; layer < layers; ++layer) {
    const size_t begin = data.size();
    for (int k = 0; k < seqLen * 2048; ++k) {
      const float value = k < seqLen * 1024 ? 1.0f : 2.0f;
      data.append(reinterpret_cast<const char*>(&value), 4);
    }
    entries += ",\"transformer.layers." + std::to_string(layer) + ".self_attn/cache\":{\"dtype\":\"F32\",\"shape\":[2,1," +
               std::to_string(seqLen) + ",16,64],\"data_offsets\":[" + std::to_string(begin) + "," +
               std::to_string(data.size()) + "]}";
    const size_t at = data.size();
    const std::int64_t offset = seqLen;
    data.append(reinterpret_cast<const char*>(&offset), 8);
    entries += ",\"transformer.layers." + std::to_string(layer) +
               ".self_attn/offset\":{\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[" + std::to_string(at) + "," +
               std::to_string(at + 8) + "]}";
  }
  const std::string header = "{" + entries + "}";
  std::string out(8, '\0');
  const std::uint64_t length = header.size();
  for (int i = 0; i < 8; ++i) out[size_t(i)] = char(length >> (8 * i));
  return out + header + data;
}

}  // namespace aurelo::testing
