#include "stenor/shell/one_shot_reporting.h"

#include <chrono>

#include "foundation/error.h"
#include "stenor/foundation/status_events.h"

namespace stenor {

void keepInHistory(const std::string& kind, const std::string& text, const std::string& audio,
                   const std::optional<fs::path>& historyDir) {
  try {
    writeHistoryEntry({newSessionId(), statusTimestamp(std::chrono::system_clock::now()), kind, audio, text},
                      historyDir);
  } catch (const std::exception& error) {
    // Only a given folder is written to, so there is one to name.
    throw foundation::PlatformError(foundation::domains::kSystem, foundation::codes::kFileWriteUnknown,
                                    "The history folder " + historyDir->string() +
                                        " could not be written: " + error.what());
  }
}

void emitFailedStage(const std::exception_ptr& error, const std::optional<fs::path>& statusDir,
                     const std::string& sessionId, const std::string& audio) {
  std::string message = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();  // an Error's what() is its description()
  } catch (...) {
    // Described as unknown, as the command line does.
  }
  try {
    emitStatus("failed", message, statusDir, sessionId, audio);
  } catch (const std::exception&) {
    // The run's own error is reported; this one would only hide it.
  }
}

}  // namespace stenor
