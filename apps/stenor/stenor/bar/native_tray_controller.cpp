/*
 * Keeps the bar's model in line with the runtime and turns commands and hover into words sent,
 * dismissed receipts or layouts. sync() is the centre: runtime callbacks, the expiry timer, the
 * setters and dismissals all lead to it, and it derives the phase, announces what is new, starts
 * or stops timers, then redraws on a change and asks for an unforced layout. Changes of placement,
 * orientation or appearance pass through applyPlacementMode() first, so that the runtime knows
 * them before the pass reads it. Timers live in Work handles, and dropping a handle ends its
 * timer.
 */
#include "stenor/bar/native_tray_controller.h"

#include <algorithm>
#include <chrono>

namespace stenor {

namespace {

double secondsBetween(foundation::SystemTime from, foundation::SystemTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Tells the caller whether the field really changed, so that an unchanged value need not cause a
// redraw.
template <typename T>
bool assignIfChanged(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

}  // namespace

NativeTrayController::NativeTrayController(HUDRuntime& runtime, TrayPreset preset,
                                           std::function<void(const std::string&)> action,
                                           NativeTrayEnvironment environment)
    : runtime_(runtime),
      preset_(std::move(preset)),
      action_(std::move(action)),
      environment_(std::move(environment)),
      scheduler_(*environment_.scheduler),
      style_(HUDStyle::vantle()) {
  placement_ = HUDPlacementState::load(runtime_.statusDirectory(), screens());
  window_ = environment_.makeWindow(*this);
  model_.vertical = placement_.vertical;
  model_.appearance = HUDAppearance::load(runtime_.statusDirectory());
  model_.assets = assetFiles();
  // Reads the placement, orientation and appearance loaded above, so it has to follow them; it
  // also has to come before the first sync().
  applyPlacementMode();
  // Callbacks hold a weak pointer, so they do not prolong alive_; it expires with the controller's
  // members, and a late callback then returns without touching `this`.
  std::weak_ptr<bool> alive = alive_;
  runtime_.setOnStateChange([this, alive] {
    if (!alive.expired()) sync();
  });
  runtime_.setOnReceipt([this, alive] {
    if (!alive.expired()) sync();
  });
  // The active screen follows the application in front and the workspace.
  if (environment_.watchDesktop)
    desktopWatch_ = environment_.watchDesktop([this, alive] {
      if (!alive.expired()) layout(false);
    });
  sync();
  window_->orderFront();
}

// The runtime outlives the controller, so its two callbacks are taken back here.
NativeTrayController::~NativeTrayController() {
  runtime_.setOnStateChange(nullptr);
  runtime_.setOnReceipt(nullptr);
  *alive_ = false;
}

// The notch has a canvas of its own; a bar in any other mode, a free one included, is drawn as the
// bottom pill.
HUDPlacementMode NativeTrayController::canvasPlacement() const {
  return placement_.mode == HUDPlacementMode::notch ? HUDPlacementMode::notch : HUDPlacementMode::bottomPill;
}

void NativeTrayController::applyPlacementMode() {
  // Live partials need both the notch and the live-words element at the appearance's level, so a
  // change to either one must come through here.
  const bool liveWords = model_.appearance.elements.enabled(HUDElement::liveWords, model_.appearance.level);
  runtime_.setWantsLivePartials(placement_.mode == HUDPlacementMode::notch && liveWords);
  runtime_.setHUDPlacement(std::string(placementModeText(placement_.mode)));
  runtime_.setHUDVertical(placement_.vertical);
  bool notchAvailable = false;
  for (const HUDScreen& screen : screens()) notchAvailable = notchAvailable || screen.notchHeight > 0;
  runtime_.setNotchAvailable(notchAvailable);
  redraw();
}

void NativeTrayController::setPlacement(HUDPlacementMode mode) {
  placement_.mode = mode;
  placement_.persist(runtime_.statusDirectory());
  applyPlacementMode();
  sync();
  layout(true);
}

void NativeTrayController::setVertical(bool vertical) {
  if (vertical == placement_.vertical) return;
  // The place is resolved while placement_ still has its old orientation, because reorient()
  // starts from that result. When nothing resolves, only the flag turns.
  if (const auto resolved = placement_.resolve(screens(), activeScreen())) {
    placement_.reorient(vertical, resolved->first);
  } else {
    placement_.vertical = vertical;
  }
  model_.vertical = vertical;
  placement_.persist(runtime_.statusDirectory());
  applyPlacementMode();
  sync();
  layout(true);
}

std::map<std::string, fs::path> NativeTrayController::assetFiles() const {
  const auto statusDir = runtime_.statusDirectory();
  if (!statusDir || !environment_.assetFiles) return {};
  return environment_.assetFiles(statusDir);
}

void NativeTrayController::applyAppearance(const HUDAppearance& appearance) {
  model_.assets = assetFiles();
  model_.appearance = appearance;
  applyPlacementMode();
  sync();
  layout(true);
}

void NativeTrayController::setPreset(TrayPreset preset) {
  preset_ = std::move(preset);
  sync();
}

// Counts from the receipt's creation, not from when the bar first reads it: a failure with an
// action read 5 s late shows for 1 more second. The result is set for every outcome, and
// derivePhase() dereferences it unchecked.
std::optional<foundation::SystemTime> NativeTrayController::receiptExpiry(const DictationReceipt& receipt) const {
  double seconds = kDoneSeconds;
  switch (receipt.outcome.kind()) {
    case DictationOutcome::Kind::failed:
      seconds = receipt.outcome.action() ? kFailedWithActionSeconds : kFailedSeconds;
      break;
    case DictationOutcome::Kind::nothingHeard: seconds = kNothingHeardSeconds; break;
    default: break;
  }
  return receipt.createdAt + std::chrono::duration_cast<foundation::SystemTime::duration>(
                                 std::chrono::duration<double>(seconds));
}

// The order of the tests is the priority: a running capture hides a receipt, and a dismissed or
// expired receipt reads as idle. At the expiry instant itself the bar is already idle, so the pass
// timed for that moment clears it.
DictationHUDPhase NativeTrayController::derivePhase(foundation::SystemTime now) const {
  const std::string capture = runtime_.captureState();
  if (capture == "recording") return DictationHUDPhase::recording();
  if (capture == "processing") return DictationHUDPhase::processing(runtime_.pipelineStage());
  const auto receipt = runtime_.receipt();
  if (!receipt || receipt->id == dismissedReceiptId_) return DictationHUDPhase::idle();
  if (now < *receiptExpiry(*receipt)) return DictationHUDPhase::outcome(*receipt);
  return DictationHUDPhase::idle();
}

// Says a text once, however many passes report it. An absent value clears `stored` silently, so
// the same text is said again if it returns after a gap.
void NativeTrayController::announceIfNew(const std::optional<std::string>& value,
                                         std::optional<std::string>& stored) {
  if (value && stored != value) {
    window_->announce(*value);
    stored = value;
    redraw();
  } else if (!value && stored) {
    stored.reset();
    redraw();
  }
}

void NativeTrayController::sync() {
  const foundation::SystemTime now = scheduler_.now();
  const DictationHUDPhase phase = derivePhase(now);
  const auto kind = phase.kind();
  // Compares with the phase of the previous pass, so it must run before model_.phase is
  // overwritten below.
  if (phase.announcesDifferently(model_.phase))
    if (const auto text = phase.announcement()) window_->announce(*text);
  model_.recordingStartedAt = runtime_.startedAt();
  model_.cleanup = runtime_.activeDictationCleanup().value_or(
      DictationPreferences::load(runtime_.statusDirectory()).cleanup);
  announceIfNew(kind == DictationHUDPhase::Kind::recording ? runtime_.captureWarning() : std::nullopt,
                model_.limitWarning);
  const auto busy = runtime_.busyNotice(now);
  announceIfNew(busy, model_.busyNotice);
  const auto warning = kind == DictationHUDPhase::Kind::idle ? blockingWarning() : std::nullopt;
  bool changed = assignIfChanged(model_.warning, warning);
  // The assignment stands left of || so that it always runs. The other way round, a changed
  // warning would skip it and leave the old phase in the model.
  changed = assignIfChanged(model_.phase, phase) || changed;
  if (!dragging_ && !reconcileHover() && model_.hovered) setHovered(false);
  // The check for an existing timer lets many passes during one recording share one meter timer
  // instead of restarting it each time.
  if (kind == DictationHUDPhase::Kind::recording && !bandsTimer_) {
    std::weak_ptr<bool> alive = alive_;
    bandsTimer_ = scheduler_.every(std::chrono::duration<double>(1.0 / 30), [this, alive] {
      if (!alive.expired()) tickRecording();
    });
  } else if (kind != DictationHUDPhase::Kind::recording && bandsTimer_) {
    bandsTimer_.reset();
    model_.bands = silentMeterBands();
    model_.liveText.clear();
    changed = true;
  }
  // Each pass drops the previous wake-up and plans one for whichever ends first, receipt or busy
  // notice. With ends 1.6 s and 2 s away, the pass runs again at 1.6 s and plans the other then.
  expiryWork_.reset();
  std::optional<foundation::SystemTime> earliest;
  if (kind == DictationHUDPhase::Kind::outcome) earliest = receiptExpiry(*phase.receipt());
  if (busy) {
    if (const auto until = runtime_.busyPressUntil()) earliest = earliest ? std::min(*earliest, *until) : *until;
  }
  if (earliest) {
    std::weak_ptr<bool> alive = alive_;
    // The floor of 0.01 s keeps an end that has already passed from giving a zero or negative
    // delay.
    const double delay = std::max(secondsBetween(now, *earliest), 0.01);
    expiryWork_ = scheduler_.after(std::chrono::duration<double>(delay), [this, alive] {
      if (!alive.expired()) sync();
    });
  }
  if (changed) redraw();
  layout(false);
}

void NativeTrayController::tickRecording() {
  runtime_.refreshLivePartial();
  model_.bands = runtime_.volumeBands();
  if (runtime_.wantsLivePartials()) assignIfChanged(model_.liveText, runtime_.livePartialText());
  redraw();
}

std::optional<HUDWarning> NativeTrayController::blockingWarning() const {
  return environment_.blockingWarning ? environment_.blockingWarning(runtime_.statusDirectory()) : std::nullopt;
}

void NativeTrayController::handle(const HUDCommand& command) {
  switch (command.kind()) {
    case HUDCommand::Kind::perform:
      environment_.performAction(*command.action(), runtime_.statusDirectory());
      // The receipt goes as soon as its remedy is asked for, without waiting for its display time.
      handle(HUDCommand::dismissReceipt());
      break;
    case HUDCommand::Kind::primary: primaryClick(); break;
    case HUDCommand::Kind::start: action_(selectedMode_); break;
    case HUDCommand::Kind::stop: action_("__stop"); break;
    case HUDCommand::Kind::cancel: action_("__cancel"); break;
    case HUDCommand::Kind::dismissReceipt:
      // Dismisses the receipt the model shows, not the runtime's latest, so one that arrived since
      // the last pass still gets its turn.
      if (model_.phase.kind() == DictationHUDPhase::Kind::outcome) dismissedReceiptId_ = model_.phase.receipt()->id;
      sync();
      break;
    case HUDCommand::Kind::showCleanupMenu: environment_.showCleanupMenu(model_.cleanup); break;
  }
}

void NativeTrayController::primaryClick() {
  switch (model_.phase.kind()) {
    case DictationHUDPhase::Kind::idle:
      if (!model_.warning) action_(selectedMode_);
      break;
    case DictationHUDPhase::Kind::recording: action_("__stop"); break;
    case DictationHUDPhase::Kind::processing: break;
    case DictationHUDPhase::Kind::outcome:
      dismissedReceiptId_ = model_.phase.receipt()->id;
      sync();
      break;
  }
}

void NativeTrayController::hover(bool inside) {
  if (inside) {
    if (environment_.hotkeyHint) {
      if (assignIfChanged(model_.hotkey, environment_.hotkeyHint(runtime_.statusDirectory()))) redraw();
    }
    if (!model_.hovered) setHovered(true);
    return;
  }
  // A leave during a drag is dropped; once the drag is over, the hover watch or the next pass ends
  // the hover if the pointer is gone.
  if (dragging_ || !model_.hovered) return;
  setHovered(false);
}

void NativeTrayController::setHovered(bool hovered) {
  model_.hovered = hovered;
  hoverWatch_.reset();
  if (hovered) {
    std::weak_ptr<bool> alive = alive_;
    // Ends a hover within 0.2 s of the pointer leaving even when no
    // leave event arrives (a window that moved away under a still pointer).
    hoverWatch_ = scheduler_.every(std::chrono::duration<double>(0.2), [this, alive] {
      if (alive.expired() || dragging_) return;
      if (!reconcileHover() && model_.hovered) setHovered(false);
    });
  }
  redraw();
  queueLayout();
}

// Merges the requests made before the next turn into one layout. The flag is cleared before
// layout() runs, so a request made during it queues another.
void NativeTrayController::queueLayout() {
  if (layoutPending_) return;
  layoutPending_ = true;
  std::weak_ptr<bool> alive = alive_;
  scheduler_.nextTurn([this, alive] {
    if (alive.expired()) return;
    layoutPending_ = false;
    layout(false);
  });
}

void NativeTrayController::redraw() {
  if (window_) window_->setNeedsDisplay();
}

}  // namespace stenor
