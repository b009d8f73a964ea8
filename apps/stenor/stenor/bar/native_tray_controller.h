#pragma once
// NativeTrayController: the dictation bar. It owns the bar's window and
// model, pulls the dictation state out of the runtime into the model (the
// state pass, sync), places and sizes the window on the right screen
// (layout), and turns clicks, hover, drags and the context menu into
// commands: the words "talk" (start), "__stop" and "__cancel" handed to the
// service's command performer.
//
// Construction builds and shows the bar; the service keeps the controller
// for the life of the process. Everything the controller needs of the
// desktop comes in through NativeTrayEnvironment, so tests drive it with a
// manual clock, scripted screens and a window of their own.
//
// Main thread only. Every callback it installs (runtime, timers, window)
// stops with the controller.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stenor/bar/hud_bar_layout.h"
#include "stenor/bar/hud_model.h"
#include "stenor/bar/hud_morph.h"
#include "stenor/bar/hud_placement.h"
#include "stenor/bar/hud_runtime.h"
#include "stenor/bar/hud_scheduler.h"
#include "stenor/bar/hud_waveform_timeline.h"
#include "stenor/bar/hud_window.h"
#include "stenor/foundation/tray_preset.h"

namespace stenor {

using foundation::CGPoint;
using foundation::CGRect;
using foundation::CGSize;

struct NativeTrayEnvironment {
  HUDScheduler* scheduler = nullptr;  // required; must outlive the controller
  std::function<std::vector<HUDScreen>()> screens;
  std::function<std::optional<HUDScreen>()> activeScreen;
  // Calls back when the desktop brings another application to the front or
  // switches workspace; the watch lasts as long as the handle it returns.
  std::function<std::unique_ptr<HUDScheduler::Work>(std::function<void()>)> watchDesktop;
  std::function<std::unique_ptr<HUDWindow>(HUDWindowInput&)> makeWindow;
  // The idle bar's microphone warning for the status directory.
  std::function<std::optional<HUDWarning>(const std::optional<fs::path>&)> blockingWarning;
  // The image library's files by image id, for the status directory (none
  // without one).
  std::function<std::map<std::string, fs::path>(const std::optional<fs::path>&)> assetFiles;
  std::function<HUDColorScheme()> colorScheme = [] { return HUDColorScheme::dark; };
  std::function<bool()> reduceMotion = [] { return false; };
  // The full menu over the bar, and the cleanup choices alone.
  std::function<void()> showMenu = [] {};
  std::function<void(DictationPreferences::Cleanup)> showCleanupMenu = [](DictationPreferences::Cleanup) {};
  // Carries out an outcome's remedy; its result is not read.
  std::function<void(const OutcomeAction&, const std::optional<fs::path>&)> performAction =
      [](const OutcomeAction&, const std::optional<fs::path>&) {};
  // The shortcut hint, re-read whenever the pointer enters the bar.
  std::function<std::optional<HUDHotkeyHint>(const std::optional<fs::path>&)> hotkeyHint;

  // The desktop's: GDK screens, a Panel window, GTK settings, the audio
  // input resolution, the trigger settings, the image library and the
  // root window's active-window and workspace properties.
  static NativeTrayEnvironment desktop(HUDScheduler& scheduler);
};

class NativeTrayController final : public HUDWindowInput {
 public:
  // Receipt display times.
  static constexpr double kFailedWithActionSeconds = 6;
  static constexpr double kFailedSeconds = 4;
  static constexpr double kNothingHeardSeconds = 1.1;
  static constexpr double kDoneSeconds = 1.6;

  // `runtime` must outlive the controller. Builds and shows the bar.
  NativeTrayController(HUDRuntime& runtime, TrayPreset preset, std::function<void(const std::string&)> action,
                       NativeTrayEnvironment environment);
  ~NativeTrayController() override;
  NativeTrayController(const NativeTrayController&) = delete;
  NativeTrayController& operator=(const NativeTrayController&) = delete;

  // Placement and orientation (the contract and the menu).
  const HUDPlacementState& placement() const { return placement_; }
  void setPlacement(HUDPlacementMode mode);
  void setVertical(bool vertical);
  void applyPlacementMode();
  // A new appearance document (after it was stored, or the images changed).
  void applyAppearance(const HUDAppearance& appearance);
  // The contract's tray configuration replaces the preset; nothing draws it.
  void setPreset(TrayPreset preset);

  // The state pass: reads the runtime afresh and brings the model in line.
  void sync();
  void tickRecording();
  std::optional<HUDWarning> blockingWarning() const;
  // Places and sizes the window; unforced layouts that would change nothing stop early.
  void layout(bool force);
  void settle();
  void finishDrag();
  void handle(const HUDCommand& command);
  void hover(bool inside);

