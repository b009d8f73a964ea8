/*
 * Turns a model of the agent's state into a tree of plain menu nodes, top to bottom. Small helpers
 * make a row, a checkable row or a submenu, and the submenu helpers combine them; populate() then
 * appends the groups in display order. Nothing here runs an action: each row only carries the
 * value that describes its pick. Apart from the updater's row, which is read from the builder, all
 * content comes from the model argument, so equal inputs give equal trees.
 */
#include "stenor/shell/vantle_menu_builder.h"

#include "foundation/text_units.h"
#include "foundation/unicode_regex.h"
#include "stenor/dictation/trigger_settings.h"

namespace stenor {

namespace {

using Action = VantleMenuAction;

// Without an action the row does nothing when picked, but it is still enabled unless the caller
// passes false; the purely informative rows do so.
MenuNode item(std::string title, std::optional<Action> action, bool enabled = true) {
  MenuNode node;
  node.title = std::move(title);
  node.action = std::move(action);
  node.enabled = enabled;
  return node;
}

// Checkable is set even when the row is unchecked, so that an unpicked choice still shows its mark
// state.
MenuNode choice(std::string title, Action action, bool checked, bool enabled = true) {
  MenuNode node = item(std::move(title), std::move(action), enabled);
  node.checkable = true;
  node.checked = checked;
  return node;
}

MenuNode submenu(std::string title, std::vector<MenuNode> children) {
  // The title is copied here and moved only on the next line; moving it first would leave the
  // row's own title unspecified.
  MenuNode node = item(title, std::nullopt);
  node.submenuTitle = std::move(title);
  node.submenu = std::move(children);
  return node;
}

std::string trimSpacesAndTabs(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  // Empty or all-blank text ends here; going on would call substr with npos as its start, which
  // throws. For "  a b " first is 2 and last is 4, so three characters are kept.
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

MenuNode microphoneMenu(const VantleMenuModel& model) {
  std::vector<MenuNode> rows;
  for (const auto& mic : model.microphones)
    rows.push_back(choice(mic.title, Action::selectMicrophone(mic.id), mic.checked,
                          mic.enabled && model.microphoneChangeAllowed));
  // The reason is a disabled row of its own, below the devices that are greyed out for it.
  if (!model.microphoneChangeAllowed) {
    rows.push_back(MenuNode::separator());
    rows.push_back(item("Finish recording to change microphones", std::nullopt, false));
  }
  return submenu("Microphone", std::move(rows));
}

std::string_view placementTitle(HUDPlacementMode mode) {
  switch (mode) {
    case HUDPlacementMode::bottomPill: return "Bottom pill";
    case HUDPlacementMode::notch: return "Notch";
    case HUDPlacementMode::free: return "Free";
  }
  return "";
}

MenuNode placementMenu(const VantleMenuModel::Placement& placement) {
  std::vector<MenuNode> rows;
  for (HUDPlacementMode mode : placement.modes)
    rows.push_back(choice(std::string(placementTitle(mode)), Action::setPlacement(mode), mode == placement.mode));
  rows.push_back(MenuNode::separator());
  // In notch mode the direction has no meaning: both rows are disabled and unchecked, whatever
  // placement.vertical holds. In the other modes exactly one of the two is checked.
  const bool notch = placement.mode == HUDPlacementMode::notch;
  MenuNode horizontal = choice("Horizontal", Action::setVertical(false), !notch && !placement.vertical, !notch);
  MenuNode vertical = choice("Vertical", Action::setVertical(true), !notch && placement.vertical, !notch);
  if (notch) horizontal.toolTip = vertical.toolTip = "The notch bar is always horizontal.";
  rows.push_back(horizontal);
  rows.push_back(vertical);
  return submenu("Placement", std::move(rows));
}

std::string_view captureTitle(VantleMenuModel::CaptureAction action) {
  switch (action) {
    case VantleMenuModel::CaptureAction::start: return "Start Dictation";
    case VantleMenuModel::CaptureAction::finish: return "Finish Dictation";
    case VantleMenuModel::CaptureAction::cancel: return "Cancel Processing";
  }
  return "";
}

}  // namespace

std::vector<MenuNode> VantleMenuBuilder::populate(const VantleMenuModel& model) const {
  std::vector<MenuNode> menu;
  MenuNode status = item(model.status, std::nullopt, false);
  // The full status is repeated as the tool tip, so it can be read where the row is cut short.
  status.toolTip = model.status;
  menu.push_back(status);
  if (model.shortcut) {
    menu.push_back(item("Shortcut: " + formatHotkeyLabel(*model.shortcut), std::nullopt, false));
  } else {
    menu.push_back(item("Choose Dictation Shortcut…", Action::openSettings()));
  }
  menu.push_back(MenuNode::separator());
  menu.push_back(microphoneMenu(model));
  MenuNode cleanup = cleanupMenu(model.cleanup);
  menu.push_back(cleanup);
  menu.push_back(MenuNode::separator());
  MenuNode header;
  header.kind = MenuNode::Kind::sectionHeader;
  header.title = "Recent";
  menu.push_back(header);
  for (const auto& recent : model.recent) {
    // The row shows a shortened title, but the action carries the whole text, so copying loses
    // nothing. The tool tip is bounded separately, at 500 graphemes.
    MenuNode row = item(recentTitle(recent.text), Action::copyRecent(recent.text));
    row.toolTip = "Copy: " + foundation::graphemePrefix(recent.text, 500);
    menu.push_back(row);
  }
  if (model.recent.empty()) menu.push_back(item("No dictations yet", std::nullopt, false));
  menu.push_back(item("Paste Last Dictation", Action::pasteLast(), model.canPasteLast));
  // No placement in the model drops the whole group, its separator included, so two separators
  // never meet here.
  if (model.placement) {
    menu.push_back(MenuNode::separator());
    menu.push_back(placementMenu(*model.placement));
  }
  menu.push_back(MenuNode::separator());
  menu.push_back(item(std::string(captureTitle(model.capture)), Action::capture(model.capture)));
  menu.push_back(MenuNode::separator());
  MenuNode open = item("Open Vantle", Action::openVantle());
  open.key = "o";
  menu.push_back(open);
  MenuNode settings = item("Settings…", Action::openSettings());
  settings.key = ",";
  menu.push_back(settings);
  menu.push_back(item(updateItem.title, Action::checkForUpdates(), updateItem.enabled));
  menu.push_back(MenuNode::separator());
  MenuNode quit = item("Quit Vantle", Action::quit());
  quit.key = "q";
  menu.push_back(quit);
  return menu;
}

MenuNode VantleMenuBuilder::cleanupMenu(DictationPreferences::Cleanup current) const {
  std::vector<MenuNode> rows;
  for (const auto& [cleanup, title] : VantleMenuModel::cleanupChoices())
    rows.push_back(choice(title, Action::setCleanup(cleanup), cleanup == current));
  return submenu("Cleanup", std::move(rows));
}

std::string VantleMenuBuilder::recentTitle(const std::string& text) {
  // Compiled on the first call and kept for later ones, since this runs for each recent row.
  static const auto whitespace = foundation::UnicodeRegex::compile("\\s+");
  // Line breaks become spaces before the trim, which looks for spaces and tabs alone.
  const std::string line = trimSpacesAndTabs(whitespace->replacingMatches(text, " "));
  if (foundation::graphemeCount(line) <= 48) return line;
  // Cutting to 47 leaves room for the "…" within the limit of 48. The second trim removes a space
  // left at the cut, so the mark follows a word directly and the title may be shorter than 48.
  return trimSpacesAndTabs(foundation::graphemePrefix(line, 47)) + "…";
}

}  // namespace stenor
