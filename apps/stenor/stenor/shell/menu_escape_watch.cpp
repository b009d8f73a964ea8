#include "stenor/shell/menu_escape_watch.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace stenor {

namespace {

guint keyPressSignal() { return g_signal_lookup("key-press-event", GTK_TYPE_WIDGET); }

// Runs before the menu's own handlers, so the mark is there before the
// menu closes on the key.
gboolean onKeyPress(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  if (count < 2 || !GTK_IS_MENU(g_value_get_object(&values[0]))) return TRUE;
  const auto* event = static_cast<const GdkEventKey*>(g_value_get_boxed(&values[1]));
  if (event != nullptr && event->type == GDK_KEY_PRESS && event->keyval == GDK_KEY_Escape)
    static_cast<MenuEscapeWatch*>(data)->took(event->time);
  return TRUE;  // the hook stays
}

// A menu of the process is shown; it holds the keyboard (GTK shows none
// whose grab failed).
bool menuOpen() {
  GList* toplevels = gtk_window_list_toplevels();
  bool open = false;
  for (GList* item = toplevels; item != nullptr && !open; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    open = GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(item->data));
  }
  g_list_free(toplevels);
  return open;
}

}  // namespace

// The menu class is held so that the widgets' signals exist before the
// first menu is made.
MenuEscapeWatch::MenuEscapeWatch()
    : menuClass_(g_type_class_ref(GTK_TYPE_MENU)),
      hook_(g_signal_add_emission_hook(keyPressSignal(), 0, onKeyPress, this, nullptr)) {}

MenuEscapeWatch::~MenuEscapeWatch() {
  g_signal_remove_emission_hook(keyPressSignal(), hook_);
  g_type_class_unref(menuClass_);
}

void MenuEscapeWatch::took(std::uint32_t time) { taken_[count_++ % taken_.size()] = time; }

bool MenuEscapeWatch::tookPress(std::uint32_t time) const {
  const auto recorded = taken_.begin() + static_cast<std::ptrdiff_t>(std::min(count_, taken_.size()));
  return std::find(taken_.begin(), recorded, time) != recorded || menuOpen();
}

}  // namespace stenor
