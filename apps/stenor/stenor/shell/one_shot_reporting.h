#pragma once
// What the one-shot commands that run a speech tool (transcribe,
// dictate-once) keep and report besides their output: the history entry of
// each text, and the status stage of a run that failed.
//
// One command's thread; the status channel and the history folder
// serialise their own writers.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace stenor {

namespace fs = std::filesystem;

// Writes one history entry of `kind` (nothing without a folder). Throws
// PlatformError naming the history folder when it cannot be written.
void keepInHistory(const std::string& kind, const std::string& text, const std::string& audio,
                   const std::optional<fs::path>& historyDir);

// The stage "failed" with the error's words as its message, so that the
// status channel does not stay on the step that was running. A status
// channel that cannot take it is left as it is: the error itself is what
// the command reports.
void emitFailedStage(const std::exception_ptr& error, const std::optional<fs::path>& statusDir,
                     const std::string& sessionId, const std::string& audio);

}  // namespace stenor
