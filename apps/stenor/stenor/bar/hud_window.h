#pragma once
// HUDWindow: the bar's window as the controller drives it: a frame in global
// coordinates (y up), a request to redraw, and where the pointer is. The
// agent's window is a desktop Panel (HUDPanelWindow); tests of the state
// pass use a window of their own. Input comes back through HUDWindowInput,
// which the controller implements.
//
// Main thread only.

#include <optional>
#include <string>
#include <vector>

#include <cairo.h>

#include "appkit/accessible_panel.h"
#include "foundation/geometry.h"

namespace stenor {

class HUDWindowInput {
 public:
  virtual ~HUDWindowInput() = default;
  virtual void draw(cairo_t* cr, foundation::CGSize size) = 0;
  // Locations in view coordinates (y down); `screen` in global ones.
  virtual void mouseDown(foundation::CGPoint location, foundation::CGPoint screen, bool control) = 0;
  virtual void rightMouseDown(foundation::CGPoint location) = 0;
  // The pointer moved, with or without a button held.
  virtual void pointerMoved(foundation::CGPoint location, foundation::CGPoint screen) = 0;
  virtual void mouseUp(foundation::CGPoint location) = 0;
  virtual void pointerCrossed(bool inside) = 0;
  // A screen reader pressed the element at this index of the last
  // setAccessibility() call.
  virtual void activate(std::size_t element) = 0;
};

class HUDWindow {
 public:
  virtual ~HUDWindow() = default;
  virtual void orderFront() = 0;
  virtual void setFrame(const foundation::CGRect& frame) = 0;
  virtual foundation::CGRect frame() const = 0;
  virtual void setNeedsDisplay() = 0;
  // Where the window takes the pointer (view coordinates): the bar's hit
  // area. Clicks beside it reach the windows below.
  virtual void setInputArea(const foundation::CGRect& area) = 0;
  // What a screen reader finds in the window, and what it is to say now.
  virtual void setAccessibility(const std::string& name, const std::vector<appkit::AccessibleElement>& elements) = 0;
  virtual void announce(const std::string& text) = 0;
  // The pointer in the window's view coordinates; absent when unknown.
  virtual std::optional<foundation::CGPoint> pointerLocation() const = 0;
  // False for a window that cannot show translucency (no compositor): the
  // bar then leaves out its shadows.
  virtual bool showsTranslucency() const = 0;
};

}  // namespace stenor
