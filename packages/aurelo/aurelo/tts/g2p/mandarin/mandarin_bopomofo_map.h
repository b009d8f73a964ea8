#pragma once
// MandarinBopomofoMap: a pinyin syllable as the Mandarin phoneme string of
// the Kokoro vocabulary (initial symbol, final symbol, optional ㄦ, tone
// digit), and the punctuation that the front end copies through.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace aurelo {

class MandarinBopomofoMap {
 public:
  MandarinBopomofoMap() = delete;

  static std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);
  // The zero-initial spellings (yi, wu, yu, ...) as their finals.
  static std::string normalizePinyinForLookup(std::string_view base);
  // Final "i" as "ii" after z, c, s and as "iii" after zh, ch, sh, r.
  static void sibilantIFix(std::string_view initial, std::string& final);

  // Characters (UTF-8), each one user-perceived character.
  static const std::set<std::string>& allowedPunctuation();
  // Tried in this order as prefixes: two-letter initials first.
  static const std::vector<std::string>& initials();
  static const std::map<std::string, std::string>& initialMap();
  static const std::map<std::string, std::string>& finalMap();
};

}  // namespace aurelo
