/*
 * Joins the tokens of two overlapping chunks into one list and tidies the seam afterwards.
 * mergeChunks picks out the tokens near the seam, pairs those that agree in id and time, and hands
 * the pairs to mergeUsingMatches, which follows the left list up to the pairs and the right list
 * after them; without a usable pairing it cuts both lists at one moment in time. The id tables it
 * takes are built beforehand by spliceSafeTokenIds and caseVariantCanonicalIds, and either pointer
 * may be null. collapseSeamWordDuplicates is a separate pass over a joined list. No state is kept
 * between calls.
 */
#include "aurelo/asr/parakeet/chunk_merging.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cmath>
#include <map>

#include "aurelo/asr/parakeet/sequence_matcher.h"

namespace aurelo {
namespace {

constexpr double kFrameSeconds = 0.08;

double startOf(const TokenEntry& t) { return t.timestamp * kFrameSeconds; }
// Counts one frame whatever the entry's duration says: a token at frame 100 spans 8.00 to 8.08 s.
double endOf(const TokenEntry& t) { return startOf(t) + kFrameSeconds; }

bool inSet(const TokenIdSet* set, int id) { return set && set->count(id); }

// The first form is U+2581, the word marker of SentencePiece vocabularies, three bytes long in
// UTF-8.
bool startsWord(const std::string& piece) { return piece.starts_with("\xE2\x96\x81") || piece.starts_with(" "); }

// An id missing from the vocabulary reads as an empty piece, so it adds no text and stays in the
// word before it.
std::string pieceOf(const Vocabulary& vocabulary, int id) {
  auto it = vocabulary.find(id);
  return it == vocabulary.end() ? std::string() : it->second;
}

// Locale-independent: the process locale (Turkish dotless i, say) must not
// change which pieces are case variants.
std::string lowercased(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool isPunctuation(UChar32 c) { return U_GET_GC_MASK(c) & U_GC_P_MASK; }
bool isSymbol(UChar32 c) { return U_GET_GC_MASK(c) & U_GC_S_MASK; }
// Whitespace without line breaks: space separators and tab.
bool isBlank(UChar32 c) { return c == '\t' || (U_GET_GC_MASK(c) & U_GC_ZS_MASK); }

// U8_NEXT moves past at least one byte even on ill-formed input, where it sets a negative value;
// that becomes U+FFFD, so the loop ends and the result holds valid code points.
std::vector<UChar32> codePoints(const std::string& text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// The range is half-open. append(UChar32) writes a surrogate pair where one is needed, so
// characters beyond the BMP survive the round trip.
std::string fromCodePoints(const std::vector<UChar32>& points, size_t begin, size_t end) {
  icu::UnicodeString text;
  for (size_t i = begin; i < end; ++i) text.append(points[i]);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The text trimmed of punctuation and blanks at both ends.
std::string coreOf(const std::string& text) {
  // Trimming goes by code point, so multi-byte quotes and dashes are removed whole. Symbols are
  // not trimmed, and a text of punctuation alone gives an empty core.
  const auto points = codePoints(text);
  size_t begin = 0, end = points.size();
  auto trimmable = [](UChar32 c) { return isPunctuation(c) || isBlank(c); };
  while (begin < end && trimmable(points[begin])) ++begin;
  while (end > begin && trimmable(points[end - 1])) --end;
  return fromCodePoints(points, begin, end);
}

// The largest position <= `end` holding a splice-safe token.
std::optional<size_t> wordInitialIndex(const TokenList& tokens, size_t end, const TokenIdSet& safeIds) {
  if (safeIds.empty()) return std::nullopt;
  // `end` itself is examined first, so it must be a valid index. Testing before decrementing lets
  // the unsigned counter stop after position 0 without wrapping.
  for (size_t i = end + 1; i-- > 0;)
    if (safeIds.count(tokens[i].token)) return i;
  return std::nullopt;
}

// Removes the last word (from its last splice-safe token on); false, changing
// nothing, when there is no such token.
bool popSeamWord(TokenList& tokens, const TokenIdSet& safeIds) {
  for (size_t i = tokens.size(); i-- > 0;) {
    if (safeIds.count(tokens[i].token)) {
      tokens.erase(tokens.begin() + static_cast<long>(i), tokens.end());
      return true;
    }
  }
  return false;
}

using Pair = std::pair<size_t, size_t>;

// `matches` must be non-empty and ascending on both sides; its pairs index the overlap lists, not
// the full ones. Right tokens before the first match are dropped, since the left list already
// covers that stretch.
TokenList mergeUsingMatches(const std::vector<Pair>& matches, const std::vector<ChunkMerger::IndexedToken>& overlapLeft,
                            const std::vector<ChunkMerger::IndexedToken>& overlapRight, const TokenList& left,
                            const TokenList& right, const TokenIdSet* safeIds) {
  std::vector<Pair> positions;
  // Translates overlap indices into positions in the full lists, which the slicing below works on.
  for (const auto& [l, r] : matches) positions.emplace_back(overlapLeft[l].index, overlapRight[r].index);
  TokenList out(left.begin(), left.begin() + static_cast<long>(positions.front().first));
  for (size_t k = 0; k < positions.size(); ++k) {
    // A matched token is taken from the left list, so its id, letter case and time win over the
    // right list's.
    out.push_back(left[positions[k].first]);
    if (k + 1 == positions.size()) break;
    auto between = [](const TokenList& list, size_t a, size_t b) {
      return b > a + 1 ? TokenList(list.begin() + static_cast<long>(a + 1), list.begin() + static_cast<long>(b))
                       : TokenList();
    };
    const TokenList gapL = between(left, positions[k].first, positions[k + 1].first);
    const TokenList gapR = between(right, positions[k].second, positions[k + 1].second);
    // The side that heard more tokens between two matches wins, and a tie goes to the left: gaps
    // of 2 and 3 take the right one, 2 and 2 the left.
    const TokenList& gap = gapR.size() > gapL.size() ? gapR : gapL;
    out.insert(out.end(), gap.begin(), gap.end());
  }
  const size_t lastLeft = positions.back().first;
  const size_t lastRight = positions.back().second;
  const size_t r = lastRight + 1;
  if (r >= right.size()) return out;
  auto appendRightFrom = [&](size_t from) { out.insert(out.end(), right.begin() + static_cast<long>(from), right.end()); };
  // Without a table any cut is accepted; with one, the right list may be appended directly only if
  // its next token does not continue a word.
  if (!safeIds || safeIds->count(right[r].token)) {
    appendRightFrom(r);
    return out;
  }
  // The seam falls inside a word: take one side's whole version of it.
  if (auto w = wordInitialIndex(right, lastRight, *safeIds); w && popSeamWord(out, *safeIds)) {
    // The right list's word start is looked up before popSeamWord runs, because that call edits
    // `out`; were it to run first and the lookup fail, the word would be lost.
    appendRightFrom(*w);
    return out;
  }
  // No common word start was found, so the left list finishes its own word, and the right list
  // then resumes at its next splice-safe token, or right after the match if it has none.
  for (size_t i = lastLeft + 1; i < left.size() && !safeIds->count(left[i].token); ++i) out.push_back(left[i]);
  size_t q = r;
  while (q < right.size() && !safeIds->count(right[q].token)) ++q;
  appendRightFrom(q < right.size() ? q : r);
  return out;
}

}  // namespace

// `left` must be the earlier chunk, and both lists should be in time order, since the ends are
// read from left.back() and right.front().
TokenList ChunkMerger::mergeChunks(const TokenList& left, const TokenList& right, const TokenIdSet* spliceSafeTokenIds,
                                   const CaseVariantMap* caseVariantIds) const {
  if (left.empty()) return right;
  if (right.empty()) return left;
  const double leftEnd = endOf(left.back());
  const double rightStart = startOf(right.front());
  if (leftEnd <= rightStart) {
    TokenList out = left;
    out.insert(out.end(), right.begin(), right.end());
    return out;
  }

  // The window reaches overlapSeconds beyond the shared span on both sides, so that shifted times
  // still meet. `index` remembers the place in the full list.
  std::vector<IndexedToken> overlapLeft, overlapRight;
  for (size_t i = 0; i < left.size(); ++i)
    if (endOf(left[i]) > rightStart - overlapSeconds) overlapLeft.push_back({i, left[i], startOf(left[i]), endOf(left[i])});
  for (size_t i = 0; i < right.size(); ++i)
    if (startOf(right[i]) < leftEnd + overlapSeconds)
      overlapRight.push_back({i, right[i], startOf(right[i]), endOf(right[i])});

  // With the default 2 s this is 1 s, and the comparison is strict: starts 12 frames apart (0.96
  // s) can match, 13 frames (1.04 s) cannot. This keeps a word that is really spoken twice from
  // pairing with the wrong occurrence.
  const double tolerance = overlapSeconds * 0.5;
  const bool useCaseVariants = caseVariantIds && !caseVariantIds->empty();
  // Two different ids are equal only if both are in the map with the same canonical id; an id
  // without variants is absent from it.
  auto sameToken = [&](int a, int b) {
    if (a == b) return true;
    if (!useCaseVariants) return false;
    auto ia = caseVariantIds->find(a), ib = caseVariantIds->find(b);
    return ia != caseVariantIds->end() && ib != caseVariantIds->end() && ia->second == ib->second;
  };
  auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
    return sameToken(a.token.token, b.token.token) && std::fabs(a.start - b.start) < tolerance;
  };

  if (overlapLeft.size() >= 2 && overlapRight.size() >= 2) {
    // Tries each pair of starting points and keeps the longest unbroken run; the strict comparison
    // leaves the earliest of equally long runs.
    std::vector<Pair> best;
    for (size_t i = 0; i < overlapLeft.size(); ++i) {
      for (size_t j = 0; j < overlapRight.size(); ++j) {
        std::vector<Pair> run;
        for (size_t k = 0; i + k < overlapLeft.size() && j + k < overlapRight.size() &&
                           matches(overlapLeft[i + k], overlapRight[j + k]);
             ++k)
          run.emplace_back(i + k, j + k);
        if (run.size() > best.size()) best = std::move(run);
      }
    }
    // The run must cover half of the left overlap, rounded down: 5 tokens need 2, while 2 or 3
    // tokens need just 1. A shorter run is too weak an anchor, and the subsequence search, which
    // tolerates gaps, gets its turn.
    const size_t required = overlapLeft.size() < 4 ? 1 : overlapLeft.size() / 2;
    if (!best.empty() && best.size() >= required)
      return mergeUsingMatches(best, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);
    const auto lcs = SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches);
    if (!lcs.empty()) {
      std::vector<Pair> pairs;
      // One pair per entry is enough because the matcher reports a subsequence as entries of
      // length 1.
      for (const auto& m : lcs) pairs.emplace_back(m.leftStartIndex, m.rightStartIndex);
      return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);
    }
  }

