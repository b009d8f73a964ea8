/*
 * Raises the running desktop application's windows or starts its program, and finds its bundle on
 * disk to launch or to terminate. openDesktop looks for a running process to raise, then, when a
 * screen is asked for or nothing runs, resolves a location and launches the program with the
 * screen as an argument. It reaches the system through the platform interface, which lets the same
 * decisions run against another implementation. opening_ is set before a launch and cleared by its
 * completion, so launches do not overlap.
 */
#include "stenor/dictation/desktop_app_activation.h"

#include "foundation/error.h"
#include "posix/child_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "input/x11_desktop.h"
#include "log/logger.h"
#include "service/desktop_entry.h"
#include "service/main_bundle.h"
#include "update/running_applications.h"

extern char** environ;

namespace stenor {

namespace fs = std::filesystem;

std::string rawValue(DesktopSurface surface) {
  switch (surface) {
    case DesktopSurface::settings: return "settings";
    case DesktopSurface::setup: return "setup";
  }
  // Reached only by a value outside the enumerators, which is treated as settings.
  return "settings";
}

namespace {

class LinuxDesktopApplicationPlatform : public DesktopApplicationPlatform {
 public:
  std::vector<DesktopRunningApplication> runningApplications(const std::string& bundleIdentifier) override {
    std::vector<DesktopRunningApplication> out;
    for (pid_t pid : update::runningApplications(bundleIdentifier)) {
      std::error_code ec;
      // Reading the link can fail, for example when the process has just ended. The error code
      // overload keeps that from throwing, and the pid is still listed, without an executable.
      const fs::path executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      out.push_back({pid, ec ? std::nullopt : std::optional<fs::path>(executable)});
    }
    return out;
  }

  int currentProcessID() override { return ::getpid(); }

  void activateAllWindows(int pid) override {
    try {
      input::X11Desktop desktop;
      desktop.activate(pid);
    } catch (const std::exception&) {
      // No display: there are no windows to bring forward.
    }
  }

  // A running copy's bundle, else the installed one, so an application
  // that is not running can still be launched.
  std::optional<fs::path> applicationLocation(const std::string& bundleIdentifier) override {
    // The first process with a known executable decides; the ones without are passed over, and if
    // none is left the installed entry is tried.
    for (const auto& application : runningApplications(bundleIdentifier))
      if (application.executable) return service::bundleOfExecutable(*application.executable).url;
    return installedApplicationLocation(bundleIdentifier);
  }

  void openApplication(const fs::path& location, const DesktopLaunchConfiguration& configuration,
                       std::function<void(std::optional<std::string> error)> completion) override {
    // Every launch starts a new process, and a new window takes the front by
    // itself, so both options hold without further work here.
    // The child is handed to the POSIX layer, whose background waiter reaps
    // it when it ends, so a closed desktop app never lingers as a zombie.
    const fs::path program = location / "bin" / "Electron";
    try {
      posix::ChildProcess child = posix::ChildProcess::spawn(program, configuration.arguments);
      completion(std::nullopt);
    } catch (const ::foundation::Error& error) {
      // A positive code is read as an errno value, so a missing program reports "No such file or
      // directory"; otherwise the error's own description is used.
      const int code = error.code();
      completion(code > 0 ? std::string(std::strerror(code)) : error.description());
    }
  }
};

}  // namespace

std::optional<fs::path> installedApplicationLocation(const std::string& bundleIdentifier) {
  const auto program = service::installedApplicationProgram(bundleIdentifier);
  if (!program) return std::nullopt;
  const service::MainBundle bundle = service::bundleOfExecutable(*program);
  // An entry can start a program inside some other bundle. Without this comparison that bundle
  // could be launched, or its programs terminated, as the desktop application.
  if (bundle.identifier != bundleIdentifier) return std::nullopt;
  return bundle.url;
}

std::optional<fs::path> desktopApplicationBundle() {
  const service::MainBundle own = service::mainBundle();
  if (own.identifier == kDesktopBundleIdentifier) return own.url;
  return installedApplicationLocation(kDesktopBundleIdentifier);
}

void terminateDesktopApplication() {
  if (const auto bundle = desktopApplicationBundle()) update::terminatePrograms(*bundle, ::getpid());
}

std::unique_ptr<DesktopApplicationPlatform> makeLinuxDesktopApplicationPlatform() {
  return std::make_unique<LinuxDesktopApplicationPlatform>();
}

DesktopAppActivation::DesktopAppActivation(std::unique_ptr<DesktopApplicationPlatform> platform)
    : platform_(std::move(platform)) {}

DesktopAppActivation& DesktopAppActivation::shared() {
  // Built on the first call and kept until the process exits, so the completion that captures this
  // in openDesktop stays valid for the shared instance.
  static DesktopAppActivation instance(makeLinuxDesktopApplicationPlatform());
  return instance;
}

std::optional<DesktopRunningApplication> DesktopAppActivation::runningDesktop() const {
  const int self = platform_->currentProcessID();
  for (const auto& application : platform_->runningApplications(kDesktopBundleIdentifier)) {
    // The agent may itself run from the desktop bundle, so its own process must not count as a
    // running desktop.
    if (application.pid == self || !application.executable) continue;
    if (application.executable->filename() == "Electron") return application;
  }
  return std::nullopt;
}

void DesktopAppActivation::openDesktop(std::optional<DesktopSurface> surface) {
  const auto running = runningDesktop();
  if (running) {
    platform_->activateAllWindows(running->pid);
    // With a surface the call goes on to start another process even though one is running, because
    // the surface is passed only as a launch argument.
    if (!surface) return;
  }
  // Checked after the raise, so a request during a pending launch still brings windows forward,
  // but its surface is dropped.
  if (opening_) return;
  const auto location = platform_->applicationLocation(kDesktopBundleIdentifier);
  if (!location) return;
  // Must come before openApplication: the Linux platform runs the completion before returning, and
  // setting the flag afterwards would leave it true and block later launches.
  opening_ = true;
  DesktopLaunchConfiguration configuration;
  configuration.createsNewApplicationInstance = true;
  configuration.activates = !running;
  if (surface) configuration.arguments.push_back("--vantle-surface=" + rawValue(*surface));
  platform_->openApplication(*location, configuration, [this](std::optional<std::string> error) {
    opening_ = false;
    if (error)
      oslog::Logger("io.quorb.vantle.stenor", "desktop")
          .log(oslog::LogType::error, "Vantle desktop could not open: " + *error);
  });
}

bool DesktopAppActivation::applicationShouldHandleReopen(bool) {
  openDesktop(reopenSurface);
  return false;
}

}  // namespace stenor
