/*
 * Answers which process is in front and which processes own windows, moves the focus to a process
 * and types a paste, over one X connection. Questions about the front go from a window up to the
 * first one that names a process, then to that process's id and names; activation goes the other
 * way, from a process id to the windows that carry it. The private helpers do not ask whether the
 * connection is lost, so they rely on their public callers having done so.
 */
#include "input/x11_desktop.h"

#include "input/x11_connection.h"
#include "posix/process_info.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace input {

X11Desktop::X11Desktop(const std::optional<std::string>& displayName) : display_(openDisplay(displayName)) {
  int event = 0, error = 0, major = 0, minor = 0;
  // A display without XTest still gives a usable desktop; postPasteShortcut() alone depends on
  // this flag.
  hasXTest_ = XTestQueryExtension(display_.get(), &event, &error, &major, &minor);
}

std::optional<unsigned long> X11Desktop::activeWindow() {
  Display* x = display_.get();
  const auto active = longProperty(x, DefaultRootWindow(x), internAtom(x, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
  // The property can be there and hold None while no window is active; that falls through to the
  // focus query too.
  if (active && !active->empty() && (*active)[0] != None) return static_cast<Window>((*active)[0]);
  // No window manager keeps the property: the focus window is in front.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  // PointerRoot is a focus mode and not a window id, so it must not reach the window queries that
  // follow.
  if (focus == None || focus == PointerRoot) return std::nullopt;
  return focus;
}

std::optional<unsigned long> X11Desktop::processWindow(unsigned long window) {
  Display* x = display_.get();
  // These windows belong to other clients and can be destroyed between two requests; the trap
  // takes the resulting errors.
  X11ErrorTrap trap;
  // The focus may sit on a child of the application's window, or the
  // property on a frame's child: walk up until a window names its process.
  for (Window w = window; w != None;) {
    if (windowPid(x, w)) return w;
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, w, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    // A top-level window is the last one asked. With the focus on C inside top-level T, C is
    // asked, then T, and the walk ends because T's parent is the root.
    if (parent == root) break;
    w = parent;
  }
  return std::nullopt;
}

// Each entry first asks whether the server went away: after that Xlib
// would wait for ever in any thread but the one that met the loss.
std::optional<int> X11Desktop::frontmostProcessID() {
  if (connectionLost()) return std::nullopt;
  // Without an active window None goes in, the walk makes no step, and the answer is none.
  const auto window = processWindow(activeWindow().value_or(None));
  if (!window) return std::nullopt;
  return windowPid(display_.get(), *window);
}

std::optional<RunningApplication> X11Desktop::frontmostApplication() {
  if (connectionLost()) return std::nullopt;
  const auto window = processWindow(activeWindow().value_or(None));
  if (!window) return std::nullopt;
  const auto pid = windowPid(display_.get(), *window);
  if (!pid) return std::nullopt;  // gone meanwhile
  return applicationOf(*window, *pid);
}

RunningApplication X11Desktop::applicationOf(unsigned long window, int pid) {
  Display* x = display_.get();
  RunningApplication app{pid, {}, std::nullopt};
  X11ErrorTrap trap;
  XClassHint hint{};
  if (XGetClassHint(x, window, &hint)) {
    if (hint.res_class) app.localizedName = hint.res_class;
    if (hint.res_name) app.bundleIdentifier = std::string(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
  }
  // A window without a class, or with an empty one, gets the process's command name; if that
  // cannot be read either, the name stays empty.
  if (app.localizedName.empty()) app.localizedName = processCommandName(pid).value_or("");
  return app;
}

std::vector<unsigned long> X11Desktop::clientWindows() {
  Display* x = display_.get();
  const Window root = DefaultRootWindow(x);
  // A list that is present but empty is still the answer; only a missing property leads to the
  // window tree.
  if (auto list = longProperty(x, root, internAtom(x, "_NET_CLIENT_LIST"), XA_WINDOW))
    return std::vector<Window>(list->begin(), list->end());
  std::vector<Window> out;
  X11ErrorTrap trap;
  Window rootOut = None, parent = None, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, root, &rootOut, &parent, &children, &count)) {
    out.assign(children, children + count);
    if (children) XFree(children);
  }
  return out;
}

bool X11Desktop::managerHandlesActivation() {
  Display* x = display_.get();
  const auto supported = longProperty(x, DefaultRootWindow(x), internAtom(x, "_NET_SUPPORTED"), XA_ATOM);
  const Atom active = internAtom(x, "_NET_ACTIVE_WINDOW");
  return supported && std::find(supported->begin(), supported->end(), active) != supported->end();
}

void X11Desktop::activate(int pid) {
  if (connectionLost()) return;
  Display* x = display_.get();
  std::vector<Window> windows;
  for (Window w : clientWindows())
    if (windowPid(x, w) == pid) windows.push_back(w);
  // Must stay ahead of the code below, which reads windows.front().
  if (windows.empty()) return;
  X11ErrorTrap trap;
  const Window root = DefaultRootWindow(x);
  if (managerHandlesActivation()) {
    // Source 2: a request on the user's behalf, which focus-stealing
    // prevention lets through. The first window is asked last, so it ends in front.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = *it;
      event.xclient.message_type = internAtom(x, "_NET_ACTIVE_WINDOW");
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;
      event.xclient.data.l[1] = CurrentTime;
      // Sent to the root with these two masks because a window manager selects them there; that is
      // how EWMH requests reach it.
      XSendEvent(x, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }
  } else {
    // Raised in reverse: for windows A and B, B goes up first and A after it, so A ends on top and
    // then gets the focus.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) XRaiseWindow(x, *it);
    XWindowAttributes attributes{};
    // X answers a focus request for a window that is not viewable with an error, so the map state
    // is checked first.
    if (XGetWindowAttributes(x, windows.front(), &attributes) && attributes.map_state == IsViewable)
      XSetInputFocus(x, windows.front(), RevertToParent, CurrentTime);
  }
  XFlush(x);
}

std::vector<RunningApplication> X11Desktop::runningApplications() {
  if (connectionLost()) return {};
  Display* x = display_.get();
  std::vector<RunningApplication> out;
  for (Window w : clientWindows()) {
    const auto pid = windowPid(x, w);
    // The first window of a process supplies its names: windows of processes 10, 20, 10 give two
    // entries, 10 and 20.
    if (!pid || std::any_of(out.begin(), out.end(), [&](const auto& a) { return a.pid == *pid; })) continue;
    RunningApplication app = applicationOf(w, *pid);
    out.push_back(std::move(app));
  }
  return out;
}

bool X11Desktop::postPasteShortcut() {
  if (!hasXTest_ || connectionLost()) return false;
  Display* x = display_.get();
  // Looked up on each call, so a keyboard map changed since the last paste is respected.
  const KeyCode control = keycodeForKeysym(x, XK_Control_L);
  const KeyCode v = keycodeForKeysym(x, XK_v);
  if (control == 0 || v == 0) return false;
  // The last argument is a delay in milliseconds; CurrentTime is 0, so the four events follow one
  // another at once. Control must enclose V for it to count as a shortcut.
  XTestFakeKeyEvent(x, control, True, CurrentTime);
  XTestFakeKeyEvent(x, v, True, CurrentTime);
  XTestFakeKeyEvent(x, v, False, CurrentTime);
  XTestFakeKeyEvent(x, control, False, CurrentTime);
  // The round trip makes a dead server show itself before the check below.
  XSync(x, False);
  return !connectionLost();  // keys sent to a server that went away reached nobody
}

bool X11Desktop::connectionLost() const { return input::connectionLost(display_.get()); }

bool processIsRunning(int pid) {
  // kill() takes 0 and negative numbers as process groups, so they would not ask about one
  // process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists under
  // another user.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  const auto state = posix::processState(pid);
  return !state || (*state != 'Z' && *state != 'X');  // unreadable state: trust kill()
}

std::optional<std::string> processCommandName(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // Linux keeps at most 15 characters in comm, so a longer program name comes back cut.
  if (!std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

}  // namespace input
