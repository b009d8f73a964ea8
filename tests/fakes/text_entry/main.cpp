// A stand-in for an application holding a text selection: one GTK window with
// a text entry showing the first argument, the characters [second, third)
// selected once the entry has the focus. Its accessible objects reach the
// accessibility bus through GTK's own bridge.
//
// Standard output: "ready" once the entry has the focus and the selection.
// Ends on SIGTERM or when its display goes.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Selection {
  int start = 0;
  int end = 0;
  bool announced = false;
};

gboolean selectAndAnnounce(gpointer data) {
  auto* entry = static_cast<GtkWidget*>(data);
  auto* selection = static_cast<Selection*>(g_object_get_data(G_OBJECT(entry), "selection"));
  gtk_editable_select_region(GTK_EDITABLE(entry), selection->start, selection->end);
  if (!selection->announced) {
    selection->announced = true;
    std::puts("ready");
    std::fflush(stdout);
  }
  return G_SOURCE_REMOVE;
}

// Focusing an entry may select all of it; the selection is set afterwards.
gboolean focusedIn(GtkWidget* entry, GdkEvent*, gpointer) {
  g_idle_add(selectAndAnnounce, entry);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    std::fputs("usage: text-entry TEXT START END\n", stderr);
    return 2;
  }
  Selection selection{.start = std::atoi(argv[2]), .end = std::atoi(argv[3])};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), argv[1]);
  g_object_set_data(G_OBJECT(entry), "selection", &selection);
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(focusedIn), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
