#include "input/x11_connection.h"

#include <X11/Xatom.h>

#include <mutex>

#include "input/input_error.h"

namespace input {

namespace {
thread_local X11ErrorTrap* activeTrap = nullptr;
}  // namespace

int recordX11Error(Display*, XErrorEvent* event) {
  if (!activeTrap) return 0;
  if (activeTrap->errors_++ == 0) activeTrap->firstError_ = event->error_code;
  return 0;
}

namespace {
void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(recordX11Error);
  });
}
}  // namespace

void DisplayCloser::operator()(Display* display) const noexcept {
  if (display) XCloseDisplay(display);
}

UniqueDisplay openDisplayIfAvailable(const char* name) {
  installErrorHandler();
  return UniqueDisplay(XOpenDisplay(name));
}

UniqueDisplay openDisplay(const std::optional<std::string>& name) {
  UniqueDisplay display = openDisplayIfAvailable(name ? name->c_str() : nullptr);
  if (!display) {
    const char* shown = name ? name->c_str() : XDisplayName(nullptr);
    throw InputError(std::string("cannot open the X display \"") + (shown ? shown : "") + "\"");
  }
  return display;
}

X11ErrorTrap::X11ErrorTrap() : previous_(activeTrap) {
  // Another part of the program may have put its own handler in (and, when
  // it swaps handlers around a trap of its own, restored an older one).
  XSetErrorHandler(recordX11Error);
  activeTrap = this;
}
X11ErrorTrap::~X11ErrorTrap() { activeTrap = previous_; }

bool X11ErrorTrap::failed(Display* display) { return firstErrorCode(display) != 0; }

int X11ErrorTrap::firstErrorCode(Display* display) {
  XSync(display, False);
  return errors_ > 0 ? firstError_ : 0;
}

Atom internAtom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::string atomName(Display* display, Atom atom) {
  if (atom == None) return {};
  X11ErrorTrap trap;
  char* name = XGetAtomName(display, atom);
  if (!name) return {};
  std::string out(name);
  XFree(name);
  return out;
}

std::optional<std::vector<unsigned long>> longProperty(Display* display, Window window, Atom property, Atom type) {
  X11ErrorTrap trap;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, 1L << 16, False, type, &actualType, &format,
                                        &count, &after, &data);
  if (status != Success || actualType != type || format != 32) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib hands 32-bit items back as longs.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  std::vector<unsigned long> out(values, values + count);
  XFree(data);
  return out;
}

std::optional<int> windowPid(Display* display, Window window) {
  const auto values = longProperty(display, window, internAtom(display, "_NET_WM_PID"), XA_CARDINAL);
  if (!values || values->empty() || (*values)[0] == 0) return std::nullopt;
  return static_cast<int>((*values)[0]);
}

}  // namespace input
