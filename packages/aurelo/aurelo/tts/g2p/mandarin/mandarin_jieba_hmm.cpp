/*
 * Decodes the probability tables from raw bytes, encodes them back, and splits a character run at
 * the best-scoring word boundaries. The byte constructor checks sizes before it fills start_,
 * trans_ and emit_, and encoded() writes those members out in the same layout. segment() scores
 * each state of each character from the tables, remembers the best predecessor, walks back from
 * the last character, and cuts wherever a state closes a word. Emission keys are NFC-normalized
 * both on storing and on lookup, so the two sides must change together.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_jieba_hmm.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/file_io.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"

namespace aurelo {
namespace {

using Row = MandarinJiebaHmmTables::Row;

// A 4-byte scalar value and four 4-byte floats: 4 + 4 * 4 = 20.
constexpr std::size_t kRecordBytes = 20;
// Score of a path that cannot exist. Adding a finite log probability leaves it infinite, so it
// loses to every finite score.
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Shifting makes the result independent of host byte order and alignment: bytes 00 4E 00 00 give
// 0x4E00. The unsigned char cast keeps bytes from 0x80 up from sign-extending. The caller must
// ensure that offset + 4 is within bytes.
std::uint32_t u32At(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  return value;
}

double floatAt(std::string_view bytes, std::size_t offset) {
  return static_cast<double>(std::bit_cast<float>(u32At(bytes, offset)));
}

void appendU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(value >> shift & 0xff);
}

// A finite value that came from a file was a float before it was widened, so narrowing restores
// its exact bits; other doubles are rounded.
void appendFloat(std::string& out, double value) { appendU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value))); }

// Encodes one scalar as UTF-8: 0x4E00 takes the three-byte branch and gives E4 B8 80. Surrogates
// and values above 0x10FFFF are not checked here; the constructor rejects them first.
std::string utf8Of(char32_t scalar) {
  std::string out;
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | scalar >> 6);
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | scalar >> 12);
    out += static_cast<char>(0x80 | (scalar >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | scalar >> 18);
    out += static_cast<char>(0x80 | (scalar >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (scalar >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
  return out;
}

// The allowed predecessors of each state, in the order they are tried.
constexpr std::array<std::array<int, 2>, 4> kPredecessors = {{
    {2, 3},  // begin: end, single
    {1, 0},  // middle: middle, begin
    {0, 1},  // end: begin, middle
    {3, 2},  // single: single, end
}};

}  // namespace

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(std::string name) {
  return LoadError(Kind::truncated, std::move(name));
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(std::string name, std::size_t expected,
                                                                               std::size_t actual) {
  LoadError error(Kind::wrongSize, std::move(name));
  error.expected_ = expected;
  error.actual_ = actual;
  return error;
}

std::string MandarinJiebaHmmTables::LoadError::description() const {
  if (kind_ == Kind::truncated) return "Jieba HMM table " + name_ + " is truncated";
  return "Jieba HMM table " + name_ + " has size " + std::to_string(actual_) + " bytes, expected " +
         std::to_string(expected_);
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emissions emit)
    : start_(start), trans_(trans) {
  emit_.reserve(emit.size());
  // Keys with the same composed form collapse into one entry.
  for (auto& [character, row] : emit) emit_[foundation::normalizeNFC(character)] = row;
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData) {
  // Each size check has to precede its reads, because floatAt does not check bounds.
  if (startData.size() != 16) throw LoadError::wrongSize("start", 16, startData.size());
  for (std::size_t s = 0; s < 4; ++s) start_[s] = floatAt(startData, 4 * s);
  if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, transData.size());
  for (std::size_t from = 0; from < 4; ++from) {
    // Row-major layout: trans[2][3] is read at byte 16 * 2 + 4 * 3 = 44.
    for (std::size_t to = 0; to < 4; ++to) trans_[from][to] = floatAt(transData, 16 * from + 4 * to);
  }
  // An empty table passes as zero records.
  if (emitData.size() % kRecordBytes != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
  emit_.reserve(emitData.size() / kRecordBytes);
  for (std::size_t offset = 0; offset < emitData.size(); offset += kRecordBytes) {
    const std::uint32_t scalar = u32At(emitData, offset);
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", scalar);
      throw LoadError::truncated(std::string("emit codepoint U+") + hex);
    }
    Row row;
    for (std::size_t s = 0; s < 4; ++s) row[s] = floatAt(emitData, offset + 4 + 4 * s);
    // Assignment lets a later record win, also when two different scalars share one composed form.
    emit_[foundation::normalizeNFC(utf8Of(scalar))] = row;
  }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
  // All three files are read before any is parsed, so a failed read is reported ahead of a wrong
  // size. The strings must outlive the constructor call, which sees them only as views.
  const std::string start = foundation::readRegularFile(directory / "jieba_hmm_start.bin");
  const std::string trans = foundation::readRegularFile(directory / "jieba_hmm_trans.bin");
  const std::string emit = foundation::readRegularFile(directory / "jieba_hmm_emit.bin");
  return MandarinJiebaHmmTables(start, trans, emit);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
  Encoded out;
  out.start.reserve(16);
  for (double value : start_) appendFloat(out.start, value);
  out.trans.reserve(64);
  for (const Row& row : trans_) {
    for (double value : row) appendFloat(out.trans, value);
  }
  // The row pointers refer into emit_, which stays unchanged while this const method runs.
  std::vector<std::pair<char32_t, const Row*>> records;
  records.reserve(emit_.size());
  for (const auto& [character, row] : emit_) {
    // A record holds one scalar, so a key is written under its first; an empty key gets no record.
    const std::vector<char32_t> scalars = foundation::unicodeScalars(character);
    if (!scalars.empty()) records.emplace_back(scalars.front(), &row);
  }
  // The hash map has no fixed order; sorting makes the bytes reproducible.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.emit.reserve(kRecordBytes * records.size());
  for (const auto& [scalar, row] : records) {
    appendU32(out.emit, scalar);
    for (double value : *row) appendFloat(out.emit, value);
  }
  return out;
}

Row MandarinJiebaHmmTables::emission(std::string_view character) const {
  const auto found = emit_.find(foundation::normalizeNFC(character));
  if (found != emit_.end()) return found->second;
  Row unknown;
  // The same value in all four states favours none of them, so start and transition scores decide.
  unknown.fill(unknownCharLogProb);
  return unknown;
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
  const std::vector<std::string> chars = ttstext::characters(text);
  const std::size_t n = chars.size();
  if (n == 0) return {};
  if (n == 1) return {chars.front()};

  // Doubles keep long sums finite: two unknown characters already total -6.28e38, beyond the range
  // of a 32-bit float.
  std::vector<Row> score(n);
  std::vector<std::array<int, 4>> back(n);
  for (std::size_t t = 0; t < n; ++t) {
    score[t].fill(kMinusInfinity);
    back[t].fill(0);
  }
  const Row& start = tables_.start();
  const auto& trans = tables_.trans();

  const Row first = tables_.emission(chars[0]);
  for (int s = 0; s < 4; ++s) {
    // The first character cannot continue or close a word, so middle and end start as impossible.
    const bool opens = s == static_cast<int>(JiebaHmmState::begin) || s == static_cast<int>(JiebaHmmState::single);
    score[0][s] = opens ? start[s] + first[s] : kMinusInfinity;
    back[0][s] = s;
  }
  for (std::size_t t = 1; t < n; ++t) {
    const Row emission = tables_.emission(chars[t]);
    for (int j = 0; j < 4; ++j) {
      double best = kMinusInfinity;
      // If both candidates are impossible, the comparison below never succeeds and this default
      // keeps the back pointer valid.
      int bestPredecessor = kPredecessors[j][0];
      for (int p : kPredecessors[j]) {
        const double candidate = emission[j] + (score[t - 1][p] + trans[p][j]);
        // Strict comparison gives a tie to the predecessor listed first in kPredecessors.
        if (candidate > best) {
          best = candidate;
          bestPredecessor = p;
        }
      }
      score[t][j] = best;
      back[t][j] = bestPredecessor;
    }
  }

  constexpr int kEnd = static_cast<int>(JiebaHmmState::end);
  constexpr int kSingle = static_cast<int>(JiebaHmmState::single);
  std::vector<int> states(n);
  // The text must finish on a closed word, so only end and single compete, and a tie goes to end.
  states[n - 1] = score[n - 1][kSingle] > score[n - 1][kEnd] ? kSingle : kEnd;
  // back[k] names the state at k - 1. Stopping at k = 1 leaves back[0] unread and keeps the
  // unsigned index from wrapping.
  for (std::size_t k = n - 1; k >= 1; --k) states[k - 1] = back[k][states[k]];

  std::vector<std::string> words;
  std::size_t wordStart = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Begin and middle leave the word open: states begin, end, single over 天气好 give 天气 and 好.
    if (states[k] != kEnd && states[k] != kSingle) continue;
    std::string word;
    for (std::size_t i = wordStart; i <= k; ++i) word += chars[i];
    words.push_back(std::move(word));
    wordStart = k + 1;
  }
  if (wordStart < n) {
    std::string word;
    for (std::size_t i = wordStart; i < n; ++i) word += chars[i];
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace aurelo
