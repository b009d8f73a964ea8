#pragma once
// HotkeyGrab: one system-wide hot key on X11, held as a passive grab of its
// key on the root window, so that the X server hands its presses to us and
// to no application. Grabbed with and without Caps Lock and Num Lock, which
// X counts as modifiers. The grab's events arrive on its own connection;
// the owner polls connectionNumber() and calls dispatchPending().
//
// Owns its display connection. Not thread-safe: one thread (the agent's
// main thread) makes every call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace input {

// Registration statuses: the codes the hot-key controller reports.
inline constexpr int kGrabOK = 0;
inline constexpr int kGrabTaken = -9878;       // another client grabbed the key first
inline constexpr int kGrabUnavailable = -50;   // no such key on this keyboard

class HotkeyGrab {
 public:
  // A connection to `displayName` (null: $DISPLAY), or null without one.
  static std::unique_ptr<HotkeyGrab> open(const char* displayName = nullptr);
  ~HotkeyGrab();
  HotkeyGrab(const HotkeyGrab&) = delete;
  HotkeyGrab& operator=(const HotkeyGrab&) = delete;

  // The descriptor to poll for readability.
  int connectionNumber() const;

  // Grabs the key of `virtualKey` (hotkey_keymap.h) with exactly the
  // modifiers of `registrationMask`, replacing an earlier grab. Returns
  // kGrabOK, kGrabTaken or kGrabUnavailable; on failure nothing is held.
  int grab(std::uint32_t virtualKey, std::uint32_t registrationMask);
  void ungrab();
  bool isGrabbed() const { return keycode_ != 0; }

  // Handles every event already received: `onKey(true)` for a press of the
  // grabbed key, `onKey(false)` for its release. Auto-repeat sends presses
  // only. Returns how many key events were passed on.
  int dispatchPending(const std::function<void(bool pressed)>& onKey);

  // WM_CLASS of the window the window manager reports as active, or none.
  std::optional<std::string> activeApplicationClass();

 private:
  struct Impl;
  explicit HotkeyGrab(std::unique_ptr<Impl> impl);
  void ungrabVariants();

  std::unique_ptr<Impl> impl_;
  unsigned int keycode_ = 0;
  unsigned int modifiers_ = 0;
};

}  // namespace input
