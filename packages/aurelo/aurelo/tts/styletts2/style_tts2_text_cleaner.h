#pragma once
// StyleTTS2TextCleaner: the fixed 177-symbol table of the StyleTTS2 models
// (the pad "$", 16 punctuation marks, the Latin letters, 108 IPA letters)
// and the encoding of a phoneme string as their indices. A character is a
// grapheme cluster compared by canonical equivalence; characters outside
// the table are dropped. The tables are built once; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace aurelo {

struct StyleTTS2TextCleaner {
  static const std::string padSymbol;
  static const std::vector<std::string>& punctuation();
  static const std::string letters;
  static const std::vector<std::string>& ipaLetters();
  static const std::vector<std::string>& symbols();
  // Keyed by each symbol's canonical (NFC) form.
  static const std::map<std::string, int32_t>& dictionary();
  static constexpr int vocabularySize = 177;

  static std::vector<int32_t> encode(const std::string& text, bool prependPad);
};

}  // namespace aurelo
