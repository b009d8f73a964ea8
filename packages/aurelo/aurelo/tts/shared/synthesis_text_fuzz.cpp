// Random bytes through the English normaliser, the SSML front end and the
// phoneme chunker: nothing may crash, every override must point inside the
// processed text's words, and every chunk must keep the chunker's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aurelo/tts/shared/english_text_normalizer.h"
#include "aurelo/tts/shared/phoneme_chunker.h"
#include "aurelo/tts/shared/ssml_processor.h"
#include "aurelo/tts/shared/tts_text_support.h"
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
  return 0;
}
