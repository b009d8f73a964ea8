#include "stenor/shell/menu_gtk.h"

namespace stenor {

namespace {

using Perform = std::function<void(const VantleMenuAction&)>;

struct Activation {
  Perform perform;
  VantleMenuAction action;
};

void onActivate(GtkMenuItem* item, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  // A pick by its key equivalent leaves the menu open: close it as a click
  // would (nothing happens to a menu that is not open).
  GtkWidget* shell = gtk_widget_get_parent(GTK_WIDGET(item));
  while (GTK_IS_MENU(shell) && gtk_menu_get_attach_widget(GTK_MENU(shell)) != nullptr)
    shell = gtk_widget_get_parent(gtk_menu_get_attach_widget(GTK_MENU(shell)));
  if (GTK_IS_MENU_SHELL(shell)) gtk_menu_shell_deactivate(GTK_MENU_SHELL(shell));
  activation->perform(activation->action);
}

void freeActivation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

constexpr const char* kActivationKey = "vantle-activation";

// An open menu holds the keyboard, and GTK's menus do not look at their
// accelerators themselves: a key equivalent pressed then is activated here.
gboolean onMenuKey(GtkWidget* menu, GdkEventKey* event, gpointer) {
  GtkAccelGroup* keys = gtk_menu_get_accel_group(GTK_MENU(menu));
  const guint key = gdk_keyval_to_lower(event->keyval);
  const auto modifiers = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  if (keys == nullptr || modifiers == 0 || !gtk_accelerator_valid(key, modifiers)) return FALSE;
  gchar* name = gtk_accelerator_name(key, modifiers);
  const GQuark accelerator = g_quark_from_string(name);
  g_free(name);
  return gtk_accel_group_activate(keys, accelerator, G_OBJECT(menu), key, modifiers);
}

// Same kinds, check marks, actions present and submenus, item for item.
bool sameShape(const std::vector<MenuNode>& a, const std::vector<MenuNode>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].checkable != b[i].checkable || a[i].action.has_value() != b[i].action.has_value() ||
        a[i].submenu.empty() != b[i].submenu.empty() || !sameShape(a[i].submenu, b[i].submenu))
      return false;
  }
  return true;
}

void updateItems(GtkWidget* menu, const std::vector<MenuNode>& nodes) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  std::size_t i = 0;
  for (GList* child = children; child != nullptr && i < nodes.size(); child = child->next, ++i) {
    GtkWidget* widget = GTK_WIDGET(child->data);
    const MenuNode& node = nodes[i];
    if (node.kind == MenuNode::Kind::separator) continue;
    if (node.title != gtk_menu_item_get_label(GTK_MENU_ITEM(widget)))
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), node.title.c_str());
    gtk_widget_set_sensitive(widget, node.kind == MenuNode::Kind::item && node.enabled);
    gtk_widget_set_tooltip_text(widget, node.toolTip.empty() ? nullptr : node.toolTip.c_str());
    if (auto* activation = static_cast<Activation*>(g_object_get_data(G_OBJECT(widget), kActivationKey)))
      activation->action = *node.action;
    if (node.checkable && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != node.checked) {
      // Setting the mark activates the item; that is no pick of the user's.
      g_signal_handlers_block_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(onActivate), nullptr);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), node.checked);
      g_signal_handlers_unblock_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(onActivate), nullptr);
    }
    if (!node.submenu.empty()) updateItems(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)), node.submenu);
  }
  g_list_free(children);
}

}  // namespace

GtkWidget* buildGtkMenu(const std::vector<MenuNode>& nodes, const Perform& perform) {
  GtkWidget* menu = gtk_menu_new();
  // The key equivalents: shown beside their items and bound while the menu
  // is open; the status item's D-Bus menu exports them as "shortcut".
  // The menu owns the group through its data, which goes only when the menu
  // is finalised: GTK drops the menu's own reference when the menu is
  // destroyed, before its items, whose key labels still disconnect from it.
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), keys);
  g_object_set_data_full(G_OBJECT(menu), "vantle-keys", keys, g_object_unref);
  g_signal_connect(menu, "key-press-event", G_CALLBACK(onMenuKey), nullptr);
  for (const MenuNode& node : nodes) {
    GtkWidget* widget = nullptr;
    if (node.kind == MenuNode::Kind::separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = node.checkable ? gtk_check_menu_item_new_with_label(node.title.c_str())
                              : gtk_menu_item_new_with_label(node.title.c_str());
      if (node.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), node.checked);
      // A section header is a title, not a choice.
      gtk_widget_set_sensitive(widget, node.kind == MenuNode::Kind::item && node.enabled);
      if (!node.toolTip.empty()) gtk_widget_set_tooltip_text(widget, node.toolTip.c_str());
      if (!node.submenu.empty()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), buildGtkMenu(node.submenu, perform));
      if (!node.key.empty())
        gtk_widget_add_accelerator(widget, "activate", keys, gdk_unicode_to_keyval(static_cast<guint32>(node.key[0])),
                                   GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
      if (node.action) {
        auto* activation = new Activation{perform, *node.action};
        g_object_set_data(G_OBJECT(widget), kActivationKey, activation);
        g_signal_connect_data(widget, "activate", G_CALLBACK(onActivate), activation, freeActivation, GConnectFlags(0));
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  return menu;
}

bool updateGtkMenu(GtkWidget* menu, const std::vector<MenuNode>& shown, const std::vector<MenuNode>& nodes) {
  if (menu == nullptr || !sameShape(shown, nodes)) return false;
  updateItems(menu, nodes);
  return true;
}

void popUpGtkMenu(GtkWidget* menu, GdkWindow* anchor) {
  // The pop-up belongs to GTK until it is closed.
  g_object_ref_sink(menu);
  GdkEvent* current = gtk_get_current_event();
  if (current != nullptr) {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), current);
    gdk_event_free(current);
  } else if (anchor != nullptr) {
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(anchor));
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(anchor))));
    gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
    gdk_event_free(trigger);
  }
  if (!gtk_widget_get_visible(menu)) {
    g_object_unref(menu);
    return;
  }
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(+[](gpointer data) -> gboolean {
                       g_object_unref(data);
                       return G_SOURCE_REMOVE;
                     }, shell);
                   }), nullptr);
}

}  // namespace stenor
