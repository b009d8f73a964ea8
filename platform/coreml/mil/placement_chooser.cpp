#include "coreml/mil/placement_chooser.h"

namespace coreml::mil {

Placement PlacementChooser::choose(const std::vector<Shape>& inputShapes) const {
  std::lock_guard lock(mutex_);
  auto it = byShapes_.find(inputShapes);
  return it == byShapes_.end() ? Placement::team : it->second;
}

void PlacementChooser::record(const std::vector<Shape>& inputShapes, std::chrono::nanoseconds work) {
  std::lock_guard lock(mutex_);
  auto it = byShapes_.find(inputShapes);
  if (it == byShapes_.end()) {
    if (byShapes_.size() >= kShapesKept) byShapes_.clear();
    byShapes_.emplace(inputShapes, work < kSmallProgram ? Placement::callingThread : Placement::team);
    return;
  }
  // Between the two marks a program keeps its placement, so one noisy
  // measurement does not flip it back and forth.
  if (work < kSmallProgram) it->second = Placement::callingThread;
  else if (work >= 2 * kSmallProgram) it->second = Placement::team;
}

}  // namespace coreml::mil
