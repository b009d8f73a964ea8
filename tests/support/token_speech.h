#pragma once
// Random speech in token audio (see parakeet_model_builder.h) for long-audio
// tests and benches: words "w1" to "w<kTokenSpeechWords>", each the token of
// its own number, so the text the recogniser should return is known.
//
//   auto options = support::ParakeetModelBuilder::v3();
//   options.vocabularyJson = support::tokenSpeechVocabularyJson();
//   const support::TokenSpeech spoken = support::tokenSpeech(600, 3);

#include <string>
#include <vector>

namespace support {

constexpr int kTokenSpeechWords = 300;

// The vocabulary file naming token n "\u2581wn" for n from 1 to kTokenSpeechWords.
std::string tokenSpeechVocabularyJson();

struct TokenSpeech {
  std::vector<float> samples;  // 16 kHz mono
  std::string text;
};

// Words of 2 to 5 frames, each followed by 1 to 3 silent frames, none the
// same as the one before, over `seconds` of audio; and the text they spell.
// The same seed gives the same speech.
TokenSpeech tokenSpeech(int seconds, unsigned seed);

}  // namespace support
