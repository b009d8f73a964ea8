#pragma once
// The clipboard and paste steps that the one-shot commands share (copy,
// paste, recover-last, transcribe): putting text on the desktop's clipboard,
// pasting it into a target application through the text inserter, turning
// the result into a status event, and keeping the clipboard's contents
// available once the command's process has ended.
//
// Called on the command's main thread, one command at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "input/x11_desktop.h"
#include "stenor/dictation/text_inserter.h"

namespace stenor {

namespace fs = std::filesystem;

// Clears the general pasteboard and sets `text` as its string. Throws
// input::InputError when the display cannot be reached.
void copyToGeneralPasteboard(const std::string& text);

// The process to paste into: `targetPID`, else the first application whose
// name, or failing that whose identifier, equals `targetApp` (exactly; the
// name is tested before the identifier for each application), else the
// frontmost application, else none.
std::optional<std::int32_t> resolveCommandLineTarget(const std::optional<std::string>& targetApp,
                                                     std::optional<std::int32_t> targetPID,
                                                     const std::vector<input::RunningApplication>& applications,
                                                     std::optional<std::int32_t> frontmost);

// Pastes `text` into the resolved target with a TextInserter over the live
// environment. A paste that does not land is a result, not an error; only
// an unreachable display throws (input::InputError), and the copy before it
// has thrown that already.
InsertionResult insertFromCommandLine(const std::string& text, const std::optional<std::string>& targetApp,
                                      std::optional<std::int32_t> targetPID);

// Emits insertionStatus(result, pastedStage) through emitStatus. Throws what
// writing the status throws.
void emitInsertionStatus(const InsertionResult& result, const std::optional<fs::path>& statusDir,
                         const std::string& sessionId, const std::optional<std::string>& audioPath,
                         const std::optional<std::string>& textPath, const std::string& pastedStage);

// On X11 the clipboard lives in its owner: before a command that put
// something there returns, hand the contents to the desktop's clipboard
// manager or, without one, to a small background process that serves them
// until something else is copied. Does nothing when this process does not
// own the clipboard. Never throws.
void keepClipboardAfterExit();

// Calls keepClipboardAfterExit() when it goes, however the command ends:
// text already on the clipboard stays there when a later step fails.
class ClipboardKeeper {
 public:
  ClipboardKeeper() = default;
  ~ClipboardKeeper() { keepClipboardAfterExit(); }
  ClipboardKeeper(const ClipboardKeeper&) = delete;
  ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;
};

}  // namespace stenor
