#include "aurelo/asr/vocabulary/ctc_dp_algorithm.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "aurelo/asr/vocabulary/context_biasing_constants.h"

namespace aurelo {

namespace {

constexpr float F = CtcDPAlgorithm::unreachable;

// The keyword expanded with blanks: blank, t1, blank, t2, ..., blank, tN,
// blank. Each position knows what it emits and whether the position two back
// may be skipped into it (the blank between two different tokens).
struct Expanded {
  enum Kind : unsigned char { token, blank, wildcard };
  std::vector<Kind> kind;
  std::vector<int> id;  // the class a token position emits
  std::vector<unsigned char> skip;

  explicit Expanded(const std::vector<int>& tokens) {
    const auto add = [this](Kind k, int i) {
      kind.push_back(k);
      id.push_back(i);
    };
    add(blank, 0);
    for (int t : tokens) {
      add(t == ContextBiasingConstants::wildcardTokenId ? wildcard : token, t);
      add(blank, 0);
    }
    skip.assign(kind.size(), 0);
    for (size_t p = 2; p < kind.size(); ++p) {
      if (kind[p] == wildcard) skip[p] = kind[p - 2] != wildcard;
      // A repeated token needs the blank between its two copies.
      if (kind[p] == token) skip[p] = !(kind[p - 2] == token && id[p - 2] == id[p]);
    }
  }
  size_t size() const { return kind.size(); }

  // What position `p` emits in one frame.
  float emission(const std::vector<float>& frame, size_t p, int blankId) const {
    const int width = static_cast<int>(frame.size());
    switch (kind[p]) {
      case wildcard: return 0;
      case blank: return blankId >= 0 && blankId < width ? frame[size_t(blankId)] : 0;
      case token: return id[p] >= 0 && id[p] < width ? frame[size_t(id[p])] : -F;
    }
    return -F;
  }
};

// Where a search reads what each expanded position emits in a frame.
//
// Frames as rows: each lookup checks that frame's own width.
class RowEmissions {
 public:
  RowEmissions(const std::vector<float>* frames, const Expanded& x, int blankId)
      : frames_(frames), x_(x), blankId_(blankId) {}
  void fill(size_t t, std::vector<float>& emit) const {
    const std::vector<float>& frame = frames_[t];
    const float blank = x_.emission(frame, 0, blankId_);
    for (size_t p = 1; p < x_.size(); p += 2) {
      emit[p] = x_.emission(frame, p, blankId_);
      emit[p + 1] = blank;
    }
  }

 private:
  const std::vector<float>* frames_;
  const Expanded& x_;
  int blankId_;
};

// A matrix by class: a position reads one contiguous column (or a constant
// for a wildcard, an id past the width and a blank outside it).
class ColumnEmissions {
 public:
  ColumnEmissions(const CtcDPAlgorithm::ClassColumns& columns, size_t firstFrame, const Expanded& x, int blankId)
      : column_(x.size(), nullptr), constant_(x.size(), 0.0f) {
    const auto at = [&](int c) { return c >= 0 && c < columns.width() ? columns.column(c) + firstFrame : nullptr; };
    for (size_t p = 1; p < x.size(); ++p) {
      switch (x.kind[p]) {
        case Expanded::wildcard: break;
        case Expanded::blank: column_[p] = at(blankId); break;
        case Expanded::token:
          column_[p] = at(x.id[p]);
          if (column_[p] == nullptr) constant_[p] = -F;
          break;
      }
    }
  }
  void fill(size_t t, std::vector<float>& emit) const {
    for (size_t p = 1; p < column_.size(); ++p) emit[p] = column_[p] ? column_[p][t] : constant_[p];
  }

