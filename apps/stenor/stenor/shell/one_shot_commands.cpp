// The one-shot text commands: agent-status, save-text and recover-last.
// Each is one process run; steps already done stay done when a later one fails.
#include <cstdio>

#include "foundation/time_stamp.h"
#include "stenor/foundation/agent_status.h"
#include "stenor/foundation/json_value.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/status_events.h"
#include "stenor/shell/handlers.h"
#include "stenor/store/local_store.h"

namespace stenor {
namespace {

void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void printAgentStatus(const AgentStatusArguments& arguments) {
  // Encoded first, so an encoding failure is thrown before anything is emitted.
  const std::string text = prettyJSON(agentStatusReport());
  emitStatus("agent-ready", "Native agent boundary ready", arguments.statusDir, newSessionId());
  printLine(text);
}

void saveText(const TextArguments& arguments) {
  const std::string id = newSessionId();
  const HistoryEntry entry{id, statusTimestamp(std::chrono::system_clock::now()), "text", std::nullopt, arguments.text};
  writeHistoryEntry(entry, arguments.historyDir);
  emitStatus("saved-text", "Saved text to history", arguments.statusDir, newSessionId());
  printLine(id);
}

void recoverLast(const RecoverArguments& arguments) {
  const std::string sessionId = newSessionId();
  if (!arguments.storeDB) throw SpikeError::missingRequired("--store-db");
  // Putting the text on the clipboard needs the desktop's selection owner,
  // which this build does not have: refuse before anything is emitted.
  if (arguments.copy || arguments.paste)
    throw SpikeError::socketFailed(std::string(arguments.paste ? "recover-last --paste" : "recover-last --copy") +
                                   " is not available in this build");
  emitStatus("recovering-last", "Recovering latest dictation from local database", arguments.statusDir, sessionId);
  LocalStore store(*arguments.storeDB);
  const std::string text = store.latestDictationText();
  emitStatus("recovered-last", "Recovered latest dictation", arguments.statusDir, sessionId);
  printLine(text);
}

}  // namespace stenor
