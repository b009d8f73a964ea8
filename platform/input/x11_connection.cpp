#include "input/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xge.h>
#include <pthread.h>
#include <setjmp.h>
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

// A step of an open on this thread that a loss must not return into (see
// openDisplayUntried): Xlib's handler jumps back to `back` instead.
struct OpenStep {
  bool active = false;
  Display* lost = nullptr;
  sigjmp_buf back;
};
thread_local OpenStep openStep;

// Xlib calls this first when it gives up on a connection, and then the
// connection's exit handler. In an open's step it jumps back into the open:
// no frame between holds a lock (Xlib let go of the connection's before the
// call) or an object to destroy. Elsewhere there is nothing to print or
// decide: markLost records the loss and the connection's owner reports it.
int ignoreIOError(Display* display) {
  if (openStep.active) {
    openStep.active = false;
    openStep.lost = display;
    siglongjmp(openStep.back, 1);
  }
  return 0;
}

// Runs `step` (Xlib calls on the one connection being opened) so that a loss
// met in it comes back here as false, with openStep.lost the connection,
// instead of returning into Xlib.
bool withoutReturnOnLoss(void (*step)(void*), void* context) {
  openStep.lost = nullptr;
  openStep.active = true;
  if (sigsetjmp(openStep.back, 0) != 0) return false;
  step(context);
  openStep.active = false;
  return true;
}

// Never destroyed: a close may come as the process ends.
std::mutex& extensionListMutex() {
  static std::mutex* const mu = new std::mutex;
  return *mu;
}
// Set in a forked child (the clipboard's server): it has one thread, so no
// other setup or close can come, and the parent's thread that may have held
// the lock as it forked is not there to let it go.
bool forkedChild = false;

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
    pthread_atfork(nullptr, nullptr, [] { forkedChild = true; });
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
    {
      const auto lists = lockExtensionLists();
      XCloseDisplay(display);
    }
    // A server that went away unnoticed meets the close itself, which marks
    // the connection lost: its address, free again, must not stay marked.
    std::lock_guard lock(lostMu);
    lostDisplays.erase(display);
    return;
  }
  // Xlib keeps a lost connection locked for the thread that met the loss,
  // so XCloseDisplay from any other would wait for ever: only the socket is
  // closed, and the few kilobytes of the connection are left behind.
  ::close(ConnectionNumber(display));
}

// A connection whose server went away while it opened: never handed out,
// never used again (Xlib keeps it locked for this thread), its socket closed.
void abandonInOpen(Display* display) {
  if (display) ::close(ConnectionNumber(display));
  lostCount.fetch_add(1, std::memory_order_release);
}

UniqueDisplay openDisplayUntried(const char* name) {
  installErrorHandler();
  // Xlib's open asks the server a few things, and its handler for a loss
  // meanwhile ends the process (the connection gets markLost only once the
  // open returns).
  struct Open {
    const char* name;
    Display* display = nullptr;
  } open{name};
  if (!withoutReturnOnLoss([](void* o) { static_cast<Open*>(o)->display = XOpenDisplay(static_cast<Open*>(o)->name); },
                           &open)) {
    abandonInOpen(openStep.lost);
    return nullptr;
  }
  if (!open.display) return nullptr;
  XSetIOErrorExitHandler(open.display, markLost, nullptr);
  // The first extension set up on a connection, whichever it is, has libXext
  // ask for the Generic Event Extension's version; a server that goes away
  // before answering has libXext free its record of the connection yet keep
  // it in the process-wide list, which every later setup and close walks.
  // Asked here, where a loss jumps back before libXext frees anything, it is
  // never asked again on this connection.
  const auto lists = lockExtensionLists();
  if (!withoutReturnOnLoss(
          [](void* d) {
            int event = 0, error = 0;
            XGEQueryExtension(static_cast<Display*>(d), &event, &error);
          },
          open.display)) {
    abandonInOpen(open.display);
    return nullptr;
  }
  return UniqueDisplay(open.display);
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

std::unique_lock<std::mutex> lockExtensionLists() {
  if (forkedChild) return {};
  return std::unique_lock(extensionListMutex());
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