 private:
  std::vector<const float*> column_;
  std::vector<float> constant_;
};

// The alignment over T frames, one row at a time: after each row r (0 to
// T), `visit(r, E, S, M)` sees the row's scores, start frames and last-match
// rows of every expanded position, and answers whether to go on. Two rows
// are kept.
template <typename Emissions, typename Visit>
void align(size_t T, const Expanded& x, const Emissions& emissions, Visit&& visit) {
  const size_t P = x.size();
  std::vector<float> E(P, -F), nextE(P), emit(P);
  std::vector<int> S(P, 0), nextS(P), M(P, 0), nextM(P);
  E[0] = 0;
  if (!visit(size_t(0), E, S, M)) return;
  for (size_t r = 1; r <= T; ++r) {
    emissions.fill(r - 1, emit);
    // A keyword may begin at any frame: leading blanks cost nothing.
    nextE[0] = 0;
    nextS[0] = static_cast<int>(r);
    nextM[0] = 0;
    for (size_t p = 1; p < P; ++p) {
      const float stay = E[p];
      const float advance = E[p - 1];
      const float skip = x.skip[p] ? E[p - 2] : -F;
      // Stay wins every tie, and advance wins a tie with skip.
      size_t from;
      if (stay < advance) from = advance < skip ? p - 2 : p - 1;
      else from = stay < skip ? p - 2 : p;
      const float chosen = E[from];
      if (chosen <= -F / 2) {
        nextE[p] = -F;
        nextS[p] = 0;
        nextM[p] = 0;
        continue;
      }
      nextE[p] = emit[p] + chosen;
      nextS[p] = S[from];  // out of position 0: the frame before this one
      nextM[p] = x.kind[p] == Expanded::blank ? M[from] : static_cast<int>(r);
    }
    std::swap(E, nextE);
    std::swap(S, nextS);
    std::swap(M, nextM);
    if (!visit(r, E, S, M)) return;
  }
}

// Row r's best alignment of the first i tokens: the token's position or the
// blank after it, the token on a tie.
size_t taken(const std::vector<float>& E, size_t i) { return E[2 * i - 1] >= E[2 * i] ? 2 * i - 1 : 2 * i; }

// dp[r][N] of every row, without tracking where alignments start and end:
// the best of stay, advance and skip is the same whichever wins a tie, and
// most keywords never score high enough to need more.
template <typename Emissions>
std::vector<float> fullKeywordScores(size_t T, const Expanded& x, const Emissions& emissions) {
  constexpr float none = -std::numeric_limits<float>::infinity();
  const size_t P = x.size();
  const size_t N = (P - 1) / 2;
  // Two positions of padding in front, so every position reads p - 1 and
  // p - 2 alike; a skip that is not allowed adds minus infinity.
  std::vector<float> rowA(P + 2, none), rowB(P + 2, none), emit(P), skipAdd(P, none);
  for (size_t p = 2; p < P; ++p)
    if (x.skip[p]) skipAdd[p] = 0;
  float* E = rowA.data() + 2;
  float* next = rowB.data() + 2;
  for (size_t p = 1; p < P; ++p) E[p] = -F;
  E[0] = 0;
  next[0] = 0;
  std::vector<float> scores(T + 1);
  scores[0] = std::max(E[2 * N - 1], E[2 * N]);
  for (size_t r = 1; r <= T; ++r) {
    emissions.fill(r - 1, emit);
    for (size_t p = 1; p < P; ++p) {
      const float chosen = std::max(std::max(E[p], E[p - 1]), E[p - 2] + skipAdd[p]);
      next[p] = chosen <= -F / 2 ? -F : emit[p] + chosen;
    }
    std::swap(E, next);
    scores[r] = std::max(E[2 * N - 1], E[2 * N]);
  }
  return scores;
}

// Keywords searched together: their rows side by side make one long row.
constexpr size_t kKeywordsTogether = 64;

// Four positions of a row, as the portable instruction set holds them.
typedef float Lanes __attribute__((vector_size(16)));
constexpr size_t kLanes = 4;

Lanes lanesAt(const float* values) {
  Lanes lanes;
  std::memcpy(&lanes, values, sizeof lanes);
  return lanes;
}
// std::max lane by lane: the first unless it is less.
Lanes larger(Lanes a, Lanes b) { return a < b ? b : a; }

// Several keywords side by side in one row: where each keyword starts, and
// for every position the skip it may take and where it reads its emission
// (a class column, or a constant through a mask that keeps the index at 0).
// The row is padded to whole groups of lanes; the positions past the last
// keyword only feed each other.
struct SideBySide {
  std::vector<size_t> starts;
  std::vector<const float*> column;
  std::vector<size_t> mask;
  std::vector<float> constant, skipAdd;

