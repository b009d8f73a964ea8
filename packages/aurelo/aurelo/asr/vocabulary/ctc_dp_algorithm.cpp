#include "aurelo/asr/vocabulary/ctc_dp_algorithm.h"

#include <algorithm>

#include "aurelo/asr/vocabulary/context_biasing_constants.h"

namespace aurelo {

namespace {

constexpr float F = CtcDPAlgorithm::unreachable;

struct ExpandedSymbol {
  enum class Kind { token, blank, wildcard };
  Kind kind = Kind::blank;
  int id = 0;
};

// blank, t1, blank, t2, ..., blank, tN, blank
std::vector<ExpandedSymbol> buildExpandedSequence(const std::vector<int>& tokens) {
  std::vector<ExpandedSymbol> symbols{{ExpandedSymbol::Kind::blank, 0}};
  for (int token : tokens) {
    if (token == ContextBiasingConstants::wildcardTokenId) {
      symbols.push_back({ExpandedSymbol::Kind::wildcard, token});
    } else {
      symbols.push_back({ExpandedSymbol::Kind::token, token});
    }
    symbols.push_back({ExpandedSymbol::Kind::blank, 0});
  }
  return symbols;
}

bool skipAllowed(const std::vector<ExpandedSymbol>& symbols, size_t p) {
  const ExpandedSymbol& to = symbols[p];
  const ExpandedSymbol& from = symbols[p - 2];
  switch (to.kind) {
    case ExpandedSymbol::Kind::token:
      return !(from.kind == ExpandedSymbol::Kind::token && from.id == to.id);
    case ExpandedSymbol::Kind::wildcard:
      return from.kind != ExpandedSymbol::Kind::wildcard;
    case ExpandedSymbol::Kind::blank:
      return false;
  }
  return false;
}

// Frames [begin, end) of the matrix as their own list, for scoring a range.
CtcDPAlgorithm::Frames slice(const CtcDPAlgorithm::Frames& frames, int begin, int end) {
  return CtcDPAlgorithm::Frames(frames.begin() + begin, frames.begin() + end);
}

}  // namespace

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

  const std::vector<ExpandedSymbol> symbols = buildExpandedSequence(keywordTokens);
  const size_t P = symbols.size();
  std::vector<std::vector<float>> E(T + 1, std::vector<float>(P, -F));
  std::vector<std::vector<int>> S(T + 1, std::vector<int>(P, 0));
  std::vector<std::vector<int>> M(T + 1, std::vector<int>(P, 0));
  for (size_t r = 0; r <= T; ++r) {
    E[r][0] = 0;
    S[r][0] = static_cast<int>(r);
  }

  for (size_t r = 1; r <= T; ++r) {
    const std::vector<float>& frame = logProbs[r - 1];
    const int width = static_cast<int>(frame.size());
    for (size_t p = 1; p < P; ++p) {
      const ExpandedSymbol& symbol = symbols[p];
      float emission = 0;
      switch (symbol.kind) {
        case ExpandedSymbol::Kind::token:
          emission = symbol.id >= 0 && symbol.id < width ? frame[symbol.id] : -F;
          break;
        case ExpandedSymbol::Kind::wildcard:
          emission = 0;
          break;
        case ExpandedSymbol::Kind::blank:
          emission = blankId >= 0 && blankId < width ? frame[blankId] : 0;
          break;
      }
      const float stay = E[r - 1][p];
      const float advance = E[r - 1][p - 1];
      const float skip = p >= 2 && skipAllowed(symbols, p) ? E[r - 1][p - 2] : -F;
      size_t from;
      if (stay < advance) {
        from = advance < skip ? p - 2 : p - 1;
      } else {
        from = stay < skip ? p - 2 : p;
      }
      const float chosen = E[r - 1][from];
      if (chosen <= -F / 2) {
        E[r][p] = -F;
        continue;
      }
      E[r][p] = emission + chosen;
      S[r][p] = S[r - 1][from];
      M[r][p] = symbol.kind == ExpandedSymbol::Kind::blank ? M[r - 1][from] : static_cast<int>(r);
    }
  }

  for (size_t r = 0; r <= T; ++r) {
    for (size_t i = 1; i <= N; ++i) {
      const size_t a = 2 * i - 1;
      const size_t b = 2 * i;
      const size_t taken = E[r][a] >= E[r][b] ? a : b;
      tables.dp[r][i] = E[r][taken];
      tables.backtrack[r][i] = S[r][taken];
      tables.lastMatch[r][i] = M[r][taken];
    }
  }
  return tables;
}

std::vector<CtcDPAlgorithm::Span> CtcDPAlgorithm::ctcWordSpotMultiple(const Frames& logProbs,
                                                                      const std::vector<int>& keywordTokens,
                                                                      float minScore, bool mergeOverlap, int blankId) {
  if (logProbs.empty() || keywordTokens.empty()) return {};
  const DPTables tables = fillDPTable(logProbs, keywordTokens, blankId);
  const size_t T = logProbs.size();
  const size_t N = keywordTokens.size();
  if (T < N) return {};

  const float normaliser = static_cast<float>(std::max(nonWildcardCount(keywordTokens), 1));
  const auto score = [&](size_t r) { return tables.dp[r][N] / normaliser; };
  const auto spanAt = [&](size_t r) { return Span{score(r), tables.backtrack[r][N], tables.lastMatch[r][N]}; };

  std::vector<Span> spans;
  for (size_t r = N; r <= T; ++r) {
    const float current = score(r);
    const float previous = r == N ? -F : score(r - 1);
    const float next = r == T ? -F : score(r + 1);
    // Of a run of equal scores only the last row is a peak.
    if (previous <= current && next < current && current >= minScore) spans.push_back(spanAt(r));
  }
  if (spans.empty()) {
    size_t best = N;
    for (size_t r = N + 1; r <= T; ++r) {
      if (score(r) > score(best)) best = r;
    }
    if (score(best) >= minScore) spans.push_back(spanAt(best));
  }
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

CtcDPAlgorithm::Span CtcDPAlgorithm::ctcWordSpotConstrained(const Frames& logProbs,
                                                           const std::vector<int>& keywordTokens,
                                                           int searchStartFrame, int searchEndFrame, int blankId) {
  const int start = std::max(0, searchStartFrame);
  const int end = std::min(searchEndFrame, static_cast<int>(logProbs.size()));
  const int N = static_cast<int>(keywordTokens.size());
  if (N == 0 || start >= end || end - start < N) {
    return Span{-std::numeric_limits<float>::infinity(), start, start};
  }
  const DPTables tables = fillDPTable(slice(logProbs, start, end), keywordTokens, blankId);
  const int frames = end - start;
  int best = 0;
  float bestScore = -F;
  for (int r = N; r <= frames; ++r) {
    if (tables.dp[r][N] > bestScore) {
      bestScore = tables.dp[r][N];
      best = r;
    }
  }
  const int realTokens = nonWildcardCount(keywordTokens);
  const float value = tables.dp[best][N];
  return Span{realTokens > 0 ? value / static_cast<float>(realTokens) : value, tables.backtrack[best][N] + start,
              tables.lastMatch[best][N] + start};
}

}  // namespace aurelo
