#pragma once
// X11HotkeyKeySource: the hot-key controller's desktop on X11.
//
//  - registration: a passive grab of the shortcut on the root window
//    (input::HotkeyGrab) on a connection of its own; its events are read on
//    the main thread when the main loop finds connectionNumber() readable
//    and calls dispatchEvents();
//  - tap: XInput2 raw key events on the thread "Vantle hotkey"
//    (input::RawKeyObserver). X cannot swallow a key from an observer: the
//    grab is what keeps the shortcut from the focused application. The tap
//    is possible ("trusted") when the display offers XInput 2.2;
//  - leak monitor: a second raw observer whose keys count as delivered to
//    another application whenever our grab is not held (no grab, a failed
//    one or a suspended one), since then nothing took them on the way;
//  - secure input: unknown. X tells whether another client holds the whole
//    keyboard only to a client that tries to grab it, and that grab could
//    swallow a key the user types meanwhile, so we never probe;
//  - frontmost application: the WM_CLASS of the window manager's active
//    window.
//
// Main thread, except where HotkeyKeySource says otherwise. `postToMain`
// must be callable from any thread (the agent's MainQueue::async).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/thread_annotations.h"
#include "input/hotkey_grab.h"
#include "input/hotkey_raw_keys.h"
#include "stenor/dictation/hotkey_key_source.h"

namespace stenor {

class X11HotkeyKeySource final : public HotkeyKeySource, private DictationHotkeyTapSystem {
 public:
  using Poster = std::function<void(std::function<void()>)>;

  // Connects to `displayName` (none: $DISPLAY); null without a display.
  static std::unique_ptr<X11HotkeyKeySource> open(Poster postToMain,
                                                  const std::optional<std::string>& displayName = std::nullopt);
  ~X11HotkeyKeySource() override;

  // The descriptor the main loop polls; then it calls dispatchEvents().
  int connectionNumber() const { return grab_->connectionNumber(); }
  void dispatchEvents();

  DictationHotkeyTapSystem& tapSystem() override { return *this; }
  int installHotkeyHandler(std::function<void(bool pressed)> handler) override;
  int registerHotkey(std::uint32_t keyCode, std::uint32_t carbonModifiers) override;
  void unregisterHotkey() override;
  bool installKeyMonitor(std::function<void(const ObservedKey&)> monitor) override;
  void postToMain(std::function<void()> job) override { post_(std::move(job)); }
  std::optional<std::string> frontmostApplicationId() override { return grab_->activeApplicationClass(); }
  std::optional<bool> secureInputEnabled() override { return std::nullopt; }

 private:
  X11HotkeyKeySource(std::unique_ptr<input::HotkeyGrab> grab, Poster post, std::optional<std::string> displayName,
                     bool rawKeys);
  bool isTrusted() override { return rawKeys_; }
  std::unique_ptr<DictationHotkeyTapPort> createTap(Handler handler) override;
  bool isEnabled(DictationHotkeyTapPort& port) override;
  void enable(DictationHotkeyTapPort&) override {}  // X never switches an observer off
  const char* display() const { return displayName_ ? displayName_->c_str() : nullptr; }
  void observeForMonitor(const input::RawKeyEvent& event);

  std::unique_ptr<input::HotkeyGrab> grab_;
  Poster post_;
  const std::optional<std::string> displayName_;
  const bool rawKeys_;
  std::function<void(bool)> hotkeyHandler_;
  // Read on the monitor's thread; relaxed: a key racing a new grab may count
  // either way, as a key racing the registration does anywhere.
  std::atomic<bool> grabbed_{false};
  std::mutex monitorMu_;
  std::function<void(const ObservedKey&)> monitor_ GUARDED_BY(monitorMu_);
  std::unique_ptr<input::RawKeyObserver> monitorObserver_;
};

}  // namespace stenor
