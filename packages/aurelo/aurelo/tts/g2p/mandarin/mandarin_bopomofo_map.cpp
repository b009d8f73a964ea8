/*
 * Turns one pinyin syllable into bopomofo symbols by table lookup, and owns the tables that the
 * custom lexicon and the segmenter also read. encode is the way through: a zero-initial spelling
 * is rewritten to its final, a leading initial is split off, the final is adjusted for what pinyin
 * spelling leaves out, and both halves are looked up. A half that no table holds makes the whole
 * syllable absent, never a partial string. The tables are function-local statics, built on first
 * use and constant afterwards.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_bopomofo_map.h"

namespace aurelo {

const std::set<std::string>& MandarinBopomofoMap::allowedPunctuation() {
  static const std::set<std::string> set = {";", ":", ",", ".", "!", "?", "/", "—",
                                            "…", "\"", "(", ")", "“", "”", " "};
  return set;
}

const std::vector<std::string>& MandarinBopomofoMap::initials() {
  static const std::vector<std::string> list = {"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};
  return list;
}

const std::map<std::string, std::string>& MandarinBopomofoMap::initialMap() {
  static const std::map<std::string, std::string> map = {
      {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"}, {"f", "ㄈ"},  {"d", "ㄉ"},  {"t", "ㄊ"},  {"n", "ㄋ"},
      {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"}, {"h", "ㄏ"},  {"j", "ㄐ"},  {"q", "ㄑ"},  {"x", "ㄒ"},
      {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
  };
  return map;
}

const std::map<std::string, std::string>& MandarinBopomofoMap::finalMap() {
  // Compound finals are single CJK characters that the vocabulary holds as one symbol.
  static const std::map<std::string, std::string> map = {
      {"a", "ㄚ"},    {"o", "ㄛ"},   {"e", "ㄜ"},    {"ie", "ㄝ"},   {"ai", "ㄞ"},  {"ei", "ㄟ"},   {"ao", "ㄠ"},
      {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"}, {"er", "ㄦ"},   {"i", "ㄧ"},
      {"u", "ㄨ"},    {"v", "ㄩ"},   {"ii", "ㄭ"},   {"iii", "十"},  {"ve", "月"},  {"ia", "压"},   {"ian", "言"},
      {"iang", "阳"}, {"iao", "要"}, {"in", "阴"},   {"ing", "应"},  {"iong", "用"}, {"iou", "又"}, {"ong", "中"},
      {"ua", "穵"},   {"uai", "外"}, {"uan", "万"},  {"uang", "王"}, {"uei", "为"}, {"uen", "文"},  {"ueng", "瓮"},
      {"uo", "我"},   {"van", "元"}, {"vn", "云"},
  };
  return map;
}

std::string MandarinBopomofoMap::normalizePinyinForLookup(std::string_view base) {
  // std::less<> lets find take the string_view as it is; the default comparator would need a
  // std::string built first.
  static const std::map<std::string, std::string, std::less<>> zeroInitial = {
      {"yi", "i"},     {"ya", "ia"},   {"ye", "ie"},     {"yao", "iao"},  {"you", "iou"}, {"yan", "ian"},
      {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},    {"wa", "ua"},
      {"wo", "uo"},    {"wai", "uai"}, {"wei", "uei"},   {"wan", "uan"},  {"wen", "uen"}, {"wang", "uang"},
      {"weng", "ueng"}, {"yu", "v"},    {"yue", "ve"},    {"yuan", "van"}, {"yun", "vn"},
  };
  const auto found = zeroInitial.find(base);
  // A spelling outside the table comes back unchanged, so ordinary syllables such as "hang" pass
  // through, while "yuan" becomes "van" and "wo" becomes "uo".
  return found == zeroInitial.end() ? std::string(base) : found->second;
}

void MandarinBopomofoMap::sibilantIFix(std::string_view initial, std::string& final) {
  if (final != "i") return;
  if (initial == "z" || initial == "c" || initial == "s") {
    final = "ii";
  } else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") {
    final = "iii";
  }
}

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view syllable, int tone, bool erhua) {
  if (syllable.empty()) return std::nullopt;
  const std::string rewritten = normalizePinyinForLookup(syllable);
  std::string initial;
  // The first prefix that fits wins, so "zhong" must meet "zh" before "z"; split as z + "hong" it
  // would find no final. Without a match the initial stays empty and the whole string is the
  // final, as with "er".
  for (const std::string& candidate : initials()) {
    if (rewritten.starts_with(candidate)) {
      initial = candidate;
      break;
    }
  }
  std::string final = rewritten.substr(initial.size());
  sibilantIFix(initial, final);
  // After j, q and x pinyin writes u for ü, which the final table spells v. "quan" becomes q +
  // "van" and gives ㄑ元; left as "uan" it would give ㄑ万.
  if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('u')) final[0] = 'v';

  std::string out;
  if (!initial.empty()) {
    // After an initial, pinyin shortens three finals, and the table holds only the long forms:
    // "gui" reads as g + "uei", "lun" as l + "uen", "liu" as l + "iou".
    if (final == "ui") {
      final = "uei";
    } else if (final == "un") {
      final = "uen";
    } else if (final == "iu") {
      final = "iou";
    }
    const auto symbol = initialMap().find(initial);
    if (symbol == initialMap().end()) return std::nullopt;
    out += symbol->second;
  }
  // An empty final is accepted, so the bare syllable "m" in tone 2 gives ㄇ2.
  if (!final.empty()) {
    const auto symbol = finalMap().find(final);
    if (symbol == finalMap().end()) return std::nullopt;
    out += symbol->second;
  }
  if (erhua) out += finalMap().at("er");
  // A tone outside 1 to 5 adds no digit and is no error: "zhong" with tone 0 gives ㄓ中. The digit
  // comes after the ㄦ, as in ㄏ穵ㄦ1.
  if (tone >= 1 && tone <= 5) out += std::to_string(tone);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace aurelo
