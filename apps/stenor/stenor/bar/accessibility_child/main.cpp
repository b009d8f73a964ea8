// The dictation bar alone in a process of its own, for the tests that read
// it off the accessibility bus (a process cannot answer the bus while it
// waits on it). Its state comes from standard input, one command a line:
// "recording", "processing", "idle", "limit <text>" (the recording's length
// notice; "limit" alone clears it); it prints "ready" once the bar is shown and "ok" after each
// command. Test code only.
#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "appkit/toolkit.h"
#include "stenor/bar/native_tray_controller.h"
#include "stenor/bar/native_tray_test_fixture.h"

int main() {
  using namespace stenor;
  if (!appkit::ensureToolkit()) return 2;
  testing::ScriptedRuntime runtime;
  const auto scheduler = HUDScheduler::mainLoop();
  NativeTrayEnvironment environment = NativeTrayEnvironment::desktop(*scheduler);
  environment.blockingWarning = [](const std::optional<fs::path>&) { return std::nullopt; };
  environment.hotkeyHint = [](const std::optional<fs::path>&) { return HUDHotkeyHint{"F8", false}; };
  NativeTrayController bar(runtime, TrayPreset{}, [](const std::string& word) { std::cout << "sent " << word << std::endl; },
                           std::move(environment));
  for (int i = 0; i < 20; ++i) appkit::pumpEvents(std::chrono::milliseconds(5));
  std::cout << "ready" << std::endl;
  std::string pending;
  for (;;) {
    appkit::pumpEvents(std::chrono::milliseconds(10));
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 0) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) return 0;
    pending.append(chunk, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "recording" || line == "processing" || line == "idle") {
        runtime.capture = line;
        runtime.started = std::chrono::system_clock::now();
      } else if (line == "limit") {
        runtime.limitNotice.reset();
      } else if (line.rfind("limit ", 0) == 0) {
        runtime.limitNotice = line.substr(6);
      }
      runtime.changed();
      std::cout << "ok" << std::endl;
    }
  }
}
