// Random bytes through the English normaliser, the SSML front end and the
// phoneme and Supertonic-3 chunkers: nothing may crash, every override must
// point inside the processed text's words, and every chunk must keep its
// chunker's promises (for Supertonic-3: valid UTF-8 that the text encoder
// takes whole, unless it is one character too long on its own).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aurelo/tts/shared/english_text_normalizer.h"
#include "aurelo/tts/shared/phoneme_chunker.h"
#include "aurelo/tts/shared/ssml_processor.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "aurelo/tts/supertonic/supertonic3_text_chunker.h"
#include "aurelo/tts/supertonic/supertonic3_unicode_processor.h"
#include "foundation/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)aurelo::EnglishTextNormalizer::normalize(text);

  aurelo::SSMLProcessingResult result = aurelo::SSMLProcessor::process(text);
  for (const aurelo::TtsPhoneticOverride& override : result.phoneticOverrides) {
    if (override.wordIndex < 0 || static_cast<size_t>(override.wordIndex) > result.text.size()) std::abort();
  }

  const long limit = 1 + static_cast<long>(size % 16);
  for (const std::string& piece : aurelo::PhonemeChunker::chunk(foundation::repairUTF8(text), limit)) {
    const std::vector<std::string> characters = aurelo::ttstext::characters(piece);
    if (characters.empty() || static_cast<long>(characters.size()) > limit) std::abort();
  }

  const char* language = size % 2 ? "ja" : "ko";
  for (const std::string& piece : aurelo::Supertonic3TextChunker::chunk(text, 57, language)) {
    if (piece.empty() || !foundation::isValidUTF8(piece)) std::abort();
    if (aurelo::Supertonic3UnicodeProcessor::encodedLength(piece, language) > 128 &&
        aurelo::ttstext::characters(piece).size() > 1)
      std::abort();
  }
  return 0;
}
