/*
 * Connects an X key grab and raw key observers to the hot-key controller's interface. Grab events
 * are drained by dispatchEvents() on the caller's thread and go to the installed handler, while
 * raw events arrive through observer callbacks and go to a tap handler or to the key monitor. The
 * atomic grabbed_ links the two sides: the monitor ignores keys while the grab is held.
 */
#include "stenor/dictation/hotkey_x11_source.h"

namespace stenor {
namespace {

struct X11TapPort final : DictationHotkeyTapPort {
  std::unique_ptr<input::RawKeyObserver> observer;
};

ObservedKey observed(const input::RawKeyEvent& event) {
  return {static_cast<std::int64_t>(event.virtualKey), event.flags & kHotkeyEventFlagsMask, event.keyDown,
          event.isRepeat};
}

}  // namespace

std::unique_ptr<X11HotkeyKeySource> X11HotkeyKeySource::open(Poster postToMain,
                                                             const std::optional<std::string>& displayName) {
  const char* name = displayName ? displayName->c_str() : nullptr;
  auto grab = input::HotkeyGrab::open(name);
  if (!grab) return nullptr;
  // A display without raw keys still gives a source: the grab works, and just the tap and the
  // monitor are refused.
  const bool rawKeys = input::RawKeyObserver::available(name);
  return std::unique_ptr<X11HotkeyKeySource>(
      new X11HotkeyKeySource(std::move(grab), std::move(postToMain), displayName, rawKeys));
}

X11HotkeyKeySource::X11HotkeyKeySource(std::unique_ptr<input::HotkeyGrab> grab, Poster post,
                                       std::optional<std::string> displayName, bool rawKeys)
    : grab_(std::move(grab)), post_(std::move(post)), displayName_(std::move(displayName)), rawKeys_(rawKeys) {}

// The observer's callback uses this object's members, so it ends while all of them still exist.
X11HotkeyKeySource::~X11HotkeyKeySource() { monitorObserver_.reset(); }

void X11HotkeyKeySource::dispatchEvents() {
  grab_->dispatchPending([this](bool pressed) {
    if (hotkeyHandler_) hotkeyHandler_(pressed);
  });
}

int X11HotkeyKeySource::installHotkeyHandler(std::function<void(bool pressed)> handler) {
  hotkeyHandler_ = std::move(handler);
  return kHotkeyStatusOK;
}

int X11HotkeyKeySource::registerHotkey(std::uint32_t keyCode, std::uint32_t carbonModifiers) {
  // Both layers use the same registration bits.
  const int status = grab_->grab(keyCode, carbonModifiers);
  // Any status but success counts as not held, so the monitor goes on reporting after a failed
  // grab.
  grabbed_.store(status == input::kGrabOK, std::memory_order_relaxed);
  return status;
}

void X11HotkeyKeySource::unregisterHotkey() {
  grab_->ungrab();
  grabbed_.store(false, std::memory_order_relaxed);
}

bool X11HotkeyKeySource::installKeyMonitor(std::function<void(const ObservedKey&)> monitor) {
  {
    std::lock_guard lock(monitorMu_);
    monitor_ = std::move(monitor);
    // An empty function switches the monitor off; an observer already started keeps running and
    // finds nothing to call.
    if (!monitor_) return false;
  }
  // Started outside the lock, which the first event may need at once. Later monitors replace the
  // function and reuse this observer.
  if (!monitorObserver_ && rawKeys_)
    monitorObserver_ = input::RawKeyObserver::start(
        [this](const input::RawKeyEvent& event) { observeForMonitor(event); }, "Vantle key watch", display());
  return monitorObserver_ != nullptr;
}

void X11HotkeyKeySource::observeForMonitor(const input::RawKeyEvent& event) {
  if (grabbed_.load(std::memory_order_relaxed)) return;  // the grab took the key
  // Held during the call, so a monitor must not call installKeyMonitor() itself: it would wait for
  // its own lock.
  std::lock_guard lock(monitorMu_);
  if (monitor_) monitor_(observed(event));
}

std::unique_ptr<DictationHotkeyTapPort> X11HotkeyKeySource::createTap(Handler handler) {
  auto port = std::make_unique<X11TapPort>();
  port->observer = input::RawKeyObserver::start(
      [handler = std::move(handler)](const input::RawKeyEvent& event) {
        const TapKeyEvent key{static_cast<std::int64_t>(event.virtualKey), event.flags, event.isRepeat};
        handler(event.keyDown ? TapEventType::keyDown : TapEventType::keyUp, key);
      },
      "Vantle hotkey", display());
  if (!port->observer) return nullptr;
  return port;
}

bool X11HotkeyKeySource::isEnabled(DictationHotkeyTapPort& port) {
  // The cast holds for ports made by createTap(), which are the only ones to pass here.
  return static_cast<X11TapPort&>(port).observer != nullptr;
}

}  // namespace stenor
