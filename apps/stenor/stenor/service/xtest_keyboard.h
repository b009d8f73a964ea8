#pragma once
// Test helper: holds and lets go of keys on the X display from a client of
// its own, through XTest, as a user's keyboard would. Include after gtest:
// Xlib defines None, which gtest uses as a name.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

namespace stenor::testing {

class Keyboard {
 public:
  // On `display` (null: $DISPLAY).
  explicit Keyboard(const char* display = nullptr) : display_(XOpenDisplay(display)) {}
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  bool ok() const { return display_ != nullptr; }
  void press(const std::vector<KeySym>& keys) {
    for (KeySym key : keys) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, CurrentTime);
    XSync(display_, False);
  }
  void release(const std::vector<KeySym>& keys) {
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *key), False, CurrentTime);
    XSync(display_, False);
  }
  void tap(const std::vector<KeySym>& keys) {
    press(keys);
    release(keys);
  }

 private:
  Display* display_;
};

}  // namespace stenor::testing
