#pragma once
// VantleMenuBarController: the agent's item in the desktop's status area (a
// StatusNotifierItem with its menu exported over D-Bus, which GNOME with the
// AppIndicator extension, KDE, XFCE and most panels show). It shows or
// hides the item as the showMenuBarIcon preference says, keeps its icon in
// step with the dictation state, pulses the icon while recording, and keeps
// the exported menu equal to the menu the source lays out.
//
// The service loop calls refresh(false) once per turn; unforced refreshes
// run at most every 0.2 s, and the audio devices are looked at most every
// 2 s, only while idle: while recording or processing the menu is laid out
// (once a second, for its elapsed time) from the last look. Main thread only; the source, the scheduler and the
// icon folder's owner must outlive the controller.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stenor/bar/hud_scheduler.h"
#include "stenor/shell/vantle_menu.h"
#include "stenor/shell/vantle_menu_builder.h"

namespace stenor {

struct VantleMenuBarEnvironment {
  HUDScheduler* scheduler = nullptr;  // required
  std::function<bool()> reduceMotion = [] { return false; };
  // Whether the panel is dark (white icons) or light (black icons); asked
  // on every refresh, so the icon follows a change of the desktop's theme.
  std::function<bool()> darkPanel = [] { return true; };
  // Where the icon pictures are written for the panel to read (a folder
  // for each ink inside).
  std::filesystem::path iconFolder;
  std::function<UpdateMenuItem()> updateItem;
  // Called with whether the item is shown (the desktop application then
  // re-opens on its settings when it is not).
  std::function<void(bool shown)> onVisibility = [](bool) {};
};

class VantleMenuBarController {
 public:
  VantleMenuBarController(VantleMenuSource& source, VantleMenuBarEnvironment environment);
  ~VantleMenuBarController();
  VantleMenuBarController(const VantleMenuBarController&) = delete;
  VantleMenuBarController& operator=(const VantleMenuBarController&) = delete;

  void refresh(bool force);

  // What the item shows now: absent while it is hidden.
  std::optional<VantleMenuModel::Indicator> indicator() const { return shown_ ? indicator_ : std::nullopt; }
  // The icon's current name in the icon folder ("vantle-idle", "vantle-recording-3", ...).
  const std::string& iconName() const { return iconName_; }
  // The picture of that icon the panel reads.
  std::filesystem::path iconFile() const { return iconPath_ / (iconName_ + ".png"); }
  // The folder the status item gives the panel to find its icons in; empty
  // without an item.
  std::filesystem::path indicatorIconFolder() const;
  const std::vector<MenuNode>& menu() const { return layout_; }
  bool pulsing() const { return pulse_ != nullptr; }

  struct Item;  // the status item, opaque to callers

 private:
  void applyVisibility(bool force);
  void updateRecordingPulse();
  void showIcon(const std::string& name, std::string_view description);
  void followPanelAppearance();
  void writeIcons(bool darkPanel);

  VantleMenuSource& source_;
  VantleMenuBarEnvironment environment_;
  VantleMenuBuilder builder_;
  std::unique_ptr<Item> item_;
  bool shown_ = false;
  std::optional<VantleMenuModel::Indicator> indicator_;
  std::optional<bool> darkPanel_;    // the panel's contrast the icons were last drawn for
  std::filesystem::path iconPath_;   // the folder of the icons in that contrast
  std::string iconName_;
  std::vector<MenuNode> layout_;
  foundation::SystemTime nextRefresh_{};
  foundation::SystemTime nextIdleCheck_{};
  std::optional<AudioInputResolution> audio_;  // the last look at the audio devices, made while idle
  foundation::SystemTime nextBusyLayout_{};
  std::optional<std::filesystem::file_time_type> preferencesModifiedAt_;
  bool preferencesSeen_ = false;
  std::unique_ptr<HUDScheduler::Work> pulse_;
  int pulseFrame_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace stenor
