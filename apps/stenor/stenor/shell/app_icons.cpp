#include "stenor/shell/app_icons.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "foundation/text_units.h"
#include "service/desktop_entry.h"

namespace AppIcons {

namespace {

GdkPixbuf* loadIcon(GIcon* icon, int side) {
  if (G_IS_FILE_ICON(icon)) {
    gchar* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
    GdkPixbuf* pixbuf = path != nullptr ? gdk_pixbuf_new_from_file_at_scale(path, side, side, FALSE, nullptr) : nullptr;
    g_free(path);
    return pixbuf;
  }
  // A theme of our own reads the search path without needing a display.
  GtkIconTheme* theme = gtk_icon_theme_new();
  GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(theme, icon, side, GTK_ICON_LOOKUP_FORCE_SIZE);
  GdkPixbuf* pixbuf = info != nullptr ? gtk_icon_info_load_icon(info, nullptr) : nullptr;
  if (info != nullptr) g_object_unref(info);
  g_object_unref(theme);
  return pixbuf;
}

}  // namespace

bool isValidBundleId(const std::string& id) {
  if (id.empty() || foundation::graphemeCount(id) > 255) return false;
  for (char32_t c : foundation::unicodeScalars(id))
    if (!foundation::isLetterMarkOrNumber(c) && c != U'.' && c != U'-' && c != U'_') return false;
  return true;
}

std::optional<std::string> png(const std::string& bundleId, std::int64_t pixels) {
  if (!isValidBundleId(bundleId)) return std::nullopt;
  // Found through our own search of the data folders: GLib's lookup keeps the
  // folders it read first, and would miss an application installed in a
  // folder the environment names later.
  const auto entry = service::installedApplicationEntry(bundleId);
  if (!entry) return std::nullopt;
  GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(entry->c_str());
  if (app == nullptr) return std::nullopt;
  GIcon* icon = g_app_info_get_icon(G_APP_INFO(app));
  const int side = static_cast<int>(std::clamp<std::int64_t>(pixels, 16, 256));
  GdkPixbuf* loaded = icon != nullptr ? loadIcon(icon, side) : nullptr;
  g_object_unref(app);
  if (loaded == nullptr) return std::nullopt;
  // The whole icon drawn into a transparent square of exactly that side.
  GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
  gdk_pixbuf_fill(square, 0);
  gdk_pixbuf_composite(loaded, square, 0, 0, side, side, 0, 0,
                       static_cast<double>(side) / gdk_pixbuf_get_width(loaded),
                       static_cast<double>(side) / gdk_pixbuf_get_height(loaded), GDK_INTERP_HYPER, 255);
  g_object_unref(loaded);
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(square, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(square);
  if (!saved) return std::nullopt;
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

}  // namespace AppIcons
