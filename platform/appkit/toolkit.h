#pragma once
// The GTK toolkit of the agent's process: opening the display once, pumping
// its events from the agent's own loop, and the desktop settings the bar
// follows. GLib's main context is never run on a thread of its own: the
// agent's one main loop asks for its descriptors and timeout (pollSources)
// and lets it dispatch (dispatchPending), so every callback of a window,
// the status item and their timers runs on the agent's main thread.
//
// Main thread only.

#include <chrono>
#include <vector>

#include <poll.h>

typedef struct _XDisplay Display;

namespace appkit {

// Opens the display (DISPLAY) on first use; false when there is none, in
// which case nothing of this layer that needs a display may be used. A call
// after a failed one tries again, so a display that starts later is found.
bool ensureToolkit();

// The toolkit's own X connection once ensureToolkit() has opened it, else
// null. GTK cannot move to another display: once this one is lost the
// toolkit is done for this process.
Display* toolkitDisplay();

// The descriptors GLib waits on and the longest the caller may sleep before
// calling dispatchPending again.
struct PollSources {
  std::vector<pollfd> fds;
  std::chrono::milliseconds timeout{-1};  // negative: no timer is due
};
PollSources pollSources();
// Runs every GLib source that is ready (events, idles, timers) without
// blocking; `fds` are the descriptors of pollSources with their revents.
void dispatchPending(std::vector<pollfd>& fds);
// Pumps events for at most `limit`, waiting on GLib's descriptors only: for
// one-shot commands and tests that have no loop of their own.
void pumpEvents(std::chrono::milliseconds limit);

// Whether the desktop wants animations cut short (gtk-enable-animations off).
bool reduceMotion();
// Whether the desktop prefers dark colours (a dark GTK theme preference).
bool prefersDarkAppearance();

}  // namespace appkit