  SideBySide(const std::vector<Expanded>& keywords, const CtcDPAlgorithm::ClassColumns& columns, int blankId) {
    size_t P = 0;
    for (const Expanded& x : keywords) {
      starts.push_back(P);
      P += x.size();
    }
    P = (P + kLanes - 1) / kLanes * kLanes;
    mask.assign(P, 0);
    constant.assign(P, 0.0f);
    skipAdd.assign(P, -std::numeric_limits<float>::infinity());
    for (size_t q = 0; q < P; ++q) column.push_back(&constant[q]);
    for (size_t k = 0; k < keywords.size(); ++k) {
      const Expanded& x = keywords[k];
      for (size_t p = 0; p < x.size(); ++p) {
        const size_t q = starts[k] + p;
        const int c = x.kind[p] == Expanded::token ? x.id[p] : x.kind[p] == Expanded::blank ? blankId : -1;
        const bool inside = x.kind[p] != Expanded::wildcard && c >= 0 && c < columns.width();
        if (p >= 2 && x.skip[p]) skipAdd[q] = 0;
        if (x.kind[p] == Expanded::token && !inside) constant[q] = -F;
        if (!inside) continue;
        column[q] = columns.column(c);
        mask[q] = ~size_t(0);
      }
    }
  }
  size_t size() const { return mask.size(); }
};

// fullKeywordScores of several keywords at once, the same values. One
// keyword's rows each wait on the one before, so a search of one keyword is
// a chain of dependent steps; side by side in one row, the positions of all
// of them are independent and a row is computed in one sweep of lanes. A
// keyword's first position is reset to 0 in every row, so nothing flows
// from one keyword into the next, and no skip reaches back past a start.
std::vector<std::vector<float>> keywordScoresTogether(size_t T, const std::vector<Expanded>& keywords,
                                                      const CtcDPAlgorithm::ClassColumns& columns, int blankId) {
  constexpr float none = -std::numeric_limits<float>::infinity();
  const SideBySide row(keywords, columns, blankId);
  const size_t P = row.size();
  // Two positions of padding in front, so every position reads q - 1 and
  // q - 2 alike.
  std::vector<float> rowA(P + 2, none), rowB(P + 2, none), emit(P);
  float* E = rowA.data() + 2;
  float* next = rowB.data() + 2;
  for (size_t q = 0; q < P; ++q) E[q] = -F;
  for (size_t start : row.starts) E[start] = 0;
  std::vector<std::vector<float>> scores(keywords.size(), std::vector<float>(T + 1));
  const auto record = [&](size_t r) {
    for (size_t k = 0; k < keywords.size(); ++k) {
      const size_t last = row.starts[k] + keywords[k].size() - 1;
      scores[k][r] = std::max(E[last - 1], E[last]);
    }
  };
  record(0);
  const Lanes reachable = {-F / 2, -F / 2, -F / 2, -F / 2};
  const Lanes unreachable = {-F, -F, -F, -F};
  for (size_t r = 1; r <= T; ++r) {
    const size_t t = r - 1;
    for (size_t q = 0; q < P; ++q) emit[q] = row.column[q][t & row.mask[q]];
    for (size_t q = 0; q < P; q += kLanes) {
      const Lanes chosen = larger(larger(lanesAt(E + q), lanesAt(E + q - 1)),
                                  lanesAt(E + q - 2) + lanesAt(row.skipAdd.data() + q));
      const Lanes value = chosen <= reachable ? unreachable : lanesAt(emit.data() + q) + chosen;
      std::memcpy(next + q, &value, sizeof value);
    }
    for (size_t start : row.starts) next[start] = 0;  // a keyword may begin at any frame
    std::swap(E, next);
    record(r);
  }
  return scores;
}

// Start frame and end frame of the full keyword's best alignment ending at
// each of `rows` (ascending).
template <typename Emissions>
std::vector<std::pair<int, int>> keywordBounds(size_t T, const Expanded& x, const Emissions& emissions,
                                               const std::vector<size_t>& rows) {
  const size_t N = (x.size() - 1) / 2;
  std::vector<std::pair<int, int>> bounds;
  size_t next = 0;
  align(T, x, emissions, [&](size_t r, const auto& E, const auto& S, const auto& M) {
    while (next < rows.size() && rows[next] == r) {
      const size_t p = taken(E, N);
      bounds.emplace_back(S[p], M[p]);
      ++next;
    }
    return next < rows.size();
  });
  return bounds;
}

// Every occurrence: the peaks of the normalised score at or above
// `minScore`, else the best row when it reaches it; overlapping ones merged.
// `dp` is fullKeywordScores of the keyword.
template <typename Emissions>
std::vector<CtcDPAlgorithm::Span> spotMultiple(size_t T, const std::vector<int>& keywordTokens, float minScore,
                                               bool mergeOverlap, const Expanded& expanded,
                                               const Emissions& emissions, const std::vector<float>& dp) {
  using Span = CtcDPAlgorithm::Span;
  const size_t N = keywordTokens.size();
  const float normaliser = static_cast<float>(std::max(CtcDPAlgorithm::nonWildcardCount(keywordTokens), 1));
  std::vector<float> normalised(dp.size());
  for (size_t r = 0; r < dp.size(); ++r) normalised[r] = dp[r] / normaliser;
  const auto score = [&](size_t r) { return normalised[r]; };
  std::vector<size_t> rows;
  for (size_t r = N; r <= T; ++r) {
    const float current = score(r);
    const float previous = r == N ? -F : score(r - 1);
    const float next = r == T ? -F : score(r + 1);
    // Of a run of equal scores only the last row is a peak.
    if (previous <= current && next < current && current >= minScore) rows.push_back(r);
  }
  if (rows.empty()) {
    size_t best = N;
    for (size_t r = N + 1; r <= T; ++r) {
      if (score(r) > score(best)) best = r;
    }
    if (score(best) >= minScore) rows.push_back(best);
  }
  if (rows.empty()) return {};
  const std::vector<std::pair<int, int>> bounds = keywordBounds(T, expanded, emissions, rows);
  std::vector<Span> spans;
  for (size_t k = 0; k < rows.size(); ++k) spans.push_back(Span{score(rows[k]), bounds[k].first, bounds[k].second});
  if (!mergeOverlap) return spans;

  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.startFrame < b.startFrame; });
  std::vector<Span> merged;
  for (const Span& span : spans) {
    if (!merged.empty() && span.startFrame <= merged.back().endFrame) {
      Span& last = merged.back();
      const int start = span.score > last.score ? span.startFrame : last.startFrame;
      last = Span{std::max(last.score, span.score), start, std::max(last.endFrame, span.endFrame)};
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

}  // namespace

CtcDPAlgorithm::ClassColumns::ClassColumns(const Frames& logProbs) : frames_(logProbs.size()) {
  if (logProbs.empty()) return;
  const size_t width = logProbs.front().size();
  for (const std::vector<float>& frame : logProbs)
    if (frame.size() != width) return;  // frames of several widths stay rows
  width_ = static_cast<int>(width);
  values_.resize(width * frames_);
  // In blocks of frames, so the writes into the columns stay in cache.
  constexpr size_t kBlock = 16;
  for (size_t first = 0; first < frames_; first += kBlock) {
    const size_t last = std::min(frames_, first + kBlock);
    for (size_t c = 0; c < width; ++c)
      for (size_t t = first; t < last; ++t) values_[c * frames_ + t] = logProbs[t][c];
  }
}

int CtcDPAlgorithm::nonWildcardCount(const std::vector<int>& keywordTokens) {
  return static_cast<int>(std::count_if(keywordTokens.begin(), keywordTokens.end(),
                                        [](int t) { return t != ContextBiasingConstants::wildcardTokenId; }));
}

CtcDPAlgorithm::DPTables CtcDPAlgorithm::fillDPTable(const Frames& logProbs, const std::vector<int>& keywordTokens,
                                                     int blankId) {
  const size_t T = logProbs.size();
  const size_t N = keywordTokens.size();
  DPTables tables{std::vector<std::vector<float>>(T + 1, std::vector<float>(N + 1, -F)),
                  std::vector<std::vector<int>>(T + 1, std::vector<int>(N + 1, 0)),
                  std::vector<std::vector<int>>(T + 1, std::vector<int>(N + 1, 0))};
  for (auto& row : tables.dp) row[0] = 0;
  if (N == 0) return tables;
  const Expanded expanded(keywordTokens);
  align(T, expanded, RowEmissions(logProbs.data(), expanded, blankId), [&](size_t r, const auto& E, const auto& S, const auto& M) {
    for (size_t i = 1; i <= N; ++i) {
      const size_t p = taken(E, i);
      tables.dp[r][i] = E[p];
      tables.backtrack[r][i] = S[p];
      tables.lastMatch[r][i] = M[p];
    }
    return true;
  });
  return tables;
}

std::vector<CtcDPAlgorithm::Span> CtcDPAlgorithm::ctcWordSpotMultiple(const Frames& logProbs,
                                                                      const std::vector<int>& keywordTokens,
                                                                      float minScore, bool mergeOverlap, int blankId) {
  const size_t T = logProbs.size();
  if (T == 0 || keywordTokens.empty() || T < keywordTokens.size()) return {};
  const Expanded expanded(keywordTokens);
  const RowEmissions emissions(logProbs.data(), expanded, blankId);
  return spotMultiple(T, keywordTokens, minScore, mergeOverlap, expanded, emissions,
                      fullKeywordScores(T, expanded, emissions));
}

std::vector<CtcDPAlgorithm::Span> CtcDPAlgorithm::ctcWordSpotMultiple(const ClassColumns& logProbs,
                                                                      const std::vector<int>& keywordTokens,
                                                                      float minScore, bool mergeOverlap, int blankId) {
  const size_t T = logProbs.frames();
  if (T == 0 || keywordTokens.empty() || T < keywordTokens.size()) return {};
  const Expanded expanded(keywordTokens);
  const ColumnEmissions emissions(logProbs, 0, expanded, blankId);
  return spotMultiple(T, keywordTokens, minScore, mergeOverlap, expanded, emissions,
                      fullKeywordScores(T, expanded, emissions));
}

std::vector<std::vector<CtcDPAlgorithm::Span>> CtcDPAlgorithm::ctcWordSpotEach(
    const ClassColumns& logProbs, const std::vector<std::vector<int>>& keywords, const std::vector<float>& minScores,
    bool mergeOverlap, int blankId) {
  const size_t T = logProbs.frames();
  std::vector<std::vector<Span>> spans(keywords.size());
  std::vector<size_t> searched;
  for (size_t k = 0; k < keywords.size(); ++k)
    if (T > 0 && !keywords[k].empty() && T >= keywords[k].size()) searched.push_back(k);
  for (size_t first = 0; first < searched.size(); first += kKeywordsTogether) {
    const size_t count = std::min(kKeywordsTogether, searched.size() - first);
    std::vector<Expanded> expanded;
    expanded.reserve(count);
    for (size_t j = 0; j < count; ++j) expanded.emplace_back(keywords[searched[first + j]]);
    const std::vector<std::vector<float>> scores = keywordScoresTogether(T, expanded, logProbs, blankId);
    for (size_t j = 0; j < count; ++j) {
      const size_t k = searched[first + j];
      const ColumnEmissions emissions(logProbs, 0, expanded[j], blankId);
      spans[k] = spotMultiple(T, keywords[k], minScores[k], mergeOverlap, expanded[j], emissions, scores[j]);
    }
  }
  return spans;
}

CtcDPAlgorithm::Span CtcDPAlgorithm::ctcWordSpotConstrained(const Frames& logProbs,
                                                           const std::vector<int>& keywordTokens,
                                                           int searchStartFrame, int searchEndFrame, int blankId) {
  const int start = std::max(0, searchStartFrame);
  const int end = std::min(searchEndFrame, static_cast<int>(logProbs.size()));
  const int N = static_cast<int>(keywordTokens.size());
  if (N == 0 || start >= end || end - start < N) {
    return Span{-std::numeric_limits<float>::infinity(), start, start};
  }
  // The range's frames in place: a row r here is row r of the range alone.
  const Expanded expanded(keywordTokens);
  const RowEmissions emissions(logProbs.data() + start, expanded, blankId);
  const size_t frames = size_t(end - start);
  const std::vector<float> dp = fullKeywordScores(frames, expanded, emissions);
  size_t best = 0;
  float bestScore = -F;
  for (size_t r = size_t(N); r <= frames; ++r) {
    if (dp[r] > bestScore) {
      bestScore = dp[r];
      best = r;
    }
  }
  const std::pair<int, int> bounds = keywordBounds(frames, expanded, emissions, {best}).front();
  const int realTokens = nonWildcardCount(keywordTokens);
  const float value = dp[best];
  return Span{realTokens > 0 ? value / static_cast<float>(realTokens) : value, bounds.first + start,
              bounds.second + start};
}

}  // namespace aurelo
