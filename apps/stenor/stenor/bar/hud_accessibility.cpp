/*
 * Turns a finished bar layout and its model into two parallel lists for a screen reader: the
 * elements and, at the same index, the command each one sends. Each placed item is first described
 * as a role, name, tip and command, then its frame is shifted by the origin and the pair is
 * appended. The order is the layout's items, then the title, then the ticker. A sliver layout
 * returns early with one button and never looks at its items.
 */
#include "stenor/bar/hud_accessibility.h"

#include "stenor/bar/hud_item_measure.h"

namespace stenor {

namespace {

using appkit::AccessibleElement;
using Role = AccessibleElement::Role;
using foundation::CGRect;

CGRect moved(const CGRect& r, foundation::CGPoint by) {
  return CGRect(r.minX() + by.x, r.minY() + by.y, r.width(), r.height());
}

struct Described {
  Role role = Role::label;
  std::string name;
  std::string toolTip;
  std::optional<HUDCommand> command;
};

// The labels, tool tips and commands of the bar's controls.
std::optional<Described> describe(const HUDItem& item, const HUDModel& model) {
  using K = HUDItem::Kind;
  switch (item.kind()) {
    case K::start: return Described{Role::button, "Start dictation", "Start dictation", HUDCommand::start()};
    case K::hint: return Described{Role::label, "Shortcut " + item.text(), "", std::nullopt};
    case K::keycap: return Described{Role::label, item.text(), "", std::nullopt};
    // An empty result makes the caller skip the item, so it gets no command entry either.
    case K::slot: return std::nullopt;
    case K::timer:
      // The warning goes into both name and tip: "Recording stops in 30 seconds" gives the name
      // "Elapsed time. Recording stops in 30 seconds".
      return Described{Role::label, model.limitWarning ? "Elapsed time. " + *model.limitWarning : "Elapsed time",
                       model.limitWarning.value_or(""), std::nullopt};
    case K::words: return Described{Role::label, wordCountText(item.count()), "", std::nullopt};
    case K::note: return Described{Role::image, item.text(), item.text(), std::nullopt};
    case K::modelChip:
      return Described{Role::button, std::string(cleanupShortName(model.cleanup)),
                       "Cleanup: " + std::string(cleanupDescription(model.cleanup)) + ". Click to change.",
                       HUDCommand::showCleanupMenu()};
    case K::action: {
      // An item of this kind must carry an outcome action, because it is dereferenced unchecked
      // here.
      const std::string title = item.outcomeAction()->title();
      return Described{Role::button, title, "", HUDCommand::perform(*item.outcomeAction())};
    }
    case K::cancel:
      return Described{Role::button, "Cancel dictation (esc)", "Cancel dictation (esc)", HUDCommand::cancel()};
    case K::stop: return Described{Role::button, "Finish dictation", "Finish dictation", HUDCommand::stop()};
  }
  return std::nullopt;
}

// Appends to both lists at once, so an index means the same control in each; plain text stores an
// empty command rather than none.
void add(HUDAccessibility& out, AccessibleElement element, std::optional<HUDCommand> command) {
  out.elements.push_back(std::move(element));
  out.commands.push_back(std::move(command));
}

}  // namespace

HUDAccessibility hudAccessibility(const HUDBarLayout& layout, const HUDModel& model, foundation::CGPoint origin) {
  HUDAccessibility out;
  const std::string fallback = "Vantle dictation";
  out.name = model.warning ? model.warning->message : model.phase.announcement().value_or(fallback);
  if (layout.form == HUDBarLayout::Form::sliver) {
    // The whole bar is the click target. Its name is the warning or the fallback, never the
    // phase's announcement.
    add(out,
        {Role::button, model.warning ? model.warning->message : fallback, "", "Click to dictate",
         moved(CGRect(0, 0, layout.size.width, layout.size.height), origin)},
        HUDCommand::primary());
    return out;
  }
  for (const HUDPlacedItem& placed : layout.items) {
    const auto described = describe(placed.item, model);
    if (!described) continue;
    add(out, {described->role, described->name, described->toolTip, "", moved(placed.frame, origin)},
        described->command);
  }
  if (layout.title && layout.content.text)
    add(out, {Role::label, layout.content.text->text, layout.content.text->text, "", moved(*layout.title, origin)},
        std::nullopt);
  // Empty live text reads "Listening"; "hello" reads "Heard: hello".
  if (layout.ticker)
    add(out,
        {Role::label, model.liveText.empty() ? "Listening" : "Heard: " + model.liveText, "", "",
         moved(*layout.ticker, origin)},
        std::nullopt);
  return out;
}

}  // namespace stenor
