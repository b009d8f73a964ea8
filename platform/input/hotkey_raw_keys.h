#pragma once
// RawKeyObserver: every key press and release of the desktop, read as
// XInput2 raw key events on the root window on a thread of its own. Raw
// events reach us whether or not a key is grabbed and whichever window has
// the focus; they cannot be swallowed. Modifier keys are not reported: they
// show in the flags of the other keys, tracked from the raw events
// themselves (so a fast synthetic sequence keeps its order).
//
// Owns its connection and its thread; the destructor stops and joins the
// thread (from the thread's own handler it detaches instead). The handler
// runs on that thread, one event at a time.

#include <cstdint>
#include <functional>
#include <memory>

namespace input {

struct RawKeyEvent {
  std::uint32_t virtualKey = 0;  // hotkey_keymap.h
  std::uint64_t flags = 0;       // the event flags of the modifiers held
  bool keyDown = false;
  bool isRepeat = false;
  // The X server's time of the event, in milliseconds: the same time the
  // client that the key went to sees on its copy.
  std::uint32_t time = 0;
};

class RawKeyObserver {
 public:
  using Handler = std::function<void(const RawKeyEvent&)>;

  // Whether the display (null: $DISPLAY) offers XInput 2.2 raw events.
  static bool available(const char* displayName = nullptr);

  // Opens a connection, selects raw key events and starts the thread named
  // `threadName` (at most 15 characters); returns once the selection took
  // effect, or null when a step failed. Keys of unknown virtual key codes
  // are not reported.
  static std::unique_ptr<RawKeyObserver> start(Handler handler, const char* threadName,
                                               const char* displayName = nullptr);
  ~RawKeyObserver();
  RawKeyObserver(const RawKeyObserver&) = delete;
  RawKeyObserver& operator=(const RawKeyObserver&) = delete;

 private:
  struct Impl;
  explicit RawKeyObserver(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace input
