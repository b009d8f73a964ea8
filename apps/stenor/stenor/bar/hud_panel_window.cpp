/*
 * Connects a toolkit panel to the bar's input object: drawing, pointer and activation events are
 * each passed on as at most one call, and nothing is remembered between them. The callbacks are
 * filled in before the panel is built because they are moved into it.
 */
#include "stenor/bar/hud_panel_window.h"

namespace stenor {

HUDPanelWindow::HUDPanelWindow(HUDWindowInput& input) {
  appkit::Panel::Callbacks callbacks;
  callbacks.draw = [&input](cairo_t* cr, foundation::CGSize size) { input.draw(cr, size); };
  callbacks.pressed = [&input](const appkit::PointerEvent& e) {
    if (e.button == 3) {
      input.rightMouseDown(e.location);
    } else if (e.button == 1) {
      input.mouseDown(e.location, e.screenLocation, e.control);
    }
  };
  callbacks.moved = [&input](const appkit::PointerEvent& e) { input.pointerMoved(e.location, e.screenLocation); };
  callbacks.released = [&input](const appkit::PointerEvent& e) {
    // Releases count for button 1 alone, so a press of button 3 has no matching mouseUp.
    if (e.button == 1) input.mouseUp(e.location);
  };
  callbacks.crossed = [&input](bool inside) { input.pointerCrossed(inside); };
  callbacks.activated = [&input](std::size_t index) { input.activate(index); };
  panel_ = std::make_unique<appkit::Panel>("Vantle dictation bar", foundation::CGRect(0, 0, 120, 60),
                                           std::move(callbacks));
}

std::optional<foundation::CGPoint> HUDPanelWindow::pointerLocation() const { return panel_->pointerLocation(); }

}  // namespace stenor
