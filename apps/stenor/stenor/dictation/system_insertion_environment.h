#pragma once
// The live InsertionEnvironment over X11 (platform/input): the general
// CLIPBOARD, the frontmost window's _NET_WM_PID, activation through the
// window manager, and Control+V typed through XTest. "Trusted for
// accessibility" means the display is reachable and has XTest; X11 has no
// secure keyboard input that hides the target, so that is never on.
//
// pumpsRunLoop is kept for the callers that ask for it: the clipboard's own
// thread serves the target's requests, so every wait simply sleeps on the
// clock and no caller's loop needs to turn meanwhile. For the same reason an
// insertion may run on a worker thread while the agent's loop goes on.
//
// Used from one thread at a time (it owns one display connection); uptime()
// may be called from the clipboard's thread as well.

#include <memory>
#include <optional>
#include <string>

#include "dispatch/clock.h"
#include "input/x11_desktop.h"
#include "stenor/dictation/text_inserter.h"

namespace stenor {

class SystemInsertionEnvironment final : public InsertionEnvironment {
 public:
  // Over the general pasteboard, $DISPLAY and the system clock. Throws
  // input::InputError when the general pasteboard cannot be opened.
  explicit SystemInsertionEnvironment(bool pumpsRunLoop);
  // Over the given parts; a display that cannot be opened leaves the
  // environment untrusted (no target is in front, nothing can be typed).
  SystemInsertionEnvironment(bool pumpsRunLoop, std::shared_ptr<input::Pasteboard> pasteboard,
                             const std::optional<std::string>& displayName, dispatch::Clock& clock);

  input::Pasteboard& pasteboard() override { return *pasteboard_; }
  std::optional<InsertionTarget> target(std::int32_t pid) override;
  bool isAccessibilityTrusted() override;
  std::optional<std::int32_t> frontmostProcessID() override;
  void activate(std::int32_t pid) override;
  double uptime() override;
  bool isSecureInputEnabled() override { return false; }
  bool postPasteShortcut() override;
  void wait(double seconds) override;

  bool pumpsRunLoop() const { return pumpsRunLoop_; }
  // Whether the display it was opened on went away (its clipboard's or its
  // own connection): a new environment is needed to reach the next one.
  bool connectionLost();
  // The applications with windows, for resolving a target by name.
  std::vector<input::RunningApplication> runningApplications();

 private:
  std::shared_ptr<input::Pasteboard> pasteboard_;
  std::unique_ptr<input::X11Desktop> desktop_;  // none: display unreachable
  dispatch::Clock& clock_;
  bool pumpsRunLoop_;
};

// Whether text can be pasted on `displayName` (none: $DISPLAY) now: the
// display answers and has XTest. Opens and closes a connection of its own.
bool insertionIsTrusted(const std::optional<std::string>& displayName = std::nullopt);

}  // namespace stenor
