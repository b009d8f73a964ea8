/*
 * Keeps two facts apart: active_ means there is something to cancel, registered_ means Escape is
 * held as a hot key. update() sets the first and tries for the second, so a failed registration
 * leaves the controller armed on observed presses alone. Both key paths end in fire(), which
 * clears both flags before it calls cancel_.
 */
#include "stenor/dictation/capture_escape_controller.h"

#include <string>

#include "log/logger.h"

namespace stenor {

CaptureEscapeController::CaptureEscapeController(std::function<void()> cancel, std::shared_ptr<EscapeKeySource> source,
                                                 MenuTook menuTook)
    : cancel_(std::move(cancel)),
      source_(std::move(source)),
      menuTook_(std::move(menuTook)),
      self_(std::make_shared<CaptureEscapeController*>(this)) {
  if (!source_) return;
  const std::weak_ptr<CaptureEscapeController*> weak = self_;
  source_->install(
      [weak] {
        if (auto self = weak.lock()) (*self)->fire();
      },
      [weak](const ObservedKeyPress& press) {
        if (auto self = weak.lock()) (*self)->observed(press);
      });
}

CaptureEscapeController::~CaptureEscapeController() {
  if (registered_ && source_) source_->unregisterEscape();
}

void CaptureEscapeController::update(bool active) {
  // Repeated calls with the same value stop here, so a failed registration is tried again only
  // after a disarm.
  if (active == active_) return;
  active_ = active;
  if (registered_) {
    source_->unregisterEscape();
    registered_ = false;
  }
  if (!active || !source_) return;
  const int status = source_->registerEscape();
  if (status == 0) {
    registered_ = true;
    return;
  }
  oslog::Logger("io.quorb.vantle.stenor", "escape")
      .log(oslog::LogType::error,
           "Vantle Escape uses event monitoring; the Escape key grab returned " + std::to_string(status));
}

void CaptureEscapeController::fire() {
  if (!active_) return;
  // Cleared before cancel_ runs, so the same press on the other path finds nothing to cancel.
  active_ = false;
  if (registered_) {
    source_->unregisterEscape();
    registered_ = false;
  }
  cancel_();
}

void CaptureEscapeController::observed(const ObservedKeyPress& press) {
  if (press.virtualKey != kEscapeKey || press.isRepeat || (press.flags & kModifierFlags) != 0) return;
  // The held path needs no such question: a menu's grab of the keyboard
  // keeps the hot key from activating.
  if (active_ && menuTook_(press.time)) return;
  fire();
}

}  // namespace stenor
