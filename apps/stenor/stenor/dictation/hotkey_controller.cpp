/*
 * Merges hotkey reports from the event tap, the X11 grab and a monitor of unclaimed keys into one
 * series of presses and releases. Tap and monitor reports are posted to the main thread first; the
 * grab's handler calls dispatch() directly. dispatch() drops copies and events that do not fit the
 * held state, then emit() tells the owner. apply() sets the hotkey and maintain() restores a path
 * that was lost. Leases taken by suspend() silence everything until the last one is resumed or
 * expires.
 */
#include "stenor/dictation/hotkey_controller.h"

#include "stenor/foundation/hotkey_settings.h"

namespace stenor {

// dictationHotkeySource() parses these same strings, so changing one changes what it accepts.
std::string_view rawValue(DictationHotkeySource source) {
  switch (source) {
    case DictationHotkeySource::eventTap: return "event tap";
    case DictationHotkeySource::carbon: return "Carbon";
    case DictationHotkeySource::leak: return "leaked key";
    case DictationHotkeySource::suspended: return "paused for recording";
  }
  return "";
}

// Wording for display, different from the raw value only for the tap and the grab: carbon is
// "Carbon" raw and "X11 grab" here.
std::string_view displayName(DictationHotkeySource source) {
  switch (source) {
    case DictationHotkeySource::eventTap: return "key-event watch";
    case DictationHotkeySource::carbon: return "X11 grab";
    case DictationHotkeySource::leak:
    case DictationHotkeySource::suspended: break;
  }
  return rawValue(source);
}

std::optional<DictationHotkeySource> dictationHotkeySource(std::string_view raw) {
  // The list is kept by hand: a new source missing from it would have a raw value that cannot be
  // parsed back.
  for (auto source : {DictationHotkeySource::eventTap, DictationHotkeySource::carbon, DictationHotkeySource::leak,
                      DictationHotkeySource::suspended})
    if (rawValue(source) == raw) return source;
  return std::nullopt;
}

namespace {

using Job = std::function<void(NativeHotkeyController&)>;

// Posts `job` to the main thread, where it runs only while the controller
// behind `weak` still exists. Safe from any thread: it touches no member.
void postIfAlive(HotkeyKeySource& keys, const std::weak_ptr<NativeHotkeyController*>& weak, Job job) {
  keys.postToMain([weak, job = std::move(job)] {
    // The shared cell goes with the controller's self_, so after its destruction lock() gives null
    // and the job is dropped.
    if (auto self = weak.lock()) job(**self);
  });
}

}  // namespace

NativeHotkeyController::NativeHotkeyController(HotkeyKeySource& keys, dispatch::Clock& clock, OnEvent onEvent,
                                               OnLeak onLeak, OnTapDisabled onTapDisabled)
    : keys_(keys),
      clock_(clock),
      onEvent_(std::move(onEvent)),
      onLeak_(std::move(onLeak)),
      onTapDisabled_(std::move(onTapDisabled)),
      self_(std::make_shared<NativeHotkeyController*>(this)) {
  // The posted callbacks hold this weak pointer and the key source instead of the controller,
  // because a job may still be waiting when the controller is gone.
  std::weak_ptr<NativeHotkeyController*> weak = self_;
  HotkeyKeySource* source = &keys_;
  tap_ = DictationHotkeyTap::create(
      keys_.tapSystem(),
      [source, weak](bool pressed) {
        postIfAlive(*source, weak,
                    [pressed](NativeHotkeyController& c) { c.dispatch(pressed, DictationHotkeySource::eventTap); });
      },
      [source, weak](DictationHotkeyTapDisable reason, DictationHotkeyTapCounters counters) {
        postIfAlive(*source, weak, [reason, counters](NativeHotkeyController& c) { c.tapDisabled(reason, counters); });
      });
  const int status =
      keys_.installHotkeyHandler([this](bool pressed) { dispatch(pressed, DictationHotkeySource::carbon); });
  handlerInstalled_ = status == kHotkeyStatusOK;
  if (!handlerInstalled_) lastError_ = "event-handler-registration-failed-" + std::to_string(status);
  leakMonitorInstalled_ = keys_.installKeyMonitor([source, weak](const ObservedKey& key) {
    postIfAlive(*source, weak, [key](NativeHotkeyController& c) {
      c.observeUnclaimedKey(key.keyCode, key.flags, key.keyDown, key.isRepeat);
    });
  });
}

NativeHotkeyController::~NativeHotkeyController() {
  // The paths are cut before the members go. The grab's handler holds a bare pointer to this
  // object, so it must be removed here.
  tap_->shutdown();
  keys_.installKeyMonitor(nullptr);
  keys_.installHotkeyHandler(nullptr);
  unregisterCarbon();
}

// Dereferences settings_, so callers check first that it is set.
void NativeHotkeyController::emit(bool pressed, DictationHotkeySource source) {
  // A copy: the callback may apply new settings.
  const NativeTriggerSettings settings = *settings_;
  if (onEvent_) onEvent_(settings, pressed, source);
}

void NativeHotkeyController::dispatch(bool pressed, DictationHotkeySource source) {
  if (!settings_) return;
  const dispatch::SteadyTime now = clock_.now();
  // Has to come before the gate. If the tap reports press and release and the grab's copy of the
  // press arrives late, the gate is open again and would pass it as a second press.
  if (twins_.isTwin(pressed, source, now)) return;
  if (pressed) {
    // After the tap was off, the release may have been missed; a new press is then let through
    // although the gate still says held.
    if (gate_.held && !gate_.releaseMayBeLost) return;  // the same press from a second path
    gate_.held = true;
  } else {
    if (!gate_.held) return;
    gate_.held = false;
  }
  gate_.releaseMayBeLost = false;
  emit(pressed, source);
  // Only a press needs this: the copy of a release finds the gate no longer held and stops there.
  if (pressed) twins_.expectTwin(source, now);
}

void NativeHotkeyController::tapDisabled(DictationHotkeyTapDisable reason, DictationHotkeyTapCounters counters) {
  lastTapDisabledAt_ = clock_.wallNow();
  if (gate_.held) gate_.releaseMayBeLost = true;
  twins_.clear();  // the tap may have missed reports while it was off
  // Gives the hotkey another path while the tap is off; does nothing when the grab is already
  // held.
  registerCarbon();
  if (onTapDisabled_) onTapDisabled_(reason, counters);
}

void NativeHotkeyController::registerCarbon() {
  // A hotkey without a key code cannot be grabbed, so it depends on the tap alone.
  if (hotkeyRegistered_ || !settings_ || !settings_->hotkey.keyCode) return;
  const int status = keys_.registerHotkey(*settings_->hotkey.keyCode, carbonModifiers(settings_->hotkey.modifiers));
  if (status == kHotkeyStatusOK) {
    hotkeyRegistered_ = true;
    lastError_.reset();
  } else {
    lastError_ = "hotkey-registration-failed-" + std::to_string(status);
  }
}

void NativeHotkeyController::unregisterCarbon() {
  if (!hotkeyRegistered_) return;
  keys_.unregisterHotkey();
  hotkeyRegistered_ = false;
}

bool NativeHotkeyController::apply(const std::optional<NativeTriggerSettings>& settings) {
  // Unchanged settings must not reset the gate, or the release of a key now held would be dropped.
  if (settings == settings_) {
    maintain();
    return registered();
  }
  // The old hotkey's state must not judge the new one: with held left true, the first new press
  // would be dropped.
  gate_ = {};
  twins_.clear();
  leakedKeyDown_ = false;
  settings_ = settings;
  // While suspended the settings are only stored; endSuspension() hands them to the tap later.
  if (isSuspended()) return registered();
  tap_->setTarget(settings_ ? std::optional(settings_->hotkey) : std::nullopt);
  return rearm();
}

// Leaves gate_ alone, so a press in progress survives; observeUnclaimedKey() relies on this when
// it re-arms right after emitting one.
bool NativeHotkeyController::rearm() {
  twins_.clear();  // the paths start afresh
  unregisterCarbon();
  lastError_.reset();
  if (isSuspended() || !settings_) return false;
  tap_->ensureRunning();
  registerCarbon();
  return registered();
}

void NativeHotkeyController::maintain() {
  if (!settings_ || isSuspended()) return;
  tap_->ensureRunning();
  registerCarbon();
}

bool NativeHotkeyController::registered() {
  if (!settings_) return false;
  // Either path is enough for the hotkey to work.
  return tap_->isActive() || hotkeyRegistered_;
}

DictationHotkeyHealth NativeHotkeyController::health() {
  DictationHotkeyHealth health;
  health.tapActive = tap_->isActive();
  health.carbonRegistered = hotkeyRegistered_;
  health.suspended = isSuspended();
  health.tap = tap_->state().counters;
  health.lastTapDisabledAt = lastTapDisabledAt_;
  health.leaks = leaks_;
  health.lastLeakAt = lastLeakAt_;
  return health;
}

bool NativeHotkeyController::suspend(const std::string& clientId, foundation::SystemTime now) {
  const bool wasSuspended = isSuspended();
  // The same client asking again moves the end of its lease. The lease is stored before the emit
  // below, so the callback already finds the controller suspended.
  suspensions_.leases[clientId] = now + kSuspensionLease;
  if (wasSuspended) return false;
  // Closes a press in progress with a release, since the real one will not be reported any more.
  if (gate_.held && settings_) {
    gate_ = {};
    emit(false, DictationHotkeySource::suspended);
  }
  twins_.clear();
  leakedKeyDown_ = false;
  tap_->clearTarget();
  unregisterCarbon();
  return true;  // the tap thread keeps running but lets every key through
}

// Call only when no lease is left; otherwise rearm() returns before it restores the paths.
void NativeHotkeyController::endSuspension() {
  gate_ = {};
  twins_.clear();
  leakedKeyDown_ = false;
  tap_->setTarget(settings_ ? std::optional(settings_->hotkey) : std::nullopt);
  rearm();
}

bool NativeHotkeyController::resume(const std::string& clientId) {
  const bool hadLease = suspensions_.leases.erase(clientId) > 0;
  // With leases of A and B, resuming A returns false and resuming B returns true. A client without
  // a lease never causes a re-arm.
  if (!hadLease || isSuspended()) return false;
  endSuspension();
  return true;
}

bool NativeHotkeyController::expireSuspensions(foundation::SystemTime now) {
  // Without this check each call with no leases would end a suspension that never was and reset
  // the gate under a held key.
  if (!isSuspended()) return false;
  // A lease that ends exactly now is over.
  std::erase_if(suspensions_.leases, [now](const auto& lease) { return lease.second <= now; });
  if (isSuspended()) return false;
  endSuspension();
  return true;
}

void NativeHotkeyController::observeUnclaimedKey(std::int64_t keyCode, std::uint64_t flags, bool keyDown,
                                                 bool isRepeat) {
  if (isSuspended() || !settings_ || !settings_->hotkey.keyCode) return;
  if (keyCode != static_cast<std::int64_t>(*settings_->hotkey.keyCode)) return;
  if (!keyDown) {
    // Only the release of a press counted as leaked matters. Modifiers are not compared, as they
    // may have been let go first.
    if (!leakedKeyDown_) return;
    leakedKeyDown_ = false;
    if (gate_.held) {
      gate_ = {};
      twins_.clear();
      emit(false, DictationHotkeySource::leak);
    }
    return;
  }
  // A repeat would count the same leak again, and other modifiers make it a different shortcut.
  if (isRepeat || (flags & kHotkeyEventFlagsMask) != eventFlags(settings_->hotkey.modifiers)) return;
  ++leaks_;
  lastLeakAt_ = clock_.wallNow();
  // Built before rearm(), so the message reports the paths as they were when the key got through.
  if (onLeak_) onLeak_(leakMessage());
  leakedKeyDown_ = true;
  // The leaked key still counts as a press.
  if (settings_ && (!gate_.held || gate_.releaseMayBeLost)) {
    gate_ = {true, false};
    emit(true, DictationHotkeySource::leak);
  }
  rearm();
}

std::string NativeHotkeyController::leakMessage() {
  const auto counters = tap_->state().counters;
  // Three answers are possible: an empty value is reported as "unknown", not as "off".
  const std::optional<bool> secureInput = keys_.secureInputEnabled();
  return "Dictation hotkey " + formatHotkeyLabel(settings_->hotkey.label) + " reached " +
         keys_.frontmostApplicationId().value_or("unknown") + " (key-event watch " +
         (tap_->isActive() ? "active" : "inactive") + ", X11 grab " + (hotkeyRegistered_ ? "held" : "not held") +
         ", secure input " + (secureInput ? (*secureInput ? "on" : "off") : "unknown") + ", accessibility " +
         (keys_.tapSystem().isTrusted() ? "granted" : "missing") + ", key-event watch disabled " +
         std::to_string(counters.disabledByTimeout) + "× by timeout and " +
         std::to_string(counters.disabledByUserInput) + "× by user input); re-arming.";
}

}  // namespace stenor
