#pragma once
// Whether a program's predictions are worth a team of threads, decided by
// what its own predictions cost. After each prediction the caller records
// its whole work: the calling thread's processor time plus the processor
// time workers spent on its chunks (so other processes' load, which
// stretches the wall time, does not move a program). A prediction of the same input shapes whose work came under
// kSmallProgram then runs on the calling thread alone (no worker is woken);
// one at twice that or more goes back to the team. Shapes never measured run
// on the team.
//
// Thread-safe: predictions of one model may choose and record at once.

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "coreml/mil/parallel.h"
#include "coreml/mil/tensor.h"

namespace coreml::mil {

class PlacementChooser {
 public:
  // Waking a team and meeting it again costs some 5 to 20 µs on an idle
  // machine for every parallel step, and far more when other processes
  // hold the cores; a program of less work than this has too few steps big
  // enough to share (a voice-activity chunk, about 0.7 to 1.4 ms here, ran
  // 1.13 times slower on a team of eight than alone, a joint network, a
  // decoder step).
  static constexpr std::chrono::microseconds kSmallProgram{2000};
  // Shapes remembered; past this the record starts again.
  static constexpr size_t kShapesKept = 32;

  Placement choose(const std::vector<Shape>& inputShapes) const;
  void record(const std::vector<Shape>& inputShapes, std::chrono::nanoseconds work);

 private:
  mutable std::mutex mutex_;
  std::map<std::vector<Shape>, Placement> byShapes_;  // GUARDED_BY(mutex_)
};

}  // namespace coreml::mil
