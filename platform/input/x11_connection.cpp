#include "input/x11_connection.h"

#include <X11/Xatom.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "dispatch/thread_annotations.h"
#include "input/input_error.h"
#include "input/x11_setup_try.h"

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

// The connections whose server went away; an address leaves the set when
// its connection closes, before Xlib can hand it out again.
std::mutex lostMu;
std::set<Display*> lostDisplays;
std::atomic<std::uint64_t> lostCount{0};

// Xlib calls this once it has given up on `display`; returning, instead of
// exiting as Xlib's default does, leaves the connection marked broken.
void markLost(Display* display, void*) {
  {
    std::lock_guard lock(lostMu);
    lostDisplays.insert(display);
  }
  // Release: a reader that sees the new count also finds the display in the set.
  lostCount.fetch_add(1, std::memory_order_release);
}

// Nothing to print or decide here: markLost, which Xlib calls next, records
// the loss and the connection's owner reports it.
int ignoreIOError(Display*) { return 0; }

void writeToStandardError(std::string_view line) {
  const std::string whole = std::string(line) + "\n";
  (void)!::write(STDERR_FILENO, whole.data(), whole.size());
}

// What the X library said of each display that did not open, as told to
// the log since that display last opened. Never destroyed: an open on
// another thread may still tell as the process ends.
struct Refusals {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> told GUARDED_BY(mu);
  std::function<void(std::string_view)> log GUARDED_BY(mu) = writeToStandardError;
};
Refusals& refusals() {
  static Refusals* const all = new Refusals;
  return *all;
}

void tellRefusal(const std::string& display, const std::string& text) {
  if (text.empty()) return;
  Refusals& all = refusals();
  std::function<void(std::string_view)> log;
  {
    std::lock_guard lock(all.mu);
    if (!all.told.emplace(display, text).second) return;
    log = all.log;
  }
  log(text);
}

// A display that opened: a later refusal of it is news again.
void forgetRefusals(const std::string& display) {
  Refusals& all = refusals();
  std::lock_guard lock(all.mu);
  std::erase_if(all.told, [&](const auto& told) { return told.first == display; });
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(recordX11Error);
    XSetIOErrorHandler(ignoreIOError);
  });
}

}  // namespace

void DisplayCloser::operator()(Display* display) const noexcept {
  if (!display) return;
  bool lost;
  {
    std::lock_guard lock(lostMu);
    lost = lostDisplays.erase(display) > 0;
  }
  if (!lost) {
    XCloseDisplay(display);
    return;
  }
  // Xlib keeps a lost connection locked for the thread that met the loss,
  // so XCloseDisplay from any other would wait for ever: only the socket is
  // closed, and the few kilobytes of the connection are left behind.
  ::close(ConnectionNumber(display));
}

UniqueDisplay openDisplayUntried(const char* name) {
  installErrorHandler();
  UniqueDisplay display(XOpenDisplay(name));
  if (display) XSetIOErrorExitHandler(display.get(), markLost, nullptr);
  return display;
}

UniqueDisplay openDisplayIfAvailable(const char* name, std::string& cause) {
  cause.clear();
  const char* chosen = name && *name ? name : std::getenv("DISPLAY");
  if (!chosen || !*chosen) return nullptr;  // no display named: Xlib would open none either
  const std::string display(chosen);
  SetupAnswer answer = trySetup(display);
  if (!answer.accepted) {
    cause = std::move(answer.cause);
    if (cause != kDisplayDidNotAnswer) tellRefusal(display, cause);
    return nullptr;
  }
  UniqueDisplay opened = openDisplayUntried(display.c_str());
  if (opened) forgetRefusals(display);
  return opened;
}

UniqueDisplay openDisplayIfAvailable(const char* name) {
  std::string cause;
  return openDisplayIfAvailable(name, cause);
}

void setDisplayRefusalLog(std::function<void(std::string_view line)> log) {
  Refusals& all = refusals();
  std::lock_guard lock(all.mu);
  all.log = log ? std::move(log) : writeToStandardError;
}

bool connectionLost(Display* display) {
  std::lock_guard lock(lostMu);
  return lostDisplays.count(display) > 0;
}

int connectionDescriptor(Display* display) { return ConnectionNumber(display); }

std::uint64_t lostConnections() { return lostCount.load(std::memory_order_acquire); }

void keepAfterLoss(Display* display) {
  installErrorHandler();
  // The toolkit put its own handler in when it connected, one that ends the process.
  XSetIOErrorHandler(ignoreIOError);
  XSetIOErrorExitHandler(display, markLost, nullptr);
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

unsigned char keycodeForKeysym(Display* display, unsigned long keysym) {
  int first = 0, last = 0;
  XDisplayKeycodes(display, &first, &last);
  int perCode = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &perCode);
  if (!map) return 0;
  unsigned char found = 0;
  for (int column = 0; column < perCode && found == 0; ++column)
    for (int code = first; code <= last; ++code)
      if (map[(code - first) * perCode + column] == keysym) {
        found = static_cast<unsigned char>(code);
        break;
      }
  XFree(map);
  return found;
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
