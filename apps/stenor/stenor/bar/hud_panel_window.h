#pragma once
// HUDPanelWindow: the bar's window on the desktop, a floating Panel titled
// "Vantle dictation bar" that never takes the keyboard focus. Main thread
// only; needs the toolkit (appkit::ensureToolkit).

#include <memory>

#include "appkit/panel.h"
#include "stenor/bar/hud_window.h"

namespace stenor {

class HUDPanelWindow final : public HUDWindow {
 public:
  // `input` must outlive the window.
  explicit HUDPanelWindow(HUDWindowInput& input);

  void orderFront() override { panel_->orderFront(); }
  void setFrame(const foundation::CGRect& frame) override { panel_->setFrame(frame); }
  foundation::CGRect frame() const override { return panel_->frame(); }
  void setNeedsDisplay() override { panel_->setNeedsDisplay(); }
  void setInputArea(const foundation::CGRect& area) override { panel_->setInputArea({area}); }
  void setAccessibility(const std::string& name, const std::vector<appkit::AccessibleElement>& elements) override {
    panel_->setAccessibleElements(name, elements);
  }
  // Every announcement of the bar is urgent: it is spoken at once.
  void announce(const std::string& text) override { panel_->announce(text, appkit::Politeness::assertive); }
  std::optional<foundation::CGPoint> pointerLocation() const override;
  bool showsTranslucency() const override { return panel_->hasAlphaChannel(); }

  appkit::Panel& panel() { return *panel_; }

 private:
  std::unique_ptr<appkit::Panel> panel_;
};

}  // namespace stenor
