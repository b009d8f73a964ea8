#pragma once
// CtcDPAlgorithm: where a keyword, as CTC token ids, is spoken in a matrix of
// CTC log-probabilities. A dynamic programme over the keyword expanded with
// blanks, free to start at any frame. Token id -1 is a wildcard matching any
// one keyword position. Stateless pure functions.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace aurelo {

struct CtcDPAlgorithm {
  CtcDPAlgorithm() = delete;

  using Frames = std::vector<std::vector<float>>;

  // One occurrence: mean log-probability per real token, the first frame the
  // keyword consumed and one past the last frame that emitted a keyword token.
  struct Span {
    float score = 0;
    int startFrame = 0;
    int endFrame = 0;
    friend bool operator==(const Span&, const Span&) = default;
  };

  // (T + 1) rows x (N + 1) columns: column i of row r is the best alignment of
  // the first i tokens ending after r frames, where it started, and the row of
  // its last emitted token.
  struct DPTables {
    std::vector<std::vector<float>> dp;
    std::vector<std::vector<int>> backtrack;
    std::vector<std::vector<int>> lastMatch;
  };

  static constexpr float unreachable = std::numeric_limits<float>::max();  // -unreachable: no alignment

  // The same log-probabilities by class: column c holds class c of every
  // frame, so a search reads its keyword's few classes from contiguous
  // memory. Built once, searched for many keywords. Frames of several widths
  // give no columns (width() -1): search them as rows.
  class ClassColumns {
   public:
    explicit ClassColumns(const Frames& logProbs);
    size_t frames() const { return frames_; }
    int width() const { return width_; }
    const float* column(int c) const { return values_.data() + size_t(c) * frames_; }

   private:
    size_t frames_ = 0;
    int width_ = -1;
    std::vector<float> values_;
  };

  static DPTables fillDPTable(const Frames& logProbs, const std::vector<int>& keywordTokens, int blankId);

  // Every local score peak at or above `minScore`; with `mergeOverlap`
  // overlapping spans fold into one.
  static std::vector<Span> ctcWordSpotMultiple(const Frames& logProbs, const std::vector<int>& keywordTokens,
                                               float minScore, bool mergeOverlap, int blankId);
  // The same over columns with a width (width() >= 0).
  static std::vector<Span> ctcWordSpotMultiple(const ClassColumns& logProbs, const std::vector<int>& keywordTokens,
                                               float minScore, bool mergeOverlap, int blankId);

  // ctcWordSpotMultiple over columns of every keyword, with its own
  // minimum score (`minScores[k]` for `keywords[k]`): the same spans, found
  // in fewer passes over the frames. REQUIRES: one minimum score per keyword.
  static std::vector<std::vector<Span>> ctcWordSpotEach(const ClassColumns& logProbs,
                                                        const std::vector<std::vector<int>>& keywords,
                                                        const std::vector<float>& minScores, bool mergeOverlap,
                                                        int blankId);

  // The best occurrence inside frames [searchStartFrame, searchEndFrame), with
  // absolute frame indices; (-infinity, start, start) when none can fit.
  static Span ctcWordSpotConstrained(const Frames& logProbs, const std::vector<int>& keywordTokens,
                                     int searchStartFrame, int searchEndFrame, int blankId);

  static int nonWildcardCount(const std::vector<int>& keywordTokens);
};

}  // namespace aurelo
