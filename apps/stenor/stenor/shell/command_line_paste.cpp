/*
 * Carries text from a one-shot command to the clipboard, into a target process and on to a status
 * event. A paste that fails to land comes back as an InsertionResult to be reported, while a
 * refused clipboard is thrown.
 */
#include "stenor/shell/command_line_paste.h"

#include <algorithm>
#include <memory>

#include "input/input_error.h"
#include "input/x11_pasteboard.h"
#include "stenor/dictation/system_insertion_environment.h"
#include "stenor/foundation/status_events.h"

namespace stenor {

void copyToGeneralPasteboard(const std::string& text) {
  // A false result becomes an exception, so a caller that gets past this call knows the clipboard
  // took the text.
  if (!input::generalPasteboard()->setString(text))
    throw input::InputError("another program kept the clipboard; the text could not be put on it");
}

std::optional<std::int32_t> resolveCommandLineTarget(const std::optional<std::string>& targetApp,
                                                     std::optional<std::int32_t> targetPID,
                                                     const std::vector<input::RunningApplication>& applications,
                                                     std::optional<std::int32_t> frontmost) {
  // The id is returned as given, without looking for it in `applications`.
  if (targetPID) return targetPID;
  if (targetApp) {
    // Both fields are tested per application, so an earlier identifier beats a later name: "notes"
    // against {10, "Notes", "notes"} and {30, "notes"} gives 10.
    for (const auto& app : applications)
      if (app.localizedName == *targetApp || app.bundleIdentifier == *targetApp) return app.pid;
  }
  return frontmost;
}

InsertionResult insertFromCommandLine(const std::string& text, const std::optional<std::string>& targetApp,
                                      std::optional<std::int32_t> targetPID) {
  auto environment = std::make_shared<SystemInsertionEnvironment>(true);
  // The list is fetched only when a name has to be resolved, and a given process id also skips the
  // frontmost query below.
  const auto applications = targetApp && !targetPID ? environment->runningApplications()
                                                    : std::vector<input::RunningApplication>{};
  const auto pid =
      resolveCommandLineTarget(targetApp, targetPID, applications, targetPID ? std::nullopt : environment->frontmostProcessID());
  return TextInserter(environment).insert(text, pid);
}

void emitInsertionStatus(const InsertionResult& result, const std::optional<fs::path>& statusDir,
                         const std::string& sessionId, const std::optional<std::string>& audioPath,
                         const std::optional<std::string>& textPath, const std::string& pastedStage) {
  const InsertionStatus status = insertionStatus(result, pastedStage);
  emitStatus(status.stage, status.message, statusDir, sessionId, audioPath, textPath);
}

void keepClipboardAfterExit() {
  // ClipboardKeeper calls this from its destructor, where an escaping exception would end the
  // process.
  try {
    input::generalPasteboard()->persist(std::chrono::seconds(1));
  } catch (...) {
    // No display means nothing of ours is on a clipboard; any other failure
    // loses only what a clipboard without an owner loses anyway.
  }
}

}  // namespace stenor
