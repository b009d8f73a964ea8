#include "stenor/shell/menu_gtk.h"

namespace stenor {

namespace {

using Perform = std::function<void(const VantleMenuAction&)>;

struct Activation {
  Perform perform;
  VantleMenuAction action;
};

void onActivate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  activation->perform(activation->action);
}

void freeActivation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

}  // namespace

GtkWidget* buildGtkMenu(const std::vector<MenuNode>& nodes, const Perform& perform) {
  GtkWidget* menu = gtk_menu_new();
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
      if (node.action)
        g_signal_connect_data(widget, "activate", G_CALLBACK(onActivate), new Activation{perform, *node.action},
                              freeActivation, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  return menu;
}


}  // namespace stenor
