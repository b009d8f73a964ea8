#pragma once
// The menu tree as a GTK menu: items, check items, separators, submenus,
// disabled section headers, tool tips and key equivalents (Control and the
// node's key, shown and bound while the menu is open); picking an item
// hands its action to `perform`. The status item exports such a menu over D-Bus, the bar
// pops one up. Main thread only; the caller owns the returned menu.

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

}  // namespace stenor
