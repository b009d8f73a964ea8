/*
 * Matches key events against one target chord, tells the event thread whether to swallow each, and
 * reports the chord's presses and releases through a callback. The main thread sets the target and
 * starts the port, whose handler leads back into handle(). The target, the held key and the
 * counters sit behind one lock and the port behind another, so a new target takes effect at the
 * next event without restarting the thread.
 */
#include "stenor/dictation/hotkey_tap.h"

namespace stenor {

std::shared_ptr<DictationHotkeyTap> DictationHotkeyTap::create(DictationHotkeyTapSystem& system, OnPress onPress,
                                                               OnDisabled onDisabled) {
  return std::shared_ptr<DictationHotkeyTap>(
      new DictationHotkeyTap(system, std::move(onPress), std::move(onDisabled)));
}

DictationHotkeyTap::DictationHotkeyTap(DictationHotkeyTapSystem& system, OnPress onPress, OnDisabled onDisabled)
    : system_(system), onPress_(std::move(onPress)), onDisabled_(std::move(onDisabled)) {}

void DictationHotkeyTap::setTarget(const std::optional<NativeTriggerHotkey>& hotkey) {
  std::lock_guard lock(stateMu_);
  if (hotkey && hotkey->keyCode)
    state_.target = Target{static_cast<std::int64_t>(*hotkey->keyCode), eventFlags(hotkey->modifiers)};
  else
    state_.target.reset();
  // A key held across a change of target is forgotten: its key-up then finds no held key, passes
  // through and reports no release.
  state_.heldKeyCode.reset();
}

void DictationHotkeyTap::clearTarget() {
  std::lock_guard lock(stateMu_);
  state_.target.reset();
  state_.heldKeyCode.reset();
}

std::shared_ptr<DictationHotkeyTapPort> DictationHotkeyTap::port() {
  std::lock_guard lock(portMu_);
  return port_;
}

void DictationHotkeyTap::ensureRunning() {
  // port() hands out a shared copy, so the port stays alive through these calls even if shutdown()
  // takes it meanwhile.
  if (auto existing = port()) {
    if (!system_.isEnabled(*existing)) system_.enable(*existing);
    return;
  }
  if (!system_.isTrusted()) return;  // the shortcut rests on the registration alone
  {
    std::lock_guard lock(startingMu_);
    // The flag stays true after a successful start, so one object starts at most one port; only a
    // failed createTap() clears it.
    if (starting_) return;
    starting_ = true;
  }
  // The handler lives as long as the tap's thread may call it. A strong reference in it would let
  // the tap, its port and the handler keep one another alive.
  std::weak_ptr<DictationHotkeyTap> weak = weak_from_this();
  std::shared_ptr<DictationHotkeyTapPort> created =
      system_.createTap([weak](TapEventType type, const TapKeyEvent& event) {
        if (auto tap = weak.lock()) return tap->handle(type, event);
        return TapVerdict::pass;
      });
  if (!created) {
    std::lock_guard lock(startingMu_);
    starting_ = false;  // a later call tries again
    return;
  }
  system_.enable(*created);
  std::lock_guard lock(portMu_);
  port_ = std::move(created);
}

void DictationHotkeyTap::shutdown() {
  std::shared_ptr<DictationHotkeyTapPort> stopping;
  {
    std::lock_guard lock(portMu_);
    stopping = std::move(port_);
  }
  stopping.reset();  // joins the tap thread outside the lock it may take
}

TapVerdict DictationHotkeyTap::handle(TapEventType type, const TapKeyEvent& event) {
  switch (type) {
    case TapEventType::disabledByTimeout:
      noteDisabled(DictationHotkeyTapDisable::timeout);
      return TapVerdict::pass;
    case TapEventType::disabledByUserInput:
      noteDisabled(DictationHotkeyTapDisable::userInput);
      return TapVerdict::pass;
    case TapEventType::keyDown:
    case TapEventType::keyUp:
      return handleKey(type, event);
    case TapEventType::other:
      break;
  }
  return TapVerdict::pass;
}

void DictationHotkeyTap::noteDisabled(DictationHotkeyTapDisable reason) {
  DictationHotkeyTapCounters counters;
  {
    std::lock_guard lock(stateMu_);
    if (reason == DictationHotkeyTapDisable::timeout)
      ++state_.counters.disabledByTimeout;
    else
      ++state_.counters.disabledByUserInput;
    // Copied under the lock, so the callback gets one consistent pair of counters without holding
    // it.
    counters = state_.counters;
  }
  // Once shutdown() has taken the port, a notice is still counted but nothing is re-enabled or
  // reported.
  if (auto existing = port()) {
    system_.enable(*existing);
    if (onDisabled_) onDisabled_(reason, counters);
  }
}

// Key-down: the target's flags swallow and report a press, other flags
// pass. Repeats of the held key are swallowed silently. The held key's
// key-up reports the release.
TapVerdict DictationHotkeyTap::handleKey(TapEventType type, const TapKeyEvent& event) {
  const std::uint64_t flags = event.flags & kHotkeyEventFlagsMask;
  std::optional<bool> report;
  TapVerdict verdict = TapVerdict::pass;
  {
    std::lock_guard lock(stateMu_);
    if (!state_.target || state_.target->keyCode != event.keyCode) return TapVerdict::pass;
    const bool flagsMatch = flags == state_.target->flags;
    if (type == TapEventType::keyDown && !event.isRepeat) {
      if (flagsMatch) {
        state_.heldKeyCode = event.keyCode;
        report = true;
        verdict = TapVerdict::swallow;
      } else {
        state_.heldKeyCode.reset();
      }
    } else if (type == TapEventType::keyDown) {
      // The held key is swallowed whatever its modifiers are now, since they may be let go first.
      // A matching repeat with no held key (the target was set while the key was down) becomes
      // held, so its key-up is swallowed too.
      if (state_.heldKeyCode == event.keyCode || flagsMatch) {
        state_.heldKeyCode = event.keyCode;
        verdict = TapVerdict::swallow;
      } else {
        state_.heldKeyCode.reset();
      }
    } else if (state_.heldKeyCode == event.keyCode) {
      // Flags are not compared on the way up: after a press of Ctrl+F12, releasing Ctrl first
      // still ends in a reported release.
      state_.heldKeyCode.reset();
      report = false;
      verdict = TapVerdict::swallow;
    }
  }
  // Called with the lock released, so the callback may use setTarget() or state(), which take it
  // again.
  if (report && onPress_) onPress_(*report);
  return verdict;
}

bool DictationHotkeyTap::hasPort() { return port() != nullptr; }

bool DictationHotkeyTap::isActive() {
  auto existing = port();
  return existing && system_.isEnabled(*existing);
}

DictationHotkeyTap::State DictationHotkeyTap::state() {
  std::lock_guard lock(stateMu_);
  return state_;
}

}  // namespace stenor
