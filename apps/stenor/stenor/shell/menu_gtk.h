#pragma once
// The menu tree as a GTK menu: items, check items, separators, submenus,
// disabled section headers and tool tips; picking an item hands its action
// to `perform`. The status item exports such a menu over D-Bus, the bar
// pops one up. Main thread only; the caller owns the returned menu.

#include <functional>
#include <vector>

#include <gtk/gtk.h>

#include "stenor/shell/vantle_menu_builder.h"

namespace stenor {

GtkWidget* buildGtkMenu(const std::vector<MenuNode>& nodes, const std::function<void(const VantleMenuAction&)>& perform);

}  // namespace stenor
