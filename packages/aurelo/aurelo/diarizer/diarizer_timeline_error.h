/*
 * Reports which of the two prediction arrays was misaligned, along with its length and the speaker
 * count. Callers go through the factories, since the constructor is private; each factory pairs a
 * case with its message template. The base class receives the case, the template and the numbers
 * as text, while the numbers are also kept here as integers for handlers.
 */
#pragma once
// DiarizerTimelineError: a prediction array handed to a timeline whose
// length is not a whole multiple of the speaker count.

#include <cstdint>
#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"

namespace aurelo {

class DiarizerTimelineError : public CaseError<DiarizerTimelineError> {
 public:
  enum class Case { misalignedFinalizedPredictions, misalignedTentativePredictions };

  static constexpr std::string_view kDomain = "Aurelo.DiarizerTimelineError";

  static DiarizerTimelineError misalignedFinalizedPredictions(int64_t count, int64_t speakerCount) {
    return DiarizerTimelineError(Case::misalignedFinalizedPredictions,
                                 "The number of finalized predictions ({0}) isn't a multiple of the speaker "
                                 "count ({1}).",
                                 count, speakerCount);
  }
  static DiarizerTimelineError misalignedTentativePredictions(int64_t count, int64_t speakerCount) {
    return DiarizerTimelineError(Case::misalignedTentativePredictions,
                                 "The number of tentative predictions ({0}) isn't a multiple of the speaker "
                                 "count ({1}).",
                                 count, speakerCount);
  }

  // The case is not stored in this class; it is converted back from the code held by the base.
  Case errorCase() const noexcept { return Case(code()); }
  int64_t count() const noexcept { return count_; }
  int64_t speakerCount() const noexcept { return speakerCount_; }

 private:
  // The argument order matters: count fills {0} and speakerCount fills {1} in the templates.
  DiarizerTimelineError(Case c, std::string_view text, int64_t count, int64_t speakerCount)
      : CaseError(c, text, {std::to_string(count), std::to_string(speakerCount)}),
        count_(count),
        speakerCount_(speakerCount) {}

  int64_t count_;
  int64_t speakerCount_;
};

}  // namespace aurelo
