#pragma once
// DiarizerTimelineError: a prediction array handed to a timeline whose
// length is not a whole multiple of the speaker count.

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace aurelo {

class DiarizerTimelineError : public foundation::Error {
 public:
  enum class Case { misalignedFinalizedPredictions, misalignedTentativePredictions };

  static DiarizerTimelineError misalignedFinalizedPredictions(int64_t count, int64_t speakerCount) {
    return DiarizerTimelineError(Case::misalignedFinalizedPredictions, count, speakerCount);
  }
  static DiarizerTimelineError misalignedTentativePredictions(int64_t count, int64_t speakerCount) {
    return DiarizerTimelineError(Case::misalignedTentativePredictions, count, speakerCount);
  }

  Case errorCase() const noexcept { return case_; }
  int64_t count() const noexcept { return count_; }
  int64_t speakerCount() const noexcept { return speakerCount_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.DiarizerTimelineError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  DiarizerTimelineError(Case c, int64_t count, int64_t speakerCount)
      : case_(c), count_(count), speakerCount_(speakerCount) {}

  Case case_;
  int64_t count_;
  int64_t speakerCount_;
};

}  // namespace aurelo
