/*
 * Reads a text table of characters and their bopomofo readings and numbers the distinct readings
 * as labels. The constructor collects the lines first and assigns label numbers only at the end,
 * then gives each character the list of labels it may take. Lookups go from a character to its
 * candidate labels and from a label back to its reading, optionally with the tone as a digit.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_polyphone_catalog.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "foundation/text_file.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"

namespace aurelo {

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
  std::set<std::string> labelSet;  // UTF-8 byte order is scalar-value order
  std::unordered_map<std::string, std::vector<std::string>> readings;
  std::size_t start = 0;
  // Running up to and including the size handles a last line without a line break. A CRLF pair
  // produces an extra empty line, which is skipped.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    const std::string line = foundation::trimmingWhitespace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t separator = line.find_first_of(" \t");
    if (separator == std::string::npos) {
      throw LoadError("expected '<hanzi><sep><bopomofo>', got '" + line + "'");
    }
    const std::string hanzi = line.substr(0, separator);
    if (foundation::graphemeCount(hanzi) != 1) {
      throw LoadError("expected single hanzi in column 1, got '" + hanzi + "'");
    }
    const std::string reading = foundation::normalizeNFC(foundation::trimmingWhitespace(line.substr(separator + 1)));
    if (reading.empty()) throw LoadError("empty bopomofo for '" + hanzi + "'");
    const std::string character = foundation::normalizeNFC(hanzi);
    if (!charIndex_.contains(character)) {
      // The index is taken before the character is appended, so it equals the character's position
      // in the list.
      charIndex_[character] = chars_.size();
      chars_.push_back(character);
    }
    labelSet.insert(reading);
    readings[character].push_back(reading);
  }
  // Numbering has to wait for the whole text, since a later line may hold a reading that sorts
  // before earlier ones. Adding one reading can therefore shift the labels after it.
  labels_.assign(labelSet.begin(), labelSet.end());
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < labels_.size(); ++i) position[labels_[i]] = i;
  for (const auto& [character, list] : readings) {
    std::vector<std::size_t>& candidates = candidatesByChar_[character];
    for (const std::string& reading : list) {
      const std::size_t label = position.at(reading);
      // Candidates keep the order of the lines, and a repeated reading is listed once.
      if (std::find(candidates.begin(), candidates.end(), label) == candidates.end()) candidates.push_back(label);
    }
  }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& path) {
  // A model file, every byte of it needed: never a FIFO, which would hold the load for good.
  return MandarinPolyphoneCatalog(
      foundation::readRegularUTF8File(path, std::string::npos, foundation::NotUTF8Text::couldNotReadAsUTF8));
}

const std::vector<std::size_t>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
  const auto found = candidatesByChar_.find(foundation::normalizeNFC(character));
  return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(long label) const {
  // The sign is tested before the cast, which would turn a negative label into a huge index.
  if (label < 0 || static_cast<std::size_t>(label) >= labels_.size()) return std::nullopt;
  return labels_[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(long label) const {
  const auto text = bopomofo(label);
  if (!text) return std::nullopt;
  return toneDigitForm(*text);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
  // Without this an empty label would come out as a bare 1.
  if (label.empty()) return std::string(label);
  static const std::pair<std::string_view, char> marks[] = {
      {"\u02CA", '2'}, {"\u02C7", '3'}, {"\u02CB", '4'}, {"\u02D9", '5'}};
  for (const auto& [mark, digit] : marks) {
    if (label.ends_with(mark)) return std::string(label.substr(0, label.size() - mark.size())) + digit;
  }
  // A label without a final mark is first tone, so ㄓㄨㄥ becomes ㄓㄨㄥ1, while ㄏㄤˊ loses its mark and
  // becomes ㄏㄤ2.
  return std::string(label) + '1';
}

}  // namespace aurelo
