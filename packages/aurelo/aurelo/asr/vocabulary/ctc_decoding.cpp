/*
 * Turns CTC log-probabilities into text, either by taking the best class of each frame or by a
 * prefix beam search that can add word scores from a language model. Array input is first copied
 * into rows, and an unsupported layout becomes no frames and so empty text. The beam search builds
 * a new set of beams from the old one at every frame, adding up the paths that collapse to the
 * same prefix, then sorts and prunes. Both decoders end with a list of token ids that goes through
 * the same conversion to text.
 */
#include "aurelo/asr/vocabulary/ctc_decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "aurelo/asr/streaming/tokenizer.h"

namespace aurelo {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view wordBoundary = "\xE2\x96\x81";  // U+2581

// Frames of a [1, T, V] float32 array; empty for any other layout.
CtcFrames framesOf(const coreml::MLMultiArray& array) {
  const auto& shape = array.shape();
  if (shape.size() < 3 || array.dataType() != coreml::MLMultiArrayDataType::float32 || array.dataPointer() == nullptr) {
    return {};
  }
  const int64_t frames = shape[1];
  const int64_t classes = shape[2];
  // Keeps the copy below inside the array's element count. Zero classes pass and give empty rows,
  // which both decoders turn into "".
  if (frames <= 0 || classes < 0 || frames * classes > array.count()) return {};
  const float* data = static_cast<const float*>(array.dataPointer());
  CtcFrames result(static_cast<size_t>(frames));
  // Row t starts at t * classes: with 5 classes, frame 2 is elements 10 to 14.
  for (int64_t t = 0; t < frames; ++t) result[t].assign(data + t * classes, data + (t + 1) * classes);
  return result;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += piece;
  return out;
}

// Beams keyed by prefix, kept in the order they were first written.
class BeamSet {
 public:
  // The beam of `prefix`, made by `make` when there is none yet.
  template <typename Make>
  CtcBeam& entry(const std::vector<int>& prefix, Make make) {
    // The size is read before the push, so it is the index the new beam will get. Indexes stay
    // valid when the vector grows, but a returned reference does not: finish with it before
    // calling entry again.
    auto [it, inserted] = index_.try_emplace(prefix, beams_.size());
    if (inserted) beams_.push_back(make());
    return beams_[it->second];
  }
  std::vector<CtcBeam>& beams() { return beams_; }

 private:
  std::map<std::vector<int>, size_t> index_;
  std::vector<CtcBeam> beams_;
};

}  // namespace

