#pragma once
// DictationHotkeyTap: the observer that sees key events on a thread of its
// own before they reach the focused application, picks out the dictation
// shortcut (swallowing it where the system lets it), and reports each press
// and release. The thread and its event stream come from a
// DictationHotkeyTapSystem: X11 raw key events live, a fake in tests.
//
// Shared between the main thread (setTarget, clearTarget, ensureRunning,
// shutdown, the readers) and the tap thread (handle). Its three boxes
// (state, port, starting) each have their own lock and no code holds two at
// once; callbacks run after the state lock is released, on the tap thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "dispatch/thread_annotations.h"
#include "stenor/dictation/dictation_hotkey_health.h"
#include "stenor/dictation/trigger_settings.h"

namespace stenor {

enum class TapEventType { keyDown, keyUp, disabledByTimeout, disabledByUserInput, other };

// The fields of a key event the tap reads; `flags` are the event's modifier
// flags in the event-flag bits of trigger_settings.h.
struct TapKeyEvent {
  std::int64_t keyCode = 0;
  std::uint64_t flags = 0;
  bool isRepeat = false;
};

enum class TapVerdict { pass, swallow };

// A running tap: its thread delivers events until the port is destroyed,
// which stops and joins the thread.
class DictationHotkeyTapPort {
 public:
  virtual ~DictationHotkeyTapPort() = default;
};

class DictationHotkeyTapSystem {
 public:
  using Handler = std::function<TapVerdict(TapEventType, const TapKeyEvent&)>;
  virtual ~DictationHotkeyTapSystem() = default;

  // Whether the process may observe every key (the tap is possible at all).
  virtual bool isTrusted() = 0;
  // Starts the tap's thread and blocks until the tap exists (returned) or
  // could not be made (null). The thread then calls `handler` per event.
  virtual std::unique_ptr<DictationHotkeyTapPort> createTap(Handler handler) = 0;
  virtual bool isEnabled(DictationHotkeyTapPort& port) = 0;
  virtual void enable(DictationHotkeyTapPort& port) = 0;
};

class DictationHotkeyTap : public std::enable_shared_from_this<DictationHotkeyTap> {
 public:
  using OnPress = std::function<void(bool pressed)>;
  using OnDisabled = std::function<void(DictationHotkeyTapDisable, DictationHotkeyTapCounters)>;

  struct Target {
    std::int64_t keyCode = 0;
    std::uint64_t flags = 0;
    friend bool operator==(const Target&, const Target&) = default;
  };
  struct State {
    std::optional<Target> target;
    std::optional<std::int64_t> heldKeyCode;  // swallowed key-down awaiting its key-up
    DictationHotkeyTapCounters counters;
  };

  // `system` must outlive the tap. The thread is not started yet.
  static std::shared_ptr<DictationHotkeyTap> create(DictationHotkeyTapSystem& system, OnPress onPress,
                                                    OnDisabled onDisabled);

  // Watches `hotkey` (none, or one without a key code: nothing).
  void setTarget(const std::optional<NativeTriggerHotkey>& hotkey);
  // Lets every key through (the shortcut is suspended).
  void clearTarget();
  // Re-enables a switched-off tap, or starts it when trusted and not started.
  void ensureRunning();
  // Stops the tap's thread; call before dropping the last reference.
  void shutdown();

  // The tap thread's filter: the verdict for one event.
  TapVerdict handle(TapEventType type, const TapKeyEvent& event);

  bool hasPort();
  bool isActive();  // a port exists and is enabled
  State state();

 private:
  DictationHotkeyTap(DictationHotkeyTapSystem& system, OnPress onPress, OnDisabled onDisabled);
  TapVerdict handleKey(TapEventType type, const TapKeyEvent& event);
  void noteDisabled(DictationHotkeyTapDisable reason);
  std::shared_ptr<DictationHotkeyTapPort> port();

  std::mutex stateMu_;
  State state_ GUARDED_BY(stateMu_);
  std::mutex portMu_;
  std::shared_ptr<DictationHotkeyTapPort> port_ GUARDED_BY(portMu_);
  std::mutex startingMu_;
  bool starting_ GUARDED_BY(startingMu_) = false;
  DictationHotkeyTapSystem& system_;
  const OnPress onPress_;
  const OnDisabled onDisabled_;
};

}  // namespace stenor
