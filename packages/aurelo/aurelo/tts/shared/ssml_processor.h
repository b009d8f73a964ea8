#pragma once
// SSMLProcessor: a front end for a small subset of SSML in text handed to a
// synthesiser. sub elements become their alias, say-as elements the words
// SayAsInterpreter makes of their content, and phoneme elements their
// content plus a phonetic override for that word, placed by the number of
// words before it in the processed text. Every other piece of markup, an
// enclosing speak element included, stays in the text. Invalid UTF-8 in a
// text with markup is repaired first. Pure; any thread.

#include <string>
#include <vector>

#include "aurelo/tts/shared/tts_phonetic_override.h"

namespace aurelo {

struct SSMLProcessingResult {
  std::string text;
  std::vector<TtsPhoneticOverride> phoneticOverrides;  // by word index
};

struct SSMLProcessor {
  static SSMLProcessingResult process(const std::string& text);
};

}  // namespace aurelo
