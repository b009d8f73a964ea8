#pragma once
// The menu tree as a GTK menu: items, check items, separators, submenus,
// disabled section headers, tool tips and key equivalents (Control and the
// node's key, shown and bound while the menu is open); picking an item
// hands its action to `perform`. The status item exports such a menu over
// D-Bus, the bar pops one up. Main thread only; the caller owns the
// returned menu.

#include <functional>
#include <vector>

#include <gtk/gtk.h>

#include "stenor/shell/vantle_menu_builder.h"

namespace stenor {

GtkWidget* buildGtkMenu(const std::vector<MenuNode>& nodes, const std::function<void(const VantleMenuAction&)>& perform);
// Brings a menu built from `shown` up to `nodes` in place (titles, enabled
// states, marks, tool tips, actions), so a panel that shows it keeps its
// items; false, changing nothing, when the two differ in shape.
bool updateGtkMenu(GtkWidget* menu, const std::vector<MenuNode>& shown, const std::vector<MenuNode>& nodes);

// Opens `menu` at the pointer; GTK owns it from then until it closes. A
// press the bar's input-only window took (the ring round the bar without a
// compositor) or a screen reader's activation of the bar comes with no
// event of the toolkit's: the menu then opens at the pointer over `anchor`
// (the bar's window), as a press there would open it. A menu that could not
// show is let go at once, as no "deactivate" will come for it.
void popUpGtkMenu(GtkWidget* menu, GdkWindow* anchor);

}  // namespace stenor
