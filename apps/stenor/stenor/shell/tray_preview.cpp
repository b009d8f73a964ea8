// tray-preview: a small status card in the top-right corner of the main
// screen for a few seconds, in one of the agent's tray states, reported on
// the status channel; with --dry-run only the report.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "appkit/drawing.h"
#include "appkit/panel.h"
#include "appkit/screens.h"
#include "appkit/text.h"
#include "appkit/toolkit.h"
#include "foundation/text_units.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/standard_output.h"
#include "stenor/foundation/status_events.h"
#include "stenor/shell/handlers.h"
#include "stenor/shell/tray_preview.h"

namespace stenor {

namespace {

using foundation::CGRect;

constexpr double kCardWidth = 360;
constexpr double kCardHeight = 86;
constexpr double kMargin = 28;
// The longest timer GLib keeps (its milliseconds are 32 bits): about 49.7 days.
constexpr double kLongestSeconds = G_MAXUINT / 1000.0;

void drawCard(cairo_t* cr, const appkit::RGBA& dot, const std::string& detail) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // The card's own coordinates count from its top-left corner: the dot at
  // (22, 30) from the bottom is 30 from the top of an 86-point card.
  appkit::roundedRectPath(cr, CGRect(0, 0, kCardWidth, kCardHeight), 22);
  cairo_set_source_rgba(cr, 0.11, 0.11, 0.12, 0.94);
  cairo_fill(cr);
  appkit::ellipsePath(cr, CGRect(22, kCardHeight - 30 - 26, 26, 26));
  appkit::setColor(cr, dot);
  cairo_fill(cr);
  appkit::drawText(cr, "Vantle", {.size = 15, .weight = appkit::FontWeight::bold},
                   CGRect(62, kCardHeight - 44 - 22, 260, 22), {1, 1, 1, 1});
  appkit::drawText(cr, detail, {.size = 12, .weight = appkit::FontWeight::medium},
                   CGRect(62, kCardHeight - 22 - 20, 276, 20), {1, 1, 1, 0.82});
}

void emitQuietly(const std::string& stage, const std::string& message, const std::optional<fs::path>& statusDir,
                 const std::string& sessionId) {
  try {
    emitStatus(stage, message, statusDir, sessionId);
  } catch (const foundation::Error&) {
    // The card closes whether or not its last report could be written.
  }
}

}  // namespace

appkit::RGBA trayColor(const std::string& state) {
  if (state == "recording") return {1.0, 0.231, 0.188, 1};    // red
  if (state == "processing") return {1.0, 0.8, 0.0, 1};       // yellow
  if (state == "recoverable") return {0.196, 0.678, 0.902, 1};  // cyan
  if (state == "blocked") return {1.0, 0.584, 0.0, 1};        // orange
  return {0.204, 0.78, 0.349, 1};                             // green
}

std::string trayPreviewState(const std::string& given) {
  return foundation::trimWhitespaceAndNewlines(given).empty() ? "ready" : given;
}

void showTrayPreview(const TrayPreviewArguments& arguments) {
  const std::string sessionId = newSessionId();
  const std::string state = trayPreviewState(arguments.state);
  const std::string report = "Tray preview " + state + ": " + arguments.message;
  emitStatus(arguments.dryRun ? "tray-preview-dry-run" : "tray-preview-visible", report, arguments.statusDir, sessionId);
  if (arguments.dryRun) {
    printLine("tray preview dry-run: " + state + " " + arguments.message);
    return;
  }
  if (!appkit::ensureToolkit()) throw SpikeError::socketFailed("tray-preview needs a display");
  const appkit::RGBA dot = trayColor(state);
  const std::string detail = foundation::capitalized(state) + " - " + arguments.message;
  CGRect frame(0, 0, kCardWidth, kCardHeight);
  if (const auto main = appkit::mainScreen())
    frame = CGRect(main->visibleFrame.maxX() - kCardWidth - kMargin, main->visibleFrame.maxY() - kCardHeight - kMargin,
                   kCardWidth, kCardHeight);
  appkit::Panel::Callbacks callbacks;
  callbacks.draw = [&](cairo_t* cr, foundation::CGSize) { drawCard(cr, dot, detail); };
  appkit::Panel card("Vantle", frame, std::move(callbacks));
  card.orderFront();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const double seconds = std::min(arguments.duration <= 0.2 ? 0.2 : arguments.duration, kLongestSeconds);
  struct Ending {
    GMainLoop* loop;
    const TrayPreviewArguments* arguments;
    const std::string* sessionId;
  } ending{loop, &arguments, &sessionId};
  // An endless card stays until the process is ended.
  if (arguments.duration != std::numeric_limits<double>::infinity())
    g_timeout_add(static_cast<guint>(std::lround(seconds * 1000)),
                  [](gpointer data) -> gboolean {
                    auto* e = static_cast<Ending*>(data);
                    emitQuietly("tray-preview-hidden", "Tray preview hidden", e->arguments->statusDir, *e->sessionId);
                    g_main_loop_quit(e->loop);
                    return G_SOURCE_REMOVE;
                  },
                  &ending);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

}  // namespace stenor
