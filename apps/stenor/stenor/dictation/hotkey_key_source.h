#pragma once
// HotkeyKeySource: what the hot-key controller needs of the desktop. The
// live one is X11 (hotkey_x11_source.h); tests drive a fake.
//
//  - a system-wide registration of the shortcut (a passive key grab) that
//    takes the keys from every application and reports press and release on
//    the main thread;
//  - the tap system (every key event, on a thread of its own);
//  - a monitor of shortcut keys that reached another application;
//  - a way to post jobs to the main thread, and a few questions about the
//    desktop for the leak report.
//
// Every call comes from the main thread unless said otherwise.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "stenor/dictation/hotkey_tap.h"

namespace stenor {

// One key event seen by the monitor; `flags` masked to the modifier bits.
struct ObservedKey {
  std::int64_t keyCode = 0;
  std::uint64_t flags = 0;
  bool keyDown = false;
  bool isRepeat = false;
};

// Registration statuses, as the controller reports them.
inline constexpr int kHotkeyStatusOK = 0;
inline constexpr int kHotkeyStatusExists = -9878;   // another client holds the shortcut
inline constexpr int kHotkeyStatusBadParam = -50;   // the key cannot be registered here

class HotkeyKeySource {
 public:
  virtual ~HotkeyKeySource() = default;

  virtual DictationHotkeyTapSystem& tapSystem() = 0;

  // Installs the one handler of the registration's events (called on the
  // main thread with true for a press). Returns a status.
  virtual int installHotkeyHandler(std::function<void(bool pressed)> handler) = 0;
  // Registers the shortcut: a virtual key code and the modifier mask of
  // carbonModifiers(). Returns kHotkeyStatusOK or the failure status.
  virtual int registerHotkey(std::uint32_t keyCode, std::uint32_t carbonModifiers) = 0;
  virtual void unregisterHotkey() = 0;

  // Installs the monitor of keys that reached other applications; it may be
  // called on any thread. Returns whether a monitor exists.
  virtual bool installKeyMonitor(std::function<void(const ObservedKey&)> monitor) = 0;

  // Runs `job` later on the main thread; callable from any thread.
  virtual void postToMain(std::function<void()> job) = 0;

  // The focused application's identifier, or none.
  virtual std::optional<std::string> frontmostApplicationId() = 0;
  // Whether another client holds the whole keyboard (secure input); none
  // when the desktop cannot say without grabbing the keyboard itself, which
  // could swallow a key the user is typing (X11).
  virtual std::optional<bool> secureInputEnabled() = 0;
};

}  // namespace stenor
