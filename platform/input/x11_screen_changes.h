#pragma once
// ScreenChangeWatcher tells its owner when the X display's screens change:
// a monitor plugged in or out, a panel switched off (a laptop lid closing
// does that), a resolution or arrangement changed, as XRandR reports them.
//
//   input::ScreenChangeWatcher watcher([] { ... }, std::nullopt);  // $DISPLAY
//
// It keeps a display connection of its own, read on a thread of its own,
// where `onChange` runs: once per batch of events that arrive together.
// Listens from construction until destruction; once the destructor returns
// `onChange` is never called again. Throws InputError when the display
// cannot be opened or has no RandR.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace input {

class ScreenChangeWatcher {
 public:
  ScreenChangeWatcher(std::function<void()> onChange, const std::optional<std::string>& display);
  ~ScreenChangeWatcher();
  ScreenChangeWatcher(const ScreenChangeWatcher&) = delete;
  ScreenChangeWatcher& operator=(const ScreenChangeWatcher&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace input
