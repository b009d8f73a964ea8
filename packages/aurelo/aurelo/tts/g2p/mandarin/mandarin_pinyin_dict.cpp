/*
 * Parses the two binary pinyin tables and answers lookups in them. Each parser walks its bytes
 * with one running position, checks that a record's fixed part fits before reading it, and hands
 * the position to a shared reader that moves it on to the next record. The constructor then
 * composes the phrase keys, and lookups compose the queried word the same way, so both sides must
 * keep using the same normal form.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_pinyin_dict.h"

#include <algorithm>
#include <utility>

#include "foundation/file_io.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"

namespace aurelo {
namespace {

// A reading list at `position`: count byte already read, `count` readings of
// (length byte, UTF-8 text). Advances `position` past the last reading.
std::vector<std::string> readings(std::string_view bytes, std::size_t& position, std::size_t count,
                                  const std::string& file) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Guards the length byte itself; the check on the end below guards the text it announces. A
    // zero length is valid and yields an empty reading.
    if (position >= bytes.size()) throw MandarinPinyinDict::LoadError(file + " pinyin");
    const std::size_t length = static_cast<unsigned char>(bytes[position]);
    const std::size_t end = position + 1 + length;
    if (end > bytes.size()) throw MandarinPinyinDict::LoadError(file + " pinyin payload");
    const std::string_view text = bytes.substr(position + 1, length);
    if (!foundation::isValidUTF8(text)) throw MandarinPinyinDict::LoadError(file + " pinyin utf8");
    out.emplace_back(text);
    position = end;
  }
  return out;
}

// Going through unsigned char keeps bytes from 0x80 up from turning negative where char is signed,
// and the 32-bit unsigned result makes the shift by 24 well defined. The bytes 4C 88 00 00 thus
// combine to 0x884C.
std::uint32_t byteAt(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

}  // namespace

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles) : singles_(std::move(singles)) {
  phrases_.reserve(phrases.size());
  for (auto& [key, values] : phrases) {
    const std::string composed = foundation::normalizeNFC(key);
    // Counted on the composed key, in user-perceived characters rather than bytes, so 银行 counts as
    // 2 and not 6.
    maxPhraseCharCount_ = std::max(maxPhraseCharCount_, foundation::graphemeCount(composed));
    phrases_[composed] = std::move(values);
  }
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singles, const std::filesystem::path& phrases) {
  // Two separate statements fix the order; as constructor arguments the two reads could run in
  // either order, and a different error could surface first.
  Singles singleTable = parseSingles(foundation::readRegularFile(singles));
  Phrases phraseTable = parsePhrases(foundation::readRegularFile(phrases));
  return MandarinPinyinDict(std::move(phraseTable), std::move(singleTable));
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view bytes) {
  Singles table;
  std::size_t position = 0;
  while (position < bytes.size()) {
    // Four bytes of scalar value and one of count are needed before anything can be decoded.
    if (bytes.size() < position + 5) throw LoadError("singles");
    const std::uint32_t scalar = byteAt(bytes, position) | byteAt(bytes, position + 1) << 8 |
                                 byteAt(bytes, position + 2) << 16 | byteAt(bytes, position + 3) << 24;
    const std::size_t count = byteAt(bytes, position + 4);
    position += 5;
    table[scalar] = readings(bytes, position, count, "singles");
  }
  return table;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view bytes) {
  Phrases table;
  std::size_t position = 0;
  while (position < bytes.size()) {
    // Three bytes make the smallest record: a two-byte key length, an empty key and the count.
    if (bytes.size() < position + 3) throw LoadError("phrases");
    const std::size_t keyLength = byteAt(bytes, position) | byteAt(bytes, position + 1) << 8;
    // The extra byte is the count after the key. For a six-byte key the record must hold at least
    // 2 + 6 + 1 = 9 bytes.
    if (bytes.size() < position + 2 + keyLength + 1) throw LoadError("phrases payload");
    const std::string_view key = bytes.substr(position + 2, keyLength);
    if (!foundation::isValidUTF8(key)) throw LoadError("phrases utf8");
    const std::size_t count = byteAt(bytes, position + 2 + keyLength);
    position += 3 + keyLength;
    // Keys stay as spelled in the file here; they are composed only when the dictionary is
    // constructed.
    table[std::string(key)] = readings(bytes, position, count, "phrases");
  }
  return table;
}

const std::vector<std::string>* MandarinPinyinDict::phrase(std::string_view word) const {
  const auto found = phrases_.find(foundation::normalizeNFC(word));
  // The pointer refers into the dictionary's own map, so it must not outlive the dictionary.
  return found == phrases_.end() ? nullptr : &found->second;
}

const std::vector<std::string>* MandarinPinyinDict::single(std::uint32_t scalar) const {
  const auto found = singles_.find(scalar);
  return found == singles_.end() ? nullptr : &found->second;
}

}  // namespace aurelo
