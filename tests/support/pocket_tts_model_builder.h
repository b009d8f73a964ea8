#pragma once
// Writes small PocketTTS-shaped model folders: the conditioning, flow-LM
// step, flow decoder, Mimi decoder and two-function stateful models with the
// real feature names, shapes, element types and states, computing values a
// test can predict exactly:
//
//   cond_prefill  "conditioning" [1, ?, 1024] (1 or 256 rows), optional
//                 "valid_len" [1] (default 1), "cache<i>" [2, 1, 512, 16, 64],
//                 "position<i>" [1]. Layer i's cache output ("new_cache_<2i+1>")
//                 is cache<i> + (i + 1) * sum(conditioning); its position
//                 output ("new_position_<i>") is position<i> + valid_len.
//   flowlm_step   "sequence" [1, 1, 32], "bos_emb" [32], the caches. The
//                 transformer output [1, 1, 1024] holds position0 + sum(bos_emb)
//                 everywhere (float16 on request), the EOS logit [1, 1, 1] is
//                 position0 - eosPosition, caches pass through
//                 ("new_cache_<2i+2>"), positions advance by 1.
//   flow_decoder  "latent_final" = "latent_init" + "transformer_out"[0 ..< 32].
//   mimi_decoder  "latent" [1, 32] and the 24 streaming-state inputs; state k
//                 (canonical order) comes back as itself + (k + 1); every audio
//                 sample j is sum(latent) + sum_k (k + 1) * sum(state k) + j/1024.
//   pocket_state  functions "prefill" and "generate" sharing the float16
//                 states "k_cache<i>", "v_cache<i>" [1, 512, 16, 64]. prefill
//                 adds (i + 1) * sum(conditioning) to both caches of layer i
//                 and gives "new_position" = position + valid_len; generate
//                 gives "latent_final" = latent_init + sequence + position +
//                 k_cache0[0] and "is_eos" = position - eosPosition.
//
// Outputs are listed out of layer order, so only a sort by name finds them.
// Not thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace support {

class PocketTtsModelBuilder {
 public:
  static constexpr int kFrame = 1920;

  static void writeCondPrefill(const std::filesystem::path& folder, int layers);
  static void writeFlowLMStep(const std::filesystem::path& folder, int layers, float eosPosition,
                              bool float16Transformer = false);
  static void writeFlowDecoder(const std::filesystem::path& folder);
  // The state outputs are named "out_<7 + 5k>", listed in reverse, so they
  // are matched by shape and trailing number only.
  static void writeMimiDecoder(const std::filesystem::path& folder);
  static void writeStateModel(const std::filesystem::path& folder, int layers, float eosPosition);

  // The shape of the Mimi decoder's state input `name`.
  static std::vector<int64_t> mimiStateShape(const std::string& name);
  static const std::vector<std::string>& mimiStateNames();

  // constants_bin of a pack: bos_emb.bin (32 values k / 32), a text table of
  // `vocab` rows (row r all r / 1024), a two-piece tokenizer and, when asked,
  // bos_before_voice.bin (all 1 / 1024).
  static void writeConstants(const std::filesystem::path& languageRoot, int vocab, bool bosBeforeVoice);

  // Every file below `folder` (relative path -> bytes), for serving from a test hub.
  static std::map<std::string, std::string> files(const std::filesystem::path& folder);
};

}  // namespace support
