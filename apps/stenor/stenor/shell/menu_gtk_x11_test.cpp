// The agent's menu as a GTK pop-up on the X display: its key equivalents
// are shown beside their items and picking one with the keyboard while the
// menu is open performs it.
#include "stenor/shell/menu_gtk.h"

#include <gtest/gtest.h>

#include "appkit/panel.h"
#include "appkit/screens.h"
#include "appkit/toolkit.h"
#include "support/wait_until.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace stenor {
namespace {

GtkWidget* itemTitled(GtkWidget* menu, const std::string& title) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr; child = child->next) {
    const char* label = GTK_IS_SEPARATOR_MENU_ITEM(child->data) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(child->data));
    if (label != nullptr && title == label) found = GTK_WIDGET(child->data);
  }
  g_list_free(children);
  return found;
}

TEST(MenuGtkX11, KeyEquivalentsAreShownAndBoundWhileTheMenuIsOpen) {
  if (!appkit::ensureToolkit()) GTEST_SKIP() << "no display";
  const VantleMenuBuilder builder(UpdateMenuItem(UpdateStatus{}, false));
  std::vector<VantleMenuAction> picked;
  GtkWidget* menu = buildGtkMenu(builder.populate(VantleMenuModel{}), [&](const VantleMenuAction& a) { picked.push_back(a); });
  g_object_ref_sink(menu);

  // A window of ours opens the menu on a click, as the bar does.
  appkit::Panel::Callbacks callbacks;
  callbacks.draw = [](cairo_t* cr, foundation::CGSize) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  };
  callbacks.pressed = [menu](const appkit::PointerEvent&) { gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr); };
  appkit::Panel opener("Menu opener", foundation::CGRect(100, 500, 200, 100), std::move(callbacks));
  opener.orderFront();
  Display* x = XOpenDisplay(nullptr);
  support::waitUntil([&] {
    appkit::pumpEvents(std::chrono::milliseconds(5));
    return opener.xid() != 0;
  });
  for (int i = 0; i < 10; ++i) appkit::pumpEvents(std::chrono::milliseconds(5));
  const foundation::CGRect where = appkit::x11FromGlobal(opener.frame());
  XTestFakeMotionEvent(x, -1, static_cast<int>(where.midX()), static_cast<int>(where.midY()), CurrentTime);
  XTestFakeButtonEvent(x, 3, True, CurrentTime);
  XTestFakeButtonEvent(x, 3, False, CurrentTime);
  XSync(x, False);
  support::waitUntil([&] {
    appkit::pumpEvents(std::chrono::milliseconds(5));
    return gtk_widget_get_mapped(menu);
  });
  // Each key equivalent is bound to its item with the Control key and shown
  // beside its title.
  struct Row {
    const char* title;
    guint key;
  };
  for (const Row& row : {Row{"Open Vantle", GDK_KEY_o}, Row{"Settings…", GDK_KEY_comma}, Row{"Quit Vantle", GDK_KEY_q}}) {
    SCOPED_TRACE(row.title);
    GtkWidget* item = itemTitled(menu, row.title);
    ASSERT_NE(item, nullptr);
    GList* closures = gtk_widget_list_accel_closures(item);
    ASSERT_NE(closures, nullptr);
    auto* closure = static_cast<GClosure*>(closures->data);
    g_list_free(closures);
    GtkAccelKey* bound = gtk_accel_group_find(
        gtk_accel_group_from_accel_closure(closure),
        [](GtkAccelKey*, GClosure* c, gpointer data) -> gboolean { return c == data; }, closure);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->accel_key, row.key);
    EXPECT_EQ(bound->accel_mods, GDK_CONTROL_MASK);
    EXPECT_GT(gtk_accel_label_get_accel_width(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item)))), 0u);
  }
  const KeyCode control = XKeysymToKeycode(x, XK_Control_L), q = XKeysymToKeycode(x, XK_q);
  XTestFakeKeyEvent(x, control, True, CurrentTime);
  XTestFakeKeyEvent(x, q, True, CurrentTime);
  XTestFakeKeyEvent(x, q, False, CurrentTime);
  XTestFakeKeyEvent(x, control, False, CurrentTime);
  XSync(x, False);
  support::waitUntil([&] {
    appkit::pumpEvents(std::chrono::milliseconds(5));
    return !picked.empty();
  });
  EXPECT_EQ(picked, (std::vector<VantleMenuAction>{VantleMenuAction::quit()}));
  // The pick closes the menu, as a click does.
  support::waitUntil([&] {
    appkit::pumpEvents(std::chrono::milliseconds(5));
    return !gtk_widget_get_mapped(menu);
  });
  gtk_menu_popdown(GTK_MENU(menu));
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  XCloseDisplay(x);
}

}  // namespace
}  // namespace stenor
