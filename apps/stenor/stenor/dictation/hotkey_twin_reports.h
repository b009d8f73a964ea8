#pragma once
// HotkeyTwinReports: pairs the two reports one press of the shortcut gets
// on X11. The tap (raw key events) cannot swallow a key, so the tap and the
// registration (the grab) both report every press and release. The gate's
// "held" drops the second report only while the first press is held; a
// quick tap whose press and release came by one path before the other
// path's press was handled would count twice, and a toggle would start and
// stop at once. So each press let through from one path is due once more
// from the other, within kWindow: that report, and the release that follows
// it on that path, are dropped.
//
// The window is generous (the main thread, which handles the reports, may
// be held up to 3 s by a capture's stop); a report that never comes (its
// path missed the press) leaves an expectation that only the next press of
// that path takes up while the other path still delivers it too.
//
// A plain value of the hot-key controller; main thread only.

#include <chrono>
#include <deque>

#include "dispatch/clock.h"

namespace stenor {

enum class DictationHotkeySource;

class HotkeyTwinReports {
 public:
  static constexpr std::chrono::seconds kWindow{5};

  // A press from `source` went out; its other path's report is due.
  void expectTwin(DictationHotkeySource source, dispatch::SteadyTime now);
  // True when this report is the other path's copy of a press that went out
  // (or the release of such a copy): drop it.
  bool isTwin(bool pressed, DictationHotkeySource source, dispatch::SteadyTime now);
  // Forgets every expectation (the paths were re-armed or changed).
  void clear();

 private:
  struct Path {
    std::deque<dispatch::SteadyTime> due;  // deadlines of the expected presses
    int releasesToDrop = 0;
  };
  // The path of a report: the tap's or the registration's; none for others.
  Path* path(DictationHotkeySource source);

  Path tap_;
  Path registration_;
};

}  // namespace stenor
