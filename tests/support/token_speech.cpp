/*
 * Makes a vocabulary of numbered words and a seeded random sequence of them, as a waveform and as
 * the text a recogniser should return for it.
 */
#include "support/token_speech.h"

#include <random>
#include <utility>

#include "support/parakeet_model_builder.h"

namespace support {

std::string tokenSpeechVocabularyJson() {
  std::string json = "{";
  for (int id = 1; id <= kTokenSpeechWords; ++id)
    json += (id > 1 ? ", \"" : "\"") + std::to_string(id) + "\": \"\\u2581w" + std::to_string(id) +
            "\"";
  return json + "}";
}

TokenSpeech tokenSpeech(int seconds, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::pair<int, int>> segments;
  std::string text;
  int frames = 0, previous = 0;
  const int total = seconds * 16'000 / ParakeetModelBuilder::kSamplesPerFrame;
  // One round adds at most 5 + 3 = 8 frames, so `frames` stays below `total` and the closing
  // silence fills the rest.
  while (frames + 8 < total) {
    int word = 1 + static_cast<int>(random() % kTokenSpeechWords);
    // A repeat moves on to the next word and wraps at the end: 7 becomes 8, and 300 becomes 1.
    if (word == previous) word = word % kTokenSpeechWords + 1;
    const int length = 2 + static_cast<int>(random() % 4),
              pause = 1 + static_cast<int>(random() % 3);
    segments.push_back({word, length});
    segments.push_back({0, pause});
    text += (text.empty() ? "w" : " w") + std::to_string(word);
    frames += length + pause;
    previous = word;
  }
  segments.push_back({0, total - frames});
  return {ParakeetModelBuilder::tokenWaveform(segments), text};
}

}  // namespace support
