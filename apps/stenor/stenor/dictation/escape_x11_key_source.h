#pragma once
// X11EscapeKeySource: the Escape controller's keys on X11. Escape is held as
// a passive grab on the root window (input::HotkeyGrab) on a connection of
// its own, so the X server hands its presses to us and to no application;
// the main loop polls connectionNumber() and calls dispatchEvents(). Every
// key press of the desktop is also read as an XInput2 raw event on the
// thread "Vantle escape" (input::RawKeyObserver) and posted to the main
// thread: raw events arrive whether or not the grab could be had, but
// cannot be kept from the focused application.
//
// Main thread, except the observer's thread, which only posts.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "input/hotkey_grab.h"
#include "input/hotkey_raw_keys.h"
#include "stenor/dictation/capture_escape_controller.h"

namespace stenor {

class X11EscapeKeySource final : public EscapeKeySource {
 public:
  using Poster = std::function<void(std::function<void()>)>;

  // Connects to `displayName` (none: $DISPLAY); null without a display.
  // `postToMain` must be callable from any thread while the source lives.
  static std::shared_ptr<X11EscapeKeySource> open(Poster postToMain,
                                                  const std::optional<std::string>& displayName = std::nullopt);

  int connectionNumber() const { return grab_->connectionNumber(); }
  // Handles the grab's events already received.
  void dispatchEvents();

  void install(std::function<void()> held, std::function<void(const ObservedKeyPress&)> observed) override;
  int registerEscape() override;
  void unregisterEscape() override { grab_->ungrab(); }

 private:
  X11EscapeKeySource(std::unique_ptr<input::HotkeyGrab> grab, Poster post, std::optional<std::string> displayName);

  std::unique_ptr<input::HotkeyGrab> grab_;
  Poster post_;
  const std::optional<std::string> displayName_;
  std::function<void()> held_;
  // Last: stopped and joined first, while what it posts to still exists.
  std::unique_ptr<input::RawKeyObserver> observer_;
};

}  // namespace stenor
