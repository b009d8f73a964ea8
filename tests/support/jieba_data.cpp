/*
 * Turns the probability tables, which are Python source, into packed binary by scanning the text
 * for quoted keys followed by a number. entries() yields the numbers with their enclosing state,
 * and the writer places each in a float table already filled with kMissing, so absent pairs keep
 * that score. State letters become indices through kStates, which fixes the column order in all
 * three output files.
 */
#include "support/jieba_data.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "support/temp_home.h"

namespace support {
namespace {

const std::string kFolder = "/usr/lib/python3/dist-packages/jieba/";
constexpr const char* kStates = "BMES";  // the engine's state order
constexpr float kMissing = -3.14e38f;

// The letter must be one of the four, since a failed search is not handled: B gives 0, M 1, E 2, S
// 3.
int stateIndex(char letter) { return static_cast<int>(std::strchr(kStates, letter) - kStates); }

std::string utf8(std::uint32_t scalar) {
  std::string out;
  if (scalar < 0x80) {
    out += char(scalar);
  } else if (scalar < 0x800) {
    out += char(0xC0 | scalar >> 6);
    out += char(0x80 | (scalar & 0x3F));
  } else {
    out += char(0xE0 | scalar >> 12);
    out += char(0x80 | (scalar >> 6 & 0x3F));
    out += char(0x80 | (scalar & 0x3F));
  }
  return out;
}

// Every "'K': number" of a Python dictionary literal, K one letter or a
// \uXXXX escape, with the state of the enclosing "'S': {" (-1 outside).
struct Entry {
  int section;
  std::string key;  // UTF-8
  double value;
};

std::vector<Entry> entries(const std::string& text) {
  std::vector<Entry> out;
  int section = -1;
  std::size_t i = 0;
  while ((i = text.find('\'', i)) != std::string::npos) {
    const std::size_t close = text.find('\'', i + 1);
    if (close == std::string::npos) break;
    std::string key = text.substr(i + 1, close - i - 1);
    std::size_t after = close + 1;
    // A quoted string with no ": " after it is not a key; the scan resumes behind its closing
    // quote.
    if (text.compare(after, 2, ": ") != 0) {
      i = close + 1;
      continue;
    }
    after += 2;
    if (text[after] == '{') {
      section = stateIndex(key[0]);
      i = after;
      continue;
    }
    if (key.starts_with("\\u")) key = utf8(std::uint32_t(std::stoul(key.substr(2), nullptr, 16)));
    std::size_t used = 0;
    // At most 40 characters are copied per number rather than the rest of the text; `used` then
    // moves the scan past the digits.
    const double value = std::stod(text.substr(after, 40), &used);
    out.push_back({section, key, value});
    i = after + used;
  }
  return out;
}

// Clamps before converting, because a double such as -1e100 does not fit in a float.
float narrowed(double value) { return value < kMissing ? kMissing : float(value); }

// Low byte first whatever the host's order: 1 becomes 01 00 00 00.
void appendU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += char(value >> shift & 0xff);
}

void appendFloat(std::string& out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  appendU32(out, bits);
}

// The scalar value of a one-character UTF-8 string (up to three bytes).
std::uint32_t scalarOf(const std::string& character) {
  const auto b = [&](std::size_t i) { return std::uint32_t(std::uint8_t(character[i])); };
  if (b(0) < 0x80) return b(0);
  if (b(0) < 0xE0) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
}

}  // namespace

bool jiebaDataPresent() { return std::filesystem::exists(kFolder + "finalseg/prob_emit.py"); }

void writeJiebaHmmTables(const std::filesystem::path& folder) {
  std::string start;
  std::array<float, 4> startValues;
  startValues.fill(kMissing);
  for (const Entry& entry : entries(readText(kFolder + "finalseg/prob_start.py"))) {
    startValues[std::size_t(stateIndex(entry.key[0]))] = narrowed(entry.value);
  }
  for (float value : startValues) appendFloat(start, value);

  std::array<float, 16> transValues;
  transValues.fill(kMissing);
  for (const Entry& entry : entries(readText(kFolder + "finalseg/prob_trans.py"))) {
    // The enclosing state picks the row and the key the column: 'E' inside 'B' lands at 4 * 0 + 2
    // = 2.
    transValues[std::size_t(4 * entry.section + stateIndex(entry.key[0]))] = narrowed(entry.value);
  }
  std::string trans;
  for (float value : transValues) appendFloat(trans, value);

  std::map<std::uint32_t, std::array<float, 4>> emit;
  for (const Entry& entry : entries(readText(kFolder + "finalseg/prob_emit.py"))) {
    auto [row, added] = emit.try_emplace(scalarOf(entry.key));
    // Filled only when the row is new; a later state's section must not wipe the scores set by
    // earlier ones.
    if (added) row->second.fill(kMissing);
    row->second[std::size_t(entry.section)] = narrowed(entry.value);
  }
  std::string emitBytes;
  // The map yields ascending scalars; each record is 20 bytes, the scalar and four floats.
  for (const auto& [scalar, row] : emit) {
    appendU32(emitBytes, scalar);
    for (float value : row) appendFloat(emitBytes, value);
  }
  writeText(folder / "jieba_hmm_start.bin", start);
  writeText(folder / "jieba_hmm_trans.bin", trans);
  writeText(folder / "jieba_hmm_emit.bin", emitBytes);
}

std::vector<std::string> jiebaDictionaryWords(std::size_t limit) {
  std::ifstream in(kFolder + "dict.txt");
  std::vector<std::string> words;
  std::string line;
  while (words.size() < limit && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    // Blank lines add nothing and do not count towards the limit.
    if (fields >> word) words.push_back(word);
  }
  return words;
}

}  // namespace support
