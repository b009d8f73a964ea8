/*
 * Keeps a panel status item in step with the dictation state by polling. Each refresh that passes
 * the throttle settles the icon folder, then the item's visibility, then the menu, and last the
 * icon and its pulse. That order matters: a new item needs the icon path, and the menu and icon
 * need an item that is shown. The state last shown is kept in indicator_, and clearing it forces
 * the icon and menu to be brought up to date. Between refreshes only the pulse timer changes the
 * icon.
 */
#include "stenor/shell/vantle_menu_bar.h"

#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

#include "appkit/image_surface.h"
#include "stenor/shell/menu_gtk.h"
#include "stenor/shell/vantle_status_icon.h"

namespace stenor {

namespace {

using Indicator = VantleMenuModel::Indicator;
using namespace std::chrono_literals;

constexpr auto kRefreshInterval = 200ms;
constexpr auto kIdleCheckInterval = 2s;
constexpr auto kBusyMenuInterval = 1s;
constexpr double kPulseSeconds = 0.15;

// Both the written files and the names given to the panel come from these two helpers, so the two
// cannot drift apart.
std::string stillName(Indicator indicator) { return "vantle-" + std::string(indicatorText(indicator)); }
// Frames count from 0 in the code and from 1 in the names: frame 0 is "vantle-recording-1".
std::string frameName(int frame) { return "vantle-recording-" + std::to_string(frame + 1); }

}  // namespace

// Owns one reference to the indicator and releases it when the item goes.
struct VantleMenuBarController::Item {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // the indicator's
  ~Item() {
    if (indicator != nullptr) g_object_unref(indicator);
  }
};

VantleMenuBarController::VantleMenuBarController(VantleMenuSource& source, VantleMenuBarEnvironment environment)
    : source_(source),
      environment_(std::move(environment)),
      builder_(environment_.updateItem ? environment_.updateItem() : UpdateMenuItem(UpdateStatus{}, false)) {
  // Forced, so the icons are written and the preferences read before the constructor returns; the
  // scheduler must therefore already be set.
  refresh(true);
}

VantleMenuBarController::~VantleMenuBarController() { *alive_ = false; }

// Each ink has a folder of its own: a panel reads an icon again only when
// its name or its folder changes, so a new ink is handed over as a new
// folder with the same names.
void VantleMenuBarController::followPanelAppearance() {
  const bool dark = environment_.darkPanel();
  // darkPanel_ starts empty, so the first call always goes on to write the icons, whatever the
  // panel's contrast.
  if (darkPanel_ == dark) return;
  darkPanel_ = dark;
  iconPath_ = environment_.iconFolder / (dark ? "on-dark" : "on-light");
  writeIcons(dark);
  // On the first call there is no item yet; applyVisibility() passes the folder when it creates
  // one.
  if (item_) app_indicator_set_icon_theme_path(item_->indicator, iconPath_.c_str());
}

// Draws the pictures for every state and every pulse frame in advance, so that later icon changes
// only need to hand over a name.
void VantleMenuBarController::writeIcons(bool darkPanel) {
  std::error_code ignored;
  std::filesystem::create_directories(iconPath_, ignored);
  const appkit::RGBA ink = darkPanel ? appkit::RGBA{1, 1, 1, 1} : appkit::RGBA{0, 0, 0, 1};
  auto write = [&](const std::string& name, Indicator indicator, const VantleStatusIcon::Levels& levels) {
    try {
      appkit::writePNG(VantleStatusIcon::image(indicator, levels, 2, ink).get(), iconPath_ / (name + ".png"));
    } catch (const foundation::Error&) {
      // The panel then shows its placeholder icon; the menu still works.
    }
  };
  for (Indicator indicator : {Indicator::idle, Indicator::recording, Indicator::processing, Indicator::error})
    write(stillName(indicator), indicator, VantleStatusIcon::recordingStill());
  const auto& frames = VantleStatusIcon::recordingFrames();
  for (std::size_t i = 0; i < frames.size(); ++i) write(frameName(static_cast<int>(i)), Indicator::recording, frames[i]);
}

void VantleMenuBarController::refresh(bool force) {
  const foundation::SystemTime now = environment_.scheduler->now();
  // After a run at 0 ms, a call at 150 ms returns here and one at 200 ms goes through. A forced
  // run also restarts the interval.
  if (!force && now < nextRefresh_) return;
  nextRefresh_ = now + kRefreshInterval;
  // The icon is a template in the panel's contrast: a change of theme
  // redraws it in the new ink.
  followPanelAppearance();
  applyVisibility(force);
  // While hidden, neither the devices nor the menu are touched.
  if (!item_ || !shown_) return;
  const std::string capture = source_.runtime().captureState();
  const bool busy = capture == "recording" || capture == "processing";
  bool rebuild = force;
  if (!busy && (force || now >= nextIdleCheck_)) {
    // The audio devices are looked at only here, at most every 2 s and
    // never while busy; the menu is laid out from the last look.
    nextIdleCheck_ = now + kIdleCheckInterval;
    audio_ = source_.resolveAudio();
    rebuild = true;
  } else if (busy && now >= nextBusyLayout_) {
    // The status line's elapsed time moves on while recording.
    nextBusyLayout_ = now + kBusyMenuInterval;
    rebuild = true;
  }
  // Worked out here by the same precedence as in VantleMenuSource::model(). The two must agree, or
  // the icon and the status line would tell different stories.
  Indicator next = Indicator::idle;
  if (capture == "recording") {
    next = Indicator::recording;
  } else if (capture == "processing") {
    next = Indicator::processing;
  } else if (source_.runtime().lastError() || source_.runtime().hotkeyState() == "blocked" ||
             (audio_ && audio_->unavailableReason)) {
    next = Indicator::error;
  }
  // A change of state lays the menu out at once instead of waiting for the idle or busy interval.
  if (rebuild || indicator_ != next) {
    if (environment_.updateItem) builder_.updateItem = environment_.updateItem();
    // A resolution is passed even when no look was made yet, which keeps model() from looking at
    // the devices itself during a recording.
    std::vector<MenuNode> layout = builder_.populate(source_.model(audio_.value_or(AudioInputResolution{})));
    // An equal layout leaves the exported menu alone. Otherwise the existing widgets are updated
    // if possible, and a new menu is built and handed over only when that fails.
    if (layout != layout_) {
      if (!updateGtkMenu(item_->menu, layout_, layout)) {
        item_->menu = buildGtkMenu(layout, [this](const VantleMenuAction& a) { source_.perform(a); });
        app_indicator_set_menu(item_->indicator, GTK_MENU(item_->menu));
      }
      // Replaced only now, because updateGtkMenu() needs the old layout beside the new one.
      layout_ = std::move(layout);
    }
  }
  // Without this return, each refresh during a recording would put the still icon over the current
  // pulse frame.
  if (indicator_ == next) return;
  indicator_ = next;
  showIcon(stillName(next), VantleStatusIcon::description(next));
  updateRecordingPulse();
}

// Uses the file's modification time as a cheap sign of change, and loads the preferences only when
// it differs or the call is forced.
void VantleMenuBarController::applyVisibility(bool force) {
  const auto statusDir = source_.statusDir();
  std::optional<std::filesystem::file_time_type> modified;
  if (statusDir) {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(*statusDir / "dictation-preferences.json", error);
    // A file that is missing or cannot be examined leaves the time absent, so its appearing or
    // vanishing counts as a change too.
    if (!error) modified = time;
  }
  if (!force && preferencesSeen_ && modified == preferencesModifiedAt_) return;
  preferencesSeen_ = true;
  preferencesModifiedAt_ = modified;
  const bool show = DictationPreferences::load(statusDir).showMenuBarIcon;
  // Reported after every load, even when the value is the same as before.
  environment_.onVisibility(show);
  // The item is made the first time it is shown and then kept; hiding only makes it passive. A new
  // item has no menu, so the remembered layout and state are cleared to make refresh() supply
  // both.
  if (show && !item_) {
    item_ = std::make_unique<Item>();
    item_->indicator = app_indicator_new_with_path("io.quorb.vantle.menu-bar", stillName(Indicator::idle).c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconPath_.c_str());
    app_indicator_set_title(item_->indicator, "Vantle");
    layout_.clear();
    item_->menu = nullptr;
    indicator_.reset();
  }
  if (item_) app_indicator_set_status(item_->indicator, show ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  // Forgetting the state makes the refresh that shows the item again set the current icon at once.
  if (show != shown_) indicator_.reset();
  shown_ = show;
  // With shown_ now false, this stops a running pulse, which would otherwise keep ticking for a
  // hidden item.
  if (!show) updateRecordingPulse();
}

void VantleMenuBarController::showIcon(const std::string& name, std::string_view description) {
  iconName_ = name;
  if (item_) app_indicator_set_icon_full(item_->indicator, name.c_str(), std::string(description).c_str());
}

// Starts or stops the timer to match the state, visibility and motion setting; calling it again
// with nothing changed has no effect.
void VantleMenuBarController::updateRecordingPulse() {
  const bool shouldPulse = indicator_ == Indicator::recording && shown_ && !environment_.reduceMotion();
  if (pulse_ && !shouldPulse) {
    pulse_.reset();
    // The still icon stands in for the animation (reduced motion).
    if (indicator_ == Indicator::recording && shown_) showIcon(stillName(Indicator::recording), "Vantle, listening");
    return;
  }
  if (pulse_ || !shouldPulse) return;
  pulseFrame_ = 0;
  showIcon(frameName(0), "Vantle, listening");
  // A weak reference, since a strong one held by the timer would keep the flag alive after the
  // controller is gone.
  std::weak_ptr<bool> alive = alive_;
  pulse_ = environment_.scheduler->every(std::chrono::duration<double>(kPulseSeconds), [this, alive] {
    if (alive.expired()) return;
    if (indicator_ != Indicator::recording || environment_.reduceMotion()) {
      // Stopping is put off to the next turn, because resetting pulse_ here would destroy the
      // repeating work in the middle of its own tick.
      environment_.scheduler->nextTurn([this, alive] {
        if (!alive.expired()) updateRecordingPulse();
      });
      return;
    }
    // Wraps round to the first picture: with six frames, 5 is followed by 0.
    pulseFrame_ = (pulseFrame_ + 1) % static_cast<int>(VantleStatusIcon::recordingFrames().size());
    showIcon(frameName(pulseFrame_), "Vantle, listening");
  });
}

std::filesystem::path VantleMenuBarController::indicatorIconFolder() const {
  const gchar* folder = item_ ? app_indicator_get_icon_theme_path(item_->indicator) : nullptr;
  return folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path();
}

}  // namespace stenor
