#pragma once
// The desktop as the text inserter needs it, over X11: which application is
// in front (_NET_ACTIVE_WINDOW, else the window holding the input focus, and
// its _NET_WM_PID), bringing an application's windows forward (an EWMH
// _NET_ACTIVE_WINDOW request, or raise and focus when no window manager
// takes one), the running applications that own windows, and the paste
// shortcut typed through XTest (Control+V, the X11 desktops' paste key).
//
// Owns one connection. Not thread-safe: one thread uses it.

#include <optional>
#include <string>
#include <vector>

#include "input/x11_display_handle.h"

namespace input {

// An application with at least one window: its process id, its name (the
// window's WM_CLASS class, else the process's command name) and the
// WM_CLASS instance, which stands in for a bundle identifier.
struct RunningApplication {
  int pid = 0;
  std::string localizedName;
  std::optional<std::string> bundleIdentifier;
  bool operator==(const RunningApplication&) const = default;
};

class X11Desktop {
 public:
  // Throws InputError when the display cannot be opened.
  explicit X11Desktop(const std::optional<std::string>& displayName = std::nullopt);

  // XTest is there, so synthetic keys can be posted.
  bool hasXTest() const { return hasXTest_; }

  std::optional<int> frontmostProcessID();
  // The application in front, with its name and WM_CLASS instance; none
  // when no window is in front or it names no process.
  std::optional<RunningApplication> frontmostApplication();
  // Raises every window of `pid` and asks for it to be active; nothing when
  // it has no window.
  void activate(int pid);
  // Applications in the window manager's client order (else the stacking
  // order of the top-level windows), each process once.
  std::vector<RunningApplication> runningApplications();
  // Control down, V down, V up, Control up. False without XTest or when the
  // keyboard map lacks either key.
  bool postPasteShortcut();

  Display* display() const { return display_.get(); }
  // Whether the server went away; nothing of this desktop works after that.
  bool connectionLost() const;

 private:
  // Window ids (Xlib's Window).
  std::vector<unsigned long> clientWindows();
  // The first of `window` and its ancestors that names its process.
  std::optional<unsigned long> processWindow(unsigned long window);
  RunningApplication applicationOf(unsigned long window, int pid);
  std::optional<unsigned long> activeWindow();
  bool managerHandlesActivation();

  UniqueDisplay display_;
  bool hasXTest_ = false;
};

// Whether process `pid` runs (exists and has not ended as a zombie).
bool processIsRunning(int pid);
// The command name of `pid` (/proc/<pid>/comm), or none.
std::optional<std::string> processCommandName(int pid);

}  // namespace input
