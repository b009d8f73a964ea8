#pragma once
// Writes a small g2pW folder: "g2pw.mlmodelc" as an ML Program with the real
// feature names and shapes ("input_ids", "attention_mask", "token_type_ids"
// int32 [1, maxLength], "target_position" int32 [1] -> "logits" fp32
// [1, labels]), "vocab.txt" and "POLYPHONIC_CHARS.txt".
//
// The model scores a label 1 when it is `reading[target character]` and 2
// when it is `afterPrevious[character before the target]`, 0 otherwise, so
// a polyphone reads as `reading` says unless the character in front of it
// names another reading. Characters are looked up by their vocabulary id.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct G2pwModelOptions {
  std::vector<std::string> characters;                           // vocabulary after the special tokens
  std::vector<std::pair<std::string, std::string>> catalogLines;  // hanzi, bopomofo reading
  std::map<std::string, std::string> reading;                    // target character -> label
  std::map<std::string, std::string> afterPrevious;              // previous character -> label
  int maxLength = 512;
};

class G2pwModelBuilder {
 public:
  // vocab.txt is "[PAD]", "[UNK]", "[CLS]", "[SEP]", then the characters.
  static void write(const std::filesystem::path& folder, const G2pwModelOptions& options);
};

}  // namespace support
