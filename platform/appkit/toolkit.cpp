/*
 * Runs GTK on X11 from a loop that GLib does not own. ensureToolkit() has to succeed first, since
 * the other functions work on the default display, settings and main context it sets up. A caller
 * then alternates between sleeping on what pollSources() returns and dispatching, which
 * pumpEvents() does by itself until a deadline.
 */
#include "appkit/toolkit.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

namespace appkit {

bool ensureToolkit() {
  static bool opened = false;
  if (opened) return true;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  // Must precede gtk_init_check, which opens the display: in a Wayland session GTK could otherwise
  // pick that backend, and toolkitDisplay() would return null.
  gdk_set_allowed_backends("x11");
  // GTK opens the default display again on each call until one answers.
  opened = gtk_init_check(nullptr, nullptr) == TRUE;
  return opened;
}

Display* toolkitDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

PollSources pollSources() {
  PollSources sources;
  GMainContext* context = g_main_context_default();
  // Prepare and query require owning the context. If another thread owns it, the caller gets no
  // descriptors and a timeout of -1.
  if (!g_main_context_acquire(context)) return sources;
  gint priority = 0;
  g_main_context_prepare(context, &priority);
  gint timeout = -1;
  std::vector<GPollFD> fds(8);
  for (;;) {
    // The query returns how many slots it needs, even beyond those given. With 11 descriptors the
    // first pass reports 11 for 8 slots, the vector grows, and the second pass fills it.
    const gint needed = g_main_context_query(context, priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
    if (needed <= static_cast<gint>(fds.size())) {
      fds.resize(needed);
      break;
    }
    fds.resize(needed);
  }
  g_main_context_release(context);
  for (const GPollFD& fd : fds) sources.fds.push_back({fd.fd, static_cast<short>(fd.events), 0});
  sources.timeout = std::chrono::milliseconds(timeout);
  return sources;
}

void dispatchPending(std::vector<pollfd>&) {
  // GLib re-polls its own descriptors without waiting; running every ready
  // source this way keeps its bookkeeping (priorities, recursion) its own.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void pumpEvents(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Draining comes before the deadline check, so even a limit of zero dispatches what is ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    PollSources sources = pollSources();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    // With 40 ms left and a timer due in 15, the wait is 15; a timeout of -1 leaves it at 40.
    if (sources.timeout.count() >= 0 && sources.timeout < wait) wait = sources.timeout;
    poll(sources.fds.data(), sources.fds.size(), static_cast<int>(wait.count()));
  }
}

bool reduceMotion() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean animations = TRUE;
  g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
  return animations == FALSE;
}

bool prefersDarkAppearance() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return true;
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  // The string property comes back as a copy the caller must free.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
  std::string name = theme != nullptr ? theme : "";
  g_free(theme);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The bar is dark unless the desktop plainly asks for light (a theme named
  // light); a default theme says nothing either way.
  return dark || name.find("light") == std::string::npos;
}

}  // namespace appkit
