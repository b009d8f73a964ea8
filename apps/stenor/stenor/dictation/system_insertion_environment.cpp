/*
 * Answers the inserter's questions and carries out its actions over one X11 connection, a
 * pasteboard and a clock. The connection is opened once, during construction, and may be null;
 * each method that uses it checks for that first, so an unreachable display yields empty or false
 * answers. Time and waiting go through the same clock, which keeps measured intervals consistent
 * with the sleeps between them.
 */
#include "stenor/dictation/system_insertion_environment.h"

#include <algorithm>

#include "input/input_error.h"
#include "input/x11_pasteboard.h"

namespace stenor {

namespace {

// Only InputError becomes null; any other exception leaves the constructor.
std::unique_ptr<input::X11Desktop> openDesktop(const std::optional<std::string>& displayName) {
  try {
    return std::make_unique<input::X11Desktop>(displayName);
  } catch (const input::InputError&) {
    return nullptr;  // untrusted: every insertion falls back to a copy
  }
}

}  // namespace

SystemInsertionEnvironment::SystemInsertionEnvironment(bool pumpsRunLoop)
    : SystemInsertionEnvironment(pumpsRunLoop, input::generalPasteboard(), std::nullopt, dispatch::systemClock()) {}

SystemInsertionEnvironment::SystemInsertionEnvironment(bool pumpsRunLoop,
                                                       std::shared_ptr<input::Pasteboard> pasteboard,
                                                       const std::optional<std::string>& displayName,
                                                       dispatch::Clock& clock)
    : pasteboard_(std::move(pasteboard)), desktop_(openDesktop(displayName)), clock_(clock), pumpsRunLoop_(pumpsRunLoop) {}

std::optional<InsertionTarget> SystemInsertionEnvironment::target(std::int32_t pid) {
  if (!input::processIsRunning(pid)) return std::nullopt;
  // The name falls back in steps: the window list's name, then the process's command name if the
  // list lacks the pid, else "the app". A listed application with an empty name keeps "the app".
  InsertionTarget target{pid, "the app", std::nullopt};
  const auto apps = runningApplications();
  const auto app = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.pid == pid; });
  if (app != apps.end()) {
    if (!app->localizedName.empty()) target.name = app->localizedName;
    target.bundleIdentifier = app->bundleIdentifier;
  } else if (auto command = input::processCommandName(pid)) {
    target.name = *command;
  }
  return target;
}

bool SystemInsertionEnvironment::isAccessibilityTrusted() { return desktop_ && desktop_->hasXTest(); }

std::optional<std::int32_t> SystemInsertionEnvironment::frontmostProcessID() {
  if (!desktop_) return std::nullopt;
  return desktop_->frontmostProcessID();
}

void SystemInsertionEnvironment::activate(std::int32_t pid) {
  if (desktop_) desktop_->activate(pid);
}

// Counted from the clock's own epoch, so only differences between two readings mean anything.
double SystemInsertionEnvironment::uptime() {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

// The trust check comes first because it also proves desktop_ is not null.
bool SystemInsertionEnvironment::postPasteShortcut() { return isAccessibilityTrusted() && desktop_->postPasteShortcut(); }

void SystemInsertionEnvironment::wait(double seconds) {
  clock_.sleepFor(std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)));
}

std::vector<input::RunningApplication> SystemInsertionEnvironment::runningApplications() {
  if (!desktop_) return {};
  return desktop_->runningApplications();
}

// A display that never opened does not count as lost here; then only the pasteboard decides.
bool SystemInsertionEnvironment::connectionLost() {
  return pasteboard_->connectionLost() || (desktop_ && desktop_->connectionLost());
}

bool insertionIsTrusted(const std::optional<std::string>& displayName) {
  const auto desktop = openDesktop(displayName);
  return desktop && desktop->hasXTest();
}

}  // namespace stenor
