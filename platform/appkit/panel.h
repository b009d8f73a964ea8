#pragma once
// Panel: a borderless floating window that never takes the keyboard focus,
// stays above other windows on every workspace, and is left out of task
// bars and window switchers (asked of the window manager again whenever the
// window is mapped, by whichever client, and whenever a window manager
// starts): the dictation bar's window. Its content is
// drawn by one callback into a Cairo context in view coordinates (y down,
// origin at the window's top-left corner, one unit a point). With a
// compositor the window has an alpha channel; without one it is cut to the
// shape of what was drawn (every pixel that is not fully transparent), and
// so it is from the moment a compositor stops, for good. It
// may take the pointer over part of itself only (setInputArea): clicks
// elsewhere go to the windows below (without a compositor an input-only
// window under it takes the part of that area outside the drawn pixels).
// Moving it raises it above the other windows, and this process's pop-ups
// above it, menus over tool tips. A press hides its tool tip, and none
// shows while a menu of this process is open.
//
// Pointer events arrive through callbacks, in view coordinates and in
// global ones (y up). Frames are global rectangles (see screens.h). Screen
// readers find the window's elements and hear its announcements through
// the accessibility bus.
//
// Main thread only; needs ensureToolkit(). Owns its GTK window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cairo.h>

#include "appkit/accessible_panel.h"
#include "foundation/geometry.h"

namespace appkit {

using foundation::CGPoint;
using foundation::CGRect;
using foundation::CGSize;

struct PointerEvent {
  CGPoint location;        // in the view, y down
  CGPoint screenLocation;  // global, y up
  int button = 0;          // 1 primary, 3 secondary; 0 for motion
  bool control = false;    // the Control key is held
};

class Panel {
 public:
  struct Callbacks {
    std::function<void(cairo_t*, CGSize)> draw;
    std::function<void(const PointerEvent&)> pressed;
    std::function<void(const PointerEvent&)> released;
    std::function<void(const PointerEvent&)> moved;
    std::function<void(bool inside)> crossed;  // the pointer entered (true) or left the window
    // A screen reader pressed the button at this index of the accessible elements.
    std::function<void(std::size_t index)> activated;
  };

  Panel(const std::string& title, CGRect frame, Callbacks callbacks);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // Shows the window above the others without activating it.
  void orderFront();
  void setFrame(const CGRect& frame);
  void setFrameOrigin(CGPoint origin);
  // The frame last set (the window server may lag behind).
  CGRect frame() const { return frame_; }
  void setNeedsDisplay();
  // What a screen reader finds in the window: one container named `name`
  // holding the elements (accessible_panel.h); an element's tool tip shows
  // when the pointer rests on it.
  void setAccessibleElements(const std::string& name, std::vector<AccessibleElement> elements);
  // Hands `text` to the window's live region, which screen readers speak.
  void announce(const std::string& text, Politeness politeness);
  // Where the window takes the pointer, in view coordinates; until the
  // first call, everywhere. An empty list takes it nowhere.
  void setInputArea(std::vector<CGRect> area);

  // The pointer in view coordinates, on the window where it stands now (a
  // window manager may have placed it elsewhere than frame() asks); absent
  // before the window is realised or when the pointer is on another screen.
  std::optional<CGPoint> pointerLocation() const;

  // Whether the window's transparent pixels show what is below it; false
  // for good from the moment a compositor stops.
  bool hasAlphaChannel() const;
  // The X11 window, 0 before the window is realised.
  std::uint64_t xid() const;

  struct Impl;  // the GTK side, opaque to callers

 private:
  std::unique_ptr<Impl> impl_;
  CGRect frame_;
};

}  // namespace appkit
