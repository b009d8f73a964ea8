#pragma once
// Writes small grapheme-to-phoneme model folders as ML Programs with the
// real feature names: the English encoder and decoder ("G2PEncoder",
// "G2PDecoder") with "g2p_vocab.json", and the byte-level multilingual pair
// ("MultilingualG2PEncoder", "MultilingualG2PDecoder").
//
// Both decoders copy: at decoder length L they predict the L-th input id of
// the encoder (English: the character after the start id; multilingual: the
// byte ids of prefix and word, then the end id). So an English word decodes
// to the phonemes its characters map to in `phonemes`, and a multilingual
// one to its own input text. The English decoder scales its scores by
// 1 + the sum of the last causal-mask row, so a mask that hides a position
// from the last one turns the prediction. `endlessToken`, when set, makes
// every prediction that token (the end id never comes).

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace support {

struct G2PModelOptions {
  std::map<std::string, int> graphemes;               // grapheme_to_id
  std::map<int, std::string> phonemes;                // id_to_phoneme
  std::string extraVocabMembers;                      // more members, written as given (",\"bos_token_id\": 5")
  int vocabularySize = 64;                            // English logits width
  std::optional<int> endlessToken;
  std::optional<int> endAfter;                        // multilingual: the end id from this length on
};

class G2PModelBuilder {
 public:
  // G2PEncoder.mlmodelc, G2PDecoder.mlmodelc and g2p_vocab.json into `folder`.
  static void writeEnglish(const std::filesystem::path& folder, const G2PModelOptions& options);
  // MultilingualG2PEncoder.mlmodelc and MultilingualG2PDecoder.mlmodelc.
  static void writeMultilingual(const std::filesystem::path& folder, const G2PModelOptions& options = {});

  // a-z as ids 4-29, "'" as 30, each mapped to its upper-case letter as phoneme.
  static G2PModelOptions lettersAsPhonemes();
};

}  // namespace support
