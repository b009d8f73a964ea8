#pragma once
// VantleMenuBuilder: lays a VantleMenuModel out as the agent's menu, a tree
// of MenuNode values, and hands the user's pick back as a VantleMenuAction.
// The status item shows the tree through its D-Bus menu, the bar as a GTK
// pop-up; both are built from the same tree, so the layout is decided once.
//
// Plain values; main thread only (the owners are).

#include <optional>
#include <string>
#include <vector>

#include "stenor/shell/vantle_menu.h"
#include "stenor/update/update_status.h"

namespace stenor {

struct MenuNode {
  enum class Kind { item, separator, sectionHeader };

  Kind kind = Kind::item;
  std::string title;
  std::optional<VantleMenuAction> action;  // absent: picking it does nothing
  bool enabled = true;
  bool checked = false;    // shown with a check mark
  bool checkable = false;  // a row of a choice (shows its mark state)
  std::string toolTip;
  std::string key;         // with the Control modifier: "o", ",", "q"
  std::string submenuTitle;
  std::vector<MenuNode> submenu;  // a non-empty list makes this a submenu

  static MenuNode separator() { return {Kind::separator}; }
  friend bool operator==(const MenuNode&, const MenuNode&) = default;
};

class VantleMenuBuilder {
 public:
  explicit VantleMenuBuilder(UpdateMenuItem updateItem) : updateItem(std::move(updateItem)) {}

  // The whole menu for `model`.
  std::vector<MenuNode> populate(const VantleMenuModel& model) const;
  // The cleanup choices alone (the bar's cleanup chip), titled "Cleanup".
  MenuNode cleanupMenu(DictationPreferences::Cleanup current) const;
  // One line of at most 48 characters: white space runs become one space,
  // a longer text is cut to 47 and ends in "…".
  static std::string recentTitle(const std::string& text);

  UpdateMenuItem updateItem;  // the updater's row, set anew before each population
};

}  // namespace stenor