  // Cut merge at the midpoint of the overlap.
  const double cut = (leftEnd + rightStart) / 2;
  auto firstAtOrAfterCut = [cut](const TokenList& list) {
    size_t i = 0;
    while (i < list.size() && startOf(list[i]) < cut) ++i;
    return i;
  };
  // Left keeps what starts before the cut, right what starts at or after it, so a word heard by
  // both is normally kept once.
  size_t li = firstAtOrAfterCut(left);
  size_t ri = firstAtOrAfterCut(right);
  // Moves both cuts forward to word boundaries: the left list finishes the word it is in, and the
  // right list skips the rest of a word it would enter midway. If the right list has no later
  // boundary, its cut stays, so its tail is not thrown away.
  if (spliceSafeTokenIds) {
    if (li > 0 && li < left.size())
      while (li < left.size() && !inSet(spliceSafeTokenIds, left[li].token)) ++li;
    if (ri < right.size()) {
      size_t q = ri;
      while (q < right.size() && !inSet(spliceSafeTokenIds, right[q].token)) ++q;
      if (q < right.size()) ri = q;
    }
  }
  TokenList out(left.begin(), left.begin() + static_cast<long>(li));
  out.insert(out.end(), right.begin() + static_cast<long>(ri), right.end());
  return out;
}

TokenList ChunkMerger::collapseSeamWordDuplicates(const TokenList& tokens, const Vocabulary& vocabulary) const {
  if (vocabulary.empty() || tokens.size() <= 1) return tokens;
  // The overlap in frames, 25 for the default 2 s.
  const long maxGap = std::lround(overlapSeconds / kFrameSeconds);

  struct Word {
    std::vector<TokenEntry> tokens;
    std::string text;
    std::string core;
    int startTimestamp = 0;
    bool endsSentence = false;
    bool kept = true;
  };
  std::vector<Word> words;
  for (const auto& entry : tokens) {
    const std::string piece = pieceOf(vocabulary, entry.token);
    // The first token opens a word even without a marker, so words.back() below is valid. Pieces
    // without a marker, punctuation included, join the word before them.
    if (words.empty() || startsWord(piece)) words.push_back({{}, "", "", entry.timestamp, false, true});
    Word& word = words.back();
    word.tokens.push_back(entry);
    if (piece.starts_with("\xE2\x96\x81")) word.text += piece.substr(3);
    else if (piece.starts_with(" ")) word.text += piece.substr(1);
    else word.text += piece;
  }
  for (auto& word : words) {
    word.core = coreOf(word.text);
    const char last = word.text.empty() ? '\0' : word.text.back();
    word.endsSentence = last == '.' || last == '?' || last == '!' || last == ':';
  }

  // Points into `words`, which no longer grows from here on. It is the last word kept, so in a
  // chain such as "The THE the" each form is compared with the survivor.
  Word* reference = nullptr;
  for (auto& current : words) {
    if (reference && !reference->core.empty() && !current.core.empty() && reference->core != current.core &&
        lowercased(reference->core) == lowercased(current.core) && u_isalpha(codePoints(current.core).front()) &&
        !reference->endsSentence && current.startTimestamp - reference->startTimestamp <= maxGap) {
      if (current.core != lowercased(current.core)) {
        current.kept = false;
      } else if (reference->core != lowercased(reference->core)) {
        reference->kept = false;
        reference = &current;
      } else {
        current.kept = false;
      }
      continue;
    }
    // A word with an empty core also becomes the reference, so a free-standing punctuation mark
    // between two words prevents their collapse.
    reference = &current;
  }
  TokenList out;
  for (const auto& word : words)
    if (word.kept) out.insert(out.end(), word.tokens.begin(), word.tokens.end());
  return out;
}

// An empty piece passes, which is why spliceSafeTokenIds tests for emptiness itself.
bool ChunkMerger::isSpliceSafePiece(const std::string& piece) {
  for (UChar32 c : codePoints(piece))
    if (!isPunctuation(c) && !isSymbol(c)) return false;
  return true;
}

std::optional<TokenIdSet> ChunkMerger::spliceSafeTokenIds(const Vocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  TokenIdSet safe;
  for (const auto& [id, piece] : vocabulary)
    if (!piece.empty() && (startsWord(piece) || isSpliceSafePiece(piece))) safe.insert(id);
  return safe;
}

std::optional<CaseVariantMap> ChunkMerger::caseVariantCanonicalIds(const Vocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  std::map<std::string, std::vector<int>> groups;
  for (const auto& [id, piece] : vocabulary) groups[lowercased(piece)].push_back(id);
  CaseVariantMap map;
  for (auto& [lower, ids] : groups) {
    if (ids.size() < 2) continue;
    // The vocabulary is unordered, so sorting makes the choice of canonical id independent of its
    // iteration order.
    std::sort(ids.begin(), ids.end());
    int canonical = ids.front();
    for (int id : ids)
      if (vocabulary.at(id) == lower) {
        canonical = id;
        break;
      }
    for (int id : ids) map[id] = canonical;
  }
  if (map.empty()) return std::nullopt;
  return map;
}

}  // namespace aurelo
