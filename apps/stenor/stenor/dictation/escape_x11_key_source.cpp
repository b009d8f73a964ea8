/*
 * Passes Escape presses from a key grab to one callback and the desktop's raw key presses to
 * another. open() makes the grab and install() sets both callbacks and starts the observer.
 * dispatchEvents() runs the first callback directly, while the second goes through the poster.
 */
#include "stenor/dictation/escape_x11_key_source.h"

namespace stenor {

std::shared_ptr<X11EscapeKeySource> X11EscapeKeySource::open(Poster postToMain,
                                                             const std::optional<std::string>& displayName) {
  auto grab = input::HotkeyGrab::open(displayName ? displayName->c_str() : nullptr);
  if (!grab) return nullptr;
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<X11EscapeKeySource>(new X11EscapeKeySource(std::move(grab), std::move(postToMain), displayName));
}

X11EscapeKeySource::X11EscapeKeySource(std::unique_ptr<input::HotkeyGrab> grab, Poster post,
                                       std::optional<std::string> displayName)
    : grab_(std::move(grab)), post_(std::move(post)), displayName_(std::move(displayName)) {}

void X11EscapeKeySource::dispatchEvents() {
  grab_->dispatchPending([this](bool pressed) {
    // Releases are dropped, and so are presses handled before install() has set the callback.
    if (pressed && held_) held_();
  });
}

void X11EscapeKeySource::install(std::function<void()> held, std::function<void(const ObservedKeyPress&)> observed) {
  held_ = std::move(held);
  // Without XInput 2.2 there is no observer: the grab alone serves.
  observer_ = input::RawKeyObserver::start(
      [post = post_, observed = std::move(observed)](const input::RawKeyEvent& event) {
        if (!event.keyDown) return;
        const ObservedKeyPress press{event.virtualKey, event.flags, event.isRepeat, event.time};
        // The job owns copies of the callback and the press, so it needs neither the raw event nor
        // this object when it runs.
        post([observed, press] { observed(press); });
      },
      "Vantle escape", displayName_ ? displayName_->c_str() : nullptr);
}

int X11EscapeKeySource::registerEscape() {
  return grab_->grab(CaptureEscapeController::kEscapeKey, 0);
}

}  // namespace stenor
