/*
 * Keeps, for each of the two report paths, a queue of deadlines for expected copies and a count of
 * releases to drop with them. expectTwin() writes to the opposite path's queue; isTwin() consumes
 * from the report's own.
 */
#include "stenor/dictation/hotkey_twin_reports.h"

#include "stenor/dictation/hotkey_controller.h"

namespace stenor {

HotkeyTwinReports::Path* HotkeyTwinReports::path(DictationHotkeySource source) {
  switch (source) {
    case DictationHotkeySource::eventTap: return &tap_;
    case DictationHotkeySource::carbon: return &registration_;
    case DictationHotkeySource::leak:
    case DictationHotkeySource::suspended: break;
  }
  return nullptr;
}

void HotkeyTwinReports::expectTwin(DictationHotkeySource source, dispatch::SteadyTime now) {
  Path* other = source == DictationHotkeySource::eventTap ? &registration_
                : source == DictationHotkeySource::carbon ? &tap_
                                                          : nullptr;
  if (other) other->due.push_back(now + kWindow);
}

// A tap press at 10 s queues 15 s for the registration. A registration press at 12 s takes that
// entry and is dropped, and so is its release.
bool HotkeyTwinReports::isTwin(bool pressed, DictationHotkeySource source, dispatch::SteadyTime now) {
  Path* own = path(source);
  if (!own) return false;
  if (!pressed) {
    if (own->releasesToDrop == 0) return false;
    --own->releasesToDrop;
    return true;
  }
  while (!own->due.empty() && own->due.front() < now) own->due.pop_front();
  if (own->due.empty()) return false;
  own->due.pop_front();
  ++own->releasesToDrop;
  return true;
}

void HotkeyTwinReports::clear() {
  tap_ = {};
  registration_ = {};
}

}  // namespace stenor