  const HUDModel& model() const { return model_; }
  CGRect pillFrame() const { return pillFrame_; }
  CGRect hoverRect() const { return hoverRect_; }
  CGSize canvasOffset() const { return offset_; }
  // Where the bar is drawn now: on its way from its old place to
  // canvasOffset() while the spring runs.
  CGSize drawnOffset() const;
  bool dragging() const { return dragging_; }
  HUDWindow& window() { return *window_; }
  // What one click at a point of the window (view coordinates) asks for:
  // a control's command, the primary click on the rest of the bar, nothing
  // outside it.
  std::optional<HUDCommand> commandAt(CGPoint location) const;
  // A change of the layout key is being morphed on screen.
  bool morphing() const;
  // The index of the layout's item the pointer holds down, if any.
  std::optional<std::size_t> pressedItem() const { return pressedItem_; }

  // HUDWindowInput
  void draw(cairo_t* cr, CGSize size) override;
  void mouseDown(CGPoint location, CGPoint screen, bool control) override;
  void rightMouseDown(CGPoint location) override;
  void pointerMoved(CGPoint location, CGPoint screen) override;
  void mouseUp(CGPoint location) override;
  void pointerCrossed(bool inside) override;
  void activate(std::size_t element) override;

 private:
  DictationHUDPhase derivePhase(foundation::SystemTime now) const;
  std::optional<foundation::SystemTime> receiptExpiry(const DictationReceipt& receipt) const;
  void announceIfNew(const std::optional<std::string>& value, std::optional<std::string>& stored);
  void setHovered(bool hovered);
  void queueLayout();
  void primaryClick();
  void redraw();
  std::map<std::string, fs::path> assetFiles() const;
  CGRect frameFor(CGSize size, const HUDScreen& screen, CGPoint center) const;
  HUDBarLayout currentLayout() const;
  // The bar's rectangle in the window's view coordinates.
  CGRect barRectInView(CGSize barSize) const;
  std::optional<std::size_t> itemAt(const HUDBarLayout& layout, CGPoint location) const;
  CGRect withShadowRoom(CGRect rect) const;
  // The window's frame round `bars`: their shadow room within screenArea_.
  CGRect windowFrame(const CGRect& bars) const;
  CGSize measuredSize(std::optional<bool> hovered) const;
  void updateHoverRect(const CGRect& panelFrame);
  bool reconcileHover();
  HUDPlacementMode canvasPlacement() const;
  std::vector<HUDScreen> screens() const { return environment_.screens(); }
  std::optional<HUDScreen> activeScreen() const { return environment_.activeScreen(); }

  HUDRuntime& runtime_;
  TrayPreset preset_;
  std::function<void(const std::string&)> action_;
  NativeTrayEnvironment environment_;
  HUDScheduler& scheduler_;
  const HUDStyle& style_;
  HUDModel model_;
  CGSize offset_;  // the bar's centre from the window's centre, x right, y down
  // The spring from the bar's old place to offset_, started at springStart_.
  CGSize springFrom_;
  std::optional<foundation::SystemTime> springStart_;
  HUDColorScheme scheme_ = HUDColorScheme::dark;
  std::unique_ptr<HUDWindow> window_;
  HUDPlacementState placement_;
  std::string selectedMode_ = "talk";
  CGRect pillFrame_;
  CGRect hoverFrame_;
  CGRect screenArea_;      // the visible frame of the screen of the last layout
  CGRect hoverRect_;       // in the window's view coordinates, grown by 4
  bool pointerInside_ = false;
  std::unique_ptr<HUDScheduler::Work> bandsTimer_;
  std::unique_ptr<HUDScheduler::Work> expiryWork_;
  std::unique_ptr<HUDScheduler::Work> settleWork_;
  std::unique_ptr<HUDScheduler::Work> hoverWatch_;
  HUDWaveformTimeline waveTimeline_;
  std::unique_ptr<HUDScheduler::Work> frameWork_;  // the waveform's next frame
  std::unique_ptr<HUDScheduler::Work> desktopWatch_;
  bool layoutPending_ = false;
  std::optional<std::int64_t> dismissedReceiptId_;
  bool dragging_ = false;
  // A press in progress: where it started, and whether it became a drag.
  std::optional<CGPoint> pressLocation_;
  CGPoint pressMouse_;
  CGPoint pressOrigin_;
  bool moved_ = false;
  std::optional<std::size_t> pressedItem_;
  // What was drawn last, which a change of layout key morphs from.
  std::optional<HUDModel::LayoutKey> shownKey_;
  HUDBarLayout shownLayout_;
  HUDModel shownModel_;
  std::optional<HUDMorph> morph_;
  std::vector<std::optional<HUDCommand>> accessibleCommands_;  // of the elements last shown to screen readers
  // Cleared on destruction, so work queued for the next turn does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace stenor
