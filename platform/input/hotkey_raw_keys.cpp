#include "input/hotkey_raw_keys.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "foundation/unique_fd.h"
#include "input/hotkey_keymap.h"
#include "input/hotkey_x11.h"
#include "input/x11_connection.h"

namespace input {

struct RawKeyObserver::Impl {
  UniqueDisplay display;
  int xiOpcode = 0;
  hotkey_x11::ModifierMap modifiers;
  unsigned int pressedModifierBits[256] = {};  // bits of the modifier keys now down
  foundation::UniqueFd stop{-1};
  Handler handler;
  std::thread thread;

  unsigned int heldModifiers() const {
    unsigned int mask = 0;
    for (unsigned int bits : pressedModifierBits) mask |= bits;
    return mask;
  }
  void readInitialModifiers();
  void handle(const XIRawEvent& raw, bool keyDown);
  void run();
};

namespace {

bool queryXInput22(Display* display, int* opcode) {
  int event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", opcode, &event, &error)) return false;
  int major = 2, minor = 2;
  const auto lists = lockExtensionLists();  // libXi's first setup on the connection
  return XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
}

}  // namespace

bool RawKeyObserver::available(const char* displayName) {
  auto display = openDisplayIfAvailable(displayName);
  int opcode = 0;
  return display && queryXInput22(display.get(), &opcode);
}

void RawKeyObserver::Impl::readInitialModifiers() {
  char keys[32] = {};
  XQueryKeymap(display.get(), keys);
  for (int code = 0; code < 256; ++code)
    if (keys[code / 8] & (1 << (code % 8))) pressedModifierBits[code] = modifiers.bits[code];
}

void RawKeyObserver::Impl::handle(const XIRawEvent& raw, bool keyDown) {
  const int code = raw.detail;
  if (code < 0 || code > 255) return;
  if (modifiers.bits[code] != 0) {
    pressedModifierBits[code] = keyDown ? modifiers.bits[code] : 0;
    return;
  }
  const KeySym keysym = XkbKeycodeToKeysym(display.get(), static_cast<KeyCode>(code), 0, 0);
  const auto virtualKey = virtualKeyForKeysym(keysym);
  if (!virtualKey || !handler) return;
  handler({*virtualKey, eventFlagsForXModifiers(heldModifiers()), keyDown, (raw.flags & XIKeyRepeat) != 0,
           static_cast<std::uint32_t>(raw.time)});
}

void RawKeyObserver::Impl::run() {
  Display* d = display.get();
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop.get(), POLLIN, 0}};
  for (;;) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xiOpcode || !XGetEventData(d, cookie)) continue;
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease)
        handle(*static_cast<XIRawEvent*>(cookie->data), cookie->evtype == XI_RawKeyPress);
      XFreeEventData(d, cookie);
    }
    if (connectionLost(d)) return;  // the server went away: no key will come
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP)) return;
  }
}

std::unique_ptr<RawKeyObserver> RawKeyObserver::start(Handler handler, const char* threadName,
                                                      const char* displayName) {
  auto impl = std::make_shared<Impl>();
  impl->display = openDisplayIfAvailable(displayName);
  if (!impl->display || !queryXInput22(impl->display.get(), &impl->xiOpcode)) return nullptr;
  Display* d = impl->display.get();
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  {
    X11ErrorTrap trap;
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    if (trap.failed(d)) return nullptr;
  }
  impl->modifiers = hotkey_x11::readModifierMap(d);
  impl->readInitialModifiers();
  impl->stop = foundation::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl->stop.get() < 0) return nullptr;
  impl->handler = std::move(handler);
  const std::string name = threadName ? std::string(threadName).substr(0, 15) : std::string();
  // The thread shares ownership, so a detached one never outlives its state.
  impl->thread = std::thread([impl, name] {
    if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
    impl->run();
  });
  return std::unique_ptr<RawKeyObserver>(new RawKeyObserver(impl));
}

RawKeyObserver::RawKeyObserver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RawKeyObserver::~RawKeyObserver() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->stop.get(), &one, sizeof one);
  if (impl_->thread.get_id() == std::this_thread::get_id())
    impl_->thread.detach();
  else
    impl_->thread.join();
}

}  // namespace input