float logAddExp(float a, float b) {
  if (a == negativeInfinity) return b;
  if (b == negativeInfinity) return a;
  const float m = std::max(a, b);
  // Factoring out the larger value keeps both exponents at or below 0, so exp cannot overflow. For
  // log 0.25 and log 0.5, m is log 0.5 and the sum is log 0.5 + log(0.5 + 1) = log 0.75. Two
  // infinite inputs would make a - m NaN, hence the early returns.
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(const std::vector<int>& ids, const CtcVocabulary& vocabulary) {
  std::string text;
  for (int id : ids) {
    if (auto it = vocabulary.find(id); it != vocabulary.end()) text += it->second;
  }
  // Conversion runs once on the joined text, so trimming removes the space of a leading "▁" but
  // keeps those between words.
  return Tokenizer::pieceText(text);
}

std::string ctcGreedyDecode(const CtcFrames& logProbs, const CtcVocabulary& vocabulary, int blankId) {
  std::vector<int> ids;
  // No class index is -1, so the first frame never counts as a repeat.
  int previous = -1;
  for (const std::vector<float>& frame : logProbs) {
    if (frame.empty()) continue;
    const int best = static_cast<int>(std::max_element(frame.begin(), frame.end()) - frame.begin());
    if (best != blankId && best != previous) ids.push_back(best);
    // Blanks are remembered too, which lets a, blank, a give two tokens while a, a gives one.
    previous = best;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId) {
  return ctcGreedyDecode(framesOf(logProbs), vocabulary, blankId);
}

// Sums are kept per prefix, split by whether the path ends in blank, because only a path ending in
// blank can add the same token again. The language model score, open word and previous word follow
// from the prefix alone, so it does not matter which path creates a beam first.
std::string ctcBeamSearch(const CtcFrames& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
  if (logProbs.empty() || logProbs.front().empty()) return {};
  // The empty prefix starts with probability 1 (log 0) and counts as ending in blank.
  std::vector<CtcBeam> beams{CtcBeam{{}, 0.0f, negativeInfinity, 0.0f, {}, std::nullopt}};

  for (const std::vector<float>& frame : logProbs) {
    const int classes = static_cast<int>(frame.size());
    // A blank id outside the frame gets zero probability, so no path can end in blank on that
    // frame.
    const float blank = blankId >= 0 && blankId < classes ? frame[blankId] : negativeInfinity;
    std::vector<int> candidates;
    for (int c = 0; c < classes; ++c) {
      if (c != blankId) candidates.push_back(c);
    }
    // Stable, so equally likely tokens keep ascending id order and pruning is repeatable.
    std::stable_sort(candidates.begin(), candidates.end(), [&](int a, int b) { return frame[a] > frame[b]; });
    if (static_cast<int>(candidates.size()) > tokenCandidates) candidates.resize(static_cast<size_t>(std::max(tokenCandidates, 0)));

    BeamSet next;
    for (const CtcBeam& beam : beams) {
      const float acoustic = beam.totalAcoustic();
      const auto sameWithoutNonBlank = [&] {
        return CtcBeam{beam.prefix, negativeInfinity, negativeInfinity, beam.lmScore, beam.wordPieces, beam.prevWord};
      };
      CtcBeam& stay = next.entry(beam.prefix, sameWithoutNonBlank);
      stay.pBlank = logAddExp(stay.pBlank, acoustic + blank);

      for (int c : candidates) {
        const float p = frame[c];
        const auto piece = vocabulary.find(c);
        const std::string text = piece != vocabulary.end() ? piece->second : std::string();
        float wordScore = 0;
        std::vector<std::string> pieces = beam.wordPieces;
        std::optional<std::string> prevWord = beam.prevWord;
        if (lm != nullptr) {
          // A boundary piece closes the open word, and only then is that word scored, against the
          // word before it. Continuation pieces just collect, so "▁he" and "llo" are scored
          // together as "hello".
          if (text.starts_with(wordBoundary)) {
            const std::string word = joined(beam.wordPieces);
            if (!word.empty()) {
              wordScore = wordBonus + lmWeight * lm->score(word, beam.prevWord);
              prevWord = word;
            }
            const std::string rest = text.substr(wordBoundary.size());
            // A bare "▁" leaves the list empty, and the next piece then starts the word.
            pieces = rest.empty() ? std::vector<std::string>{} : std::vector<std::string>{rest};
          } else {
            pieces.push_back(text);
          }
        }
        std::vector<int> extended = beam.prefix;
        extended.push_back(c);
        const auto makeExtended = [&] {
          return CtcBeam{extended, negativeInfinity, negativeInfinity, beam.lmScore + wordScore, pieces, prevWord};
        };
        if (beam.lastToken() == c) {
          CtcBeam& repeat = next.entry(beam.prefix, sameWithoutNonBlank);
          // Without a blank between, the repeat collapses into the same prefix, so only paths
          // ending in the token count here and no word score is added.
          repeat.pNonBlank = logAddExp(repeat.pNonBlank, beam.pNonBlank + p);
          // A repeated token only counts as new after a blank.
          CtcBeam& grown = next.entry(extended, makeExtended);
          grown.pNonBlank = logAddExp(grown.pNonBlank, beam.pBlank + p);
        } else {
          CtcBeam& grown = next.entry(extended, makeExtended);
          grown.pNonBlank = logAddExp(grown.pNonBlank, acoustic + p);
        }
      }
    }

    beams = std::move(next.beams());
    // Ranking includes the scores of closed words only; a word still being built has not been
    // charged yet.
    std::stable_sort(beams.begin(), beams.end(), [](const CtcBeam& a, const CtcBeam& b) { return a.total() > b.total(); });
    if (static_cast<int>(beams.size()) > beamWidth) beams.resize(static_cast<size_t>(std::max(beamWidth, 0)));
  }

  // No boundary follows the last word, so it is scored here. That can change the order, which is
  // why the best beam is searched for again below.
  if (lm != nullptr) {
    for (CtcBeam& beam : beams) {
      const std::string word = joined(beam.wordPieces);
      if (!word.empty()) beam.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
    }
  }
  if (beams.empty()) return {};
  const CtcBeam* best = &beams.front();
  for (const CtcBeam& beam : beams) {
    if (beam.total() > best->total()) best = &beam;
  }
  return decodeCtcTokenIds(best->prefix, vocabulary);
}

std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
  return ctcBeamSearch(framesOf(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace aurelo
