#pragma once
// What a panel shows a screen reader, through ATK (and GTK's bridge to the
// AT-SPI bus): under the window one container element holding the panel's
// elements (each a button, a label or an image with a name, a description
// and its rectangle; buttons answer the "click" action), and one live
// region, a notification object with the object attribute "live" whose name
// becomes each announcement and which is shown anew for it.
//
// Internal to appkit: Panel creates its window through
// makeAccessibleWindow() and forwards to the functions below. Main thread
// only.

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "foundation/geometry.h"

namespace appkit {

struct AccessibleElement {
  enum class Role { button, label, image };
  Role role = Role::label;
  std::string name;
  std::string toolTip;  // shown when the pointer rests on it; empty: none
  std::string hint;     // what using it does; the description when set, else the tool tip
  foundation::CGRect frame;  // in the window's view coordinates
  friend bool operator==(const AccessibleElement&, const AccessibleElement&) = default;
};

enum class Politeness { polite, assertive };

// A toplevel GTK window whose accessible object is the panel's.
GtkWidget* makeAccessibleWindow();
void setAccessibleElements(GtkWidget* window, const std::string& containerName,
                           const std::vector<AccessibleElement>& elements,
                           std::function<void(std::size_t)> activate);
void announceAccessibly(GtkWidget* window, const std::string& text, Politeness politeness);

}  // namespace appkit
