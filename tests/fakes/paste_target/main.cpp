// A stand-in for an application the user pastes into: one window that takes
// the input focus, answers Control+V by asking the selection (CLIPBOARD, or
// the one named by --selection) for UTF8_STRING, and prints what it got.
// Its WM_CLASS is --instance ("paste-target" unless given) and --name.
//
// Standard output, one line each: "ready" once the window has the focus,
// then per paste "pasted " and the text in hexadecimal, or "pasted-none"
// when the owner refused. Ends on SIGTERM or when its display goes.
//
// With --hold, an application slow to take a paste: on Control+V it prints
// "paste-asked" and asks for the text only once it receives SIGUSR1.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string hex(const unsigned char* data, unsigned long size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned long i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string selectionName = "CLIPBOARD";
  std::string className = "PasteTarget";
  std::string instanceName = "paste-target";
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hold") == 0) {
      hold = true;
      continue;
    }
    if (i + 1 == argc) break;
    if (std::strcmp(argv[i], "--selection") == 0) selectionName = argv[i + 1];
    if (std::strcmp(argv[i], "--name") == 0) className = argv[i + 1];
    if (std::strcmp(argv[i], "--instance") == 0) instanceName = argv[i + 1];
    ++i;
  }
  // Blocked from the start, so a release sent early waits for sigwait.
  sigset_t release;
  sigemptyset(&release);
  sigaddset(&release, SIGUSR1);
  sigprocmask(SIG_BLOCK, &release, nullptr);
  Display* x = XOpenDisplay(nullptr);
  if (!x) {
    std::fputs("paste-target: cannot open the display\n", stderr);
    return 1;
  }
  const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 200, 100, 0, 0, 0xffffff);
  const long pid = getpid();
  XChangeProperty(x, window, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XClassHint hint{const_cast<char*>(instanceName.c_str()), const_cast<char*>(className.c_str())};
  XSetClassHint(x, window, &hint);
  XSelectInput(x, window, KeyPressMask | StructureNotifyMask | FocusChangeMask);
  XMapRaised(x, window);
  XEvent event;
  do XNextEvent(x, &event);
  while (event.type != MapNotify);
  XSetInputFocus(x, window, RevertToParent, CurrentTime);
  XSync(x, False);
  say("ready");

  const Atom selection = XInternAtom(x, selectionName.c_str(), False);
  const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  const Atom property = XInternAtom(x, "PASTE_TARGET_DATA", False);
  for (;;) {
    XNextEvent(x, &event);
    if (event.type == KeyPress && (event.xkey.state & ControlMask) && XLookupKeysym(&event.xkey, 0) == XK_v) {
      if (hold) {
        say("paste-asked");
        int signal = 0;
        sigwait(&release, &signal);
      }
      XConvertSelection(x, selection, utf8, property, window, event.xkey.time);
    } else if (event.type == SelectionNotify) {
      if (event.xselection.property == None) {
        say("pasted-none");
        continue;
      }
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(x, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
      say("pasted " + hex(data, format == 8 ? count : 0));
      if (data) XFree(data);
    }
  }
}
