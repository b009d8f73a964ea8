#pragma once
// KokoroAneVocab: the phoneme symbols of the Kokoro model ("vocab.json":
// one-character names to integer ids) and the framing of a phoneme string
// into the first stage's "input_ids". Immutable value; safe to share.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace aurelo {

class KokoroAneVocab {
 public:
  using Map = std::map<std::string, int32_t>;  // one character (grapheme cluster) -> id

  // Keys are taken as given; load() writes them in NFC, as encode() looks them up.
  explicit KokoroAneVocab(Map map) : map_(std::move(map)) {}

  // Throws KokoroAneError::vocabMissing, vocabParseFailed (not an object, or
  // an id outside 32 bits), or the file and JSON readers' errors unchanged.
  // Members whose name is not one character or whose value is not an exact
  // integer are skipped.
  static KokoroAneVocab load(const std::filesystem::path& url);

  const Map& map() const { return map_; }

  // BOS, the id of every known character in order (unknown ones dropped),
  // EOS. Throws KokoroAneError::phonemeSequenceTooLong above 510 characters.
  std::vector<int32_t> encode(const std::string& phonemes) const;

 private:
  Map map_;
};

}  // namespace aurelo
