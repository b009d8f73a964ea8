/*
 * Words the error as one sentence, choosing the opening by which array was misaligned and then
 * filling in its length and the speaker count.
 */
#include "aurelo/diarizer/diarizer_timeline_error.h"

namespace aurelo {

std::string DiarizerTimelineError::description() const {
  const char* opening = case_ == Case::misalignedFinalizedPredictions ? "The number of finalized predictions ("
                                                                      : "The number of tentative predictions (";
  return opening + std::to_string(count_) + ") isn't a multiple of the speaker count (" +
         std::to_string(speakerCount_) + ").";
}

}  // namespace aurelo
