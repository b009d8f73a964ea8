// Random bytes through the Mandarin front end's asset readers and rule sets:
// the first byte picks the reader, the rest is its input. Nothing may crash,
// and what a reader accepts must keep its promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "aurelo/tts/g2p/mandarin/mandarin_bert_tokenizer.h"
#include "aurelo/tts/g2p/mandarin/mandarin_custom_lexicon.h"
#include "aurelo/tts/g2p/mandarin/mandarin_erhua.h"
#include "aurelo/tts/g2p/mandarin/mandarin_jieba_hmm.h"
#include "aurelo/tts/g2p/mandarin/mandarin_pinyin_dict.h"
#include "aurelo/tts/g2p/mandarin/mandarin_polyphone_catalog.h"
#include "aurelo/tts/g2p/mandarin/mandarin_tone_sandhi.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/unicode.h"

namespace {

using namespace aurelo;

// An abort is what the fuzzer records as a crash, and unlike assert it stays active in builds that
// define NDEBUG.
void require(bool condition) {
  if (!condition) std::abort();
}

// The same text serves as the lexicon and as the sentence searched, which gives entries a chance
// to match. A KokoroAneError is a proper rejection of bad input; an exception of another type
// escapes and ends the run.
void lexicon(const std::string& text) {
  try {
    const MandarinCustomLexicon parsed = MandarinCustomLexicon::parse(text);
    const std::vector<std::string> chars = ttstext::characters(text);
    // The last round starts one past the final character. A match there would break the check
    // below, since its length of at least 1 would run past the end.
    for (std::size_t from = 0; from <= chars.size(); ++from) {
      if (const auto match = parsed.longestMatch(chars, from)) {
        require(match->length >= 1 && from + match->length <= chars.size() && !match->tokens->empty());
      }
    }
  } catch (const KokoroAneError&) {
  }
}

// Each reader has its own try block, so bytes rejected as single characters are still tried as
// phrases.
void dictionaries(const std::string& bytes) {
  try {
    MandarinPinyinDict::parseSingles(bytes);
  } catch (const MandarinPinyinDict::LoadError&) {
  }
  try {
    require(MandarinPinyinDict(MandarinPinyinDict::parsePhrases(bytes), {}).maxPhraseCharCount() >= 1);
  } catch (const MandarinPinyinDict::LoadError&) {
  }
}

void segmentation(const std::string& bytes) {
  if (bytes.size() < 80) return;
  try {
    // The first 16 and the next 64 bytes fill two tables, and the rest is cut to a multiple of 20
    // so that its size alone does not get it rejected: 125 bytes leave 45, of which 40 are used.
    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables(bytes.substr(0, 16), bytes.substr(16, 64),
                                                      bytes.substr(80, (bytes.size() - 80) / 20 * 20)));
    // The tail is also the text to segment, repaired first because random bytes are seldom valid
    // UTF-8.
    const std::string text = foundation::repairUTF8(bytes.substr(80));
    std::string joined;
    for (const std::string& word : hmm.segment(text)) {
      require(!word.empty());
      joined += word;
    }
    // Segmenting may only cut the text: the words put end to end must give back every byte in
    // order.
    require(joined == text);
  } catch (const MandarinJiebaHmmTables::LoadError&) {
  }
}

void catalog(const std::string& text) {
  try {
    const MandarinPolyphoneCatalog parsed(text);
    for (const auto& [character, candidates] : parsed.candidatesByChar()) {
      // Candidates are indices into labels(), so one equal to its size would already read past the
      // end.
      for (std::size_t label : candidates) require(label < parsed.labels().size());
    }
  } catch (const MandarinPolyphoneCatalog::LoadError&) {
  }
}

void tokenizer(const std::string& bytes) {
  if (bytes.empty()) return;
  std::unordered_map<std::string, int32_t> vocab = {{"[CLS]", 0}, {"[SEP]", 1}, {"[PAD]", 2}, {"[UNK]", 3}};
  const std::vector<std::string> chars = ttstext::characters(bytes.substr(1));
  // Every second character enters the vocabulary, so known and unknown ones mix. Ids run 4, 6, 8
  // and so on, clear of the special tokens' 0 to 3.
  for (std::size_t i = 0; i < chars.size(); i += 2) vocab[chars[i]] = static_cast<int32_t>(4 + i);
  // Lengths run from 0 to 11, so 0 and 1 occur too, which encode raises to 2. The line after the
  // call repeats that rule, which also keeps length - 2 from wrapping.
  const std::size_t maxLength = static_cast<unsigned char>(bytes[0]) % 12;
  const MandarinBertTokenizer::Encoded encoded = MandarinBertTokenizer(vocab).encode(chars, maxLength);
  const std::size_t length = std::max<std::size_t>(maxLength, 2);
  require(encoded.inputIds.size() == length && encoded.attentionMask.size() == length &&
          encoded.tokenTypeIds.size() == length && encoded.tokenPositionForChar.size() <= length - 2);
  for (std::size_t position : encoded.tokenPositionForChar) require(position < length);
}

// Syllables, word ranges and tags from bytes, broken contracts included.
void sandhi(const std::string& bytes) {
  static const char* const bases[] = {"bu", "yi", "er", "hao", "", "shi"};
  std::vector<MandarinPinyinNormalizer::Syllable> syllables;
  std::vector<MandarinToneSandhiPOS::WordRange> words;
  std::vector<std::string> tags;
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    const auto c = static_cast<unsigned char>(bytes[i + 2]);
    // One byte sets all three fields: 141 gives base 3 ("hao"), number 1 + 23 % 6 = 6 and a true
    // flag, because its high bit is set.
    syllables.push_back({bases[a % 6], 1 + a / 6 % 6, (a & 0x80) != 0});
    // Both numbers are 0 to 15 whatever the count of syllables, so ranges can point past the end
    // or overlap.
    words.push_back({static_cast<std::size_t>(b % 16), static_cast<std::size_t>(c % 16)});
    // An even byte adds no tag, so there can be fewer tags than words.
    if (c & 1) tags.push_back(c & 2 ? "m" : "n");
  }
  const std::size_t count = syllables.size();
  // Copied before apply changes the syllables in place, so the merge below starts from the raw
  // ones.
  std::vector<MandarinPinyinNormalizer::Syllable> plain = syllables;
  MandarinToneSandhiPOS::apply(syllables, words, tags);
  require(syllables.size() == count);
  MandarinErhua::merge(plain);
  // Merging can join syllables but must not add one, while the sandhi step above must keep their
  // number.
  require(plain.size() <= count);
  MandarinToneSandhi::apply(plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no first byte to choose a target with, and the size - 1 below would wrap.
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: lexicon(input); break;
    case 1: dictionaries(input); break;
    case 2: segmentation(input); break;
    case 3: catalog(input); break;
    case 4: tokenizer(input); break;
    default: sandhi(input); break;
  }
  return 0;
}
