#pragma once
// CaptureEscapeController lets the Escape key cancel a recording, or a
// dictation still being processed, from any application, while (and only
// while) there is something to cancel. Armed, it holds Escape as a hot key of
// its own, so no application sees the press; it also watches every key press
// of the desktop, for when the hot key could not be had. The first path that
// sees a press disarms the controller, so one press cancels once. An
// Escape that one of the agent's own menus takes closes that menu and
// nothing else: the menu holds the keyboard while it is open, so the hot
// key never sees the press, but the watch of the desktop's keys does.
//
//   CaptureEscapeController escape([&] { runtime->cancelCapture(); }, X11EscapeKeySource::open(post));
//   escape.update(state == "recording" || state == "processing");   // every main-loop pass
//
// Main thread only: the source delivers both paths there.

#include <cstdint>
#include <functional>
#include <memory>

namespace stenor {

// A key press seen on the desktop, delivered whether or not it was held by
// a hot key.
struct ObservedKeyPress {
  std::uint32_t virtualKey = 0;  // 53 is Escape
  std::uint64_t flags = 0;       // the modifiers held (input/hotkey_keymap.h)
  bool isRepeat = false;
  std::uint32_t time = 0;  // the X server's, in milliseconds
};

// Where the controller's keys come from (X11EscapeKeySource on the desktop).
class EscapeKeySource {
 public:
  virtual ~EscapeKeySource() = default;
  // Starts delivering, on the main thread: `held` for each press of the
  // registered Escape, `observed` for each key press of the desktop.
  virtual void install(std::function<void()> held, std::function<void(const ObservedKeyPress&)> observed) = 0;
  // Holds Escape without modifiers; 0, or the failure's status.
  virtual int registerEscape() = 0;
  virtual void unregisterEscape() = 0;
};

class CaptureEscapeController {
 public:
  static constexpr std::uint32_t kEscapeKey = 53;
  // Shift, control, option and command: any of them makes the press not ours.
  static constexpr std::uint64_t kModifierFlags = 0x1E0000;

  // Whether the key press at the server time given went to one of the
  // agent's own menus; asked on the main thread for each watched Escape.
  using MenuTook = std::function<bool(std::uint32_t time)>;

  // Installs the source's paths; nothing is held until update(true).
  CaptureEscapeController(std::function<void()> cancel, std::shared_ptr<EscapeKeySource> source,
                          MenuTook menuTook = [](std::uint32_t) { return false; });
  ~CaptureEscapeController();
  CaptureEscapeController(const CaptureEscapeController&) = delete;
  CaptureEscapeController& operator=(const CaptureEscapeController&) = delete;

  // Arms (holds Escape) or disarms; nothing when already so.
  void update(bool active);
  bool isActive() const { return active_; }

 private:
  void fire();
  void observed(const ObservedKeyPress& press);

  std::function<void()> cancel_;
  std::shared_ptr<EscapeKeySource> source_;
  MenuTook menuTook_;
  bool active_ = false;
  bool registered_ = false;
  // The paths hold this weakly: a press delivered after the controller went does nothing.
  std::shared_ptr<CaptureEscapeController*> self_;
};

}  // namespace stenor
