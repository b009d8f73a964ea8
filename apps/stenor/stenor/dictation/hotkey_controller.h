#pragma once
// NativeHotkeyController: makes the dictation shortcut work system-wide and
// keeps it working. It watches the shortcut three ways at once: the tap
// (every key, on its own thread), the system-wide registration (which takes
// the keys from every application) and the monitor of keys that reached
// another application anyway (a leak: counted, treated as a press, and the
// shortcut re-armed). Every press and release passes one gate before it
// reaches onEvent; on X11, where the tap and the registration both report
// each press, the other path's copy of a press is dropped before the gate
// (HotkeyTwinReports). Desktop clients may suspend the shortcut for a few
// seconds at a time while they record a new one.
//
// States: off (no settings), armed (settings, no lease: tap target set
// and/or registration held), suspended (leases: no target, no
// registration). apply() moves between off and armed; suspend() from armed
// to suspended; resume() and expireSuspensions() back, re-arming;
// maintain() repairs an armed shortcut.
//
// Confined to the main thread; callbacks run there. Reports from the tap
// thread arrive as posted jobs that do nothing once the controller is gone.
// The key source and the clock must outlive the controller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/clock.h"
#include "stenor/dictation/dictation_hotkey_health.h"
#include "stenor/dictation/hotkey_key_source.h"
#include "stenor/dictation/hotkey_tap.h"
#include "stenor/dictation/hotkey_twin_reports.h"
#include "stenor/dictation/trigger_settings.h"

namespace stenor {

enum class DictationHotkeySource { eventTap, carbon, leak, suspended };

// "event tap", "Carbon", "leaked key", "paused for recording".
std::string_view rawValue(DictationHotkeySource source);
std::optional<DictationHotkeySource> dictationHotkeySource(std::string_view raw);
// The source as a person reads it, named after what runs here: "key-event
// watch" (the XInput2 observer in the tap's place), "X11 grab" (the passive
// grab in the registration's place), "leaked key", "paused for recording".
std::string_view displayName(DictationHotkeySource source);

struct DictationHotkeyGate {
  bool held = false;              // a press went out and its release not yet
  bool releaseMayBeLost = false;  // the tap was switched off while held
};

struct HotkeySuspensions {
  std::map<std::string, foundation::SystemTime> leases;  // client id -> expiry
};

class NativeHotkeyController {
 public:
  static constexpr std::chrono::seconds kSuspensionLease{6};

  using OnEvent = std::function<void(const NativeTriggerSettings&, bool pressed, DictationHotkeySource)>;
  using OnLeak = std::function<void(const std::string& message)>;
  using OnTapDisabled = std::function<void(DictationHotkeyTapDisable, DictationHotkeyTapCounters)>;

  NativeHotkeyController(HotkeyKeySource& keys, dispatch::Clock& clock, OnEvent onEvent, OnLeak onLeak,
                         OnTapDisabled onTapDisabled);
  ~NativeHotkeyController();  // stops the tap's thread
  NativeHotkeyController(const NativeHotkeyController&) = delete;
  NativeHotkeyController& operator=(const NativeHotkeyController&) = delete;

  // Watches `settings` (none: off); returns whether the shortcut is
  // registered afterwards. While suspended the settings are only stored.
  bool apply(const std::optional<NativeTriggerSettings>& settings);
  // Upkeep: re-enables or starts the tap and retries the registration.
  void maintain();
  bool registered();
  DictationHotkeyHealth health();

  // True when this call suspended a shortcut that was not suspended.
  bool suspend(const std::string& clientId, foundation::SystemTime now);
  // True when this call ended the last lease and re-armed the shortcut.
  bool resume(const std::string& clientId);
  // True when the last lease expired now and the shortcut was re-armed.
  bool expireSuspensions(foundation::SystemTime now);

  const std::optional<std::string>& lastError() const { return lastError_; }
  const std::optional<NativeTriggerSettings>& settings() const { return settings_; }
  bool carbonRegistered() const { return hotkeyRegistered_; }
  bool tapActive() { return tap_->isActive(); }
  const DictationHotkeyGate& gate() const { return gate_; }

 private:
  void dispatch(bool pressed, DictationHotkeySource source);
  void observeUnclaimedKey(std::int64_t keyCode, std::uint64_t flags, bool keyDown, bool isRepeat);
  void tapDisabled(DictationHotkeyTapDisable reason, DictationHotkeyTapCounters counters);
  bool rearm();
  void registerCarbon();
  void unregisterCarbon();
  void endSuspension();
  bool isSuspended() const { return !suspensions_.leases.empty(); }
  std::string leakMessage();
  void emit(bool pressed, DictationHotkeySource source);  // settings_ must be set

  HotkeyKeySource& keys_;
  dispatch::Clock& clock_;
  bool hotkeyRegistered_ = false;  // the registration is held
  bool handlerInstalled_ = false;
  bool leakMonitorInstalled_ = false;
  std::shared_ptr<DictationHotkeyTap> tap_;
  std::optional<NativeTriggerSettings> settings_;
  DictationHotkeyGate gate_;
  HotkeyTwinReports twins_;  // cleared with the gate
  bool leakedKeyDown_ = false;
  HotkeySuspensions suspensions_;
  std::int64_t leaks_ = 0;
  std::optional<foundation::SystemTime> lastLeakAt_;
  std::optional<foundation::SystemTime> lastTapDisabledAt_;
  OnEvent onEvent_;
  OnLeak onLeak_;
  OnTapDisabled onTapDisabled_;
  std::optional<std::string> lastError_;
  // Posted jobs hold this weakly: expired means the controller is gone.
  std::shared_ptr<NativeHotkeyController*> self_;
};

}  // namespace stenor
