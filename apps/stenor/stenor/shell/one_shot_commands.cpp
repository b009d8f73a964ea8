// The one-shot text commands: agent-status, save-text, copy and paste, and
// recover-last.
// Each is one process run; steps already done stay done when a later one fails.
#include <cstdio>

#include "foundation/time_stamp.h"
#include "stenor/dictation/system_insertion_environment.h"
#include "stenor/foundation/agent_status.h"
#include "stenor/foundation/json_value.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/standard_output.h"
#include "stenor/foundation/status_events.h"
#include "stenor/shell/command_line_paste.h"
#include "stenor/shell/handlers.h"
#include "stenor/store/local_store.h"

namespace stenor {

void printAgentStatus(const AgentStatusArguments& arguments) {
  // Encoded first, so an encoding failure is thrown before anything is emitted.
  PermissionProbes probes = systemPermissionProbes();
  // The report's accessibility answer is taken from the insertion code's own trust check in place
  // of the default probe, so the status document and a real insertion rest on the same answer.
  probes.accessibilityTrusted = [] { return insertionIsTrusted(); };
  const std::string text = prettyJSON(agentStatusReport(probes));
  emitStatus("agent-ready", "Native agent boundary ready", arguments.statusDir, newSessionId());
  printLine(text);
}

// The entry is written before the event is emitted, and the id is printed last, so an id on
// standard output means neither step threw. The event gets a session id of its own: the printed id
// names the history entry, not the event.
void saveText(const TextArguments& arguments) {
  const std::string id = newSessionId();
  const HistoryEntry entry{id, statusTimestamp(std::chrono::system_clock::now()), "text", std::nullopt, arguments.text};
  writeHistoryEntry(entry, arguments.historyDir);
  emitStatus("saved-text", "Saved text to history", arguments.statusDir, newSessionId());
  printLine(id);
}

void copyText(const TextArguments& arguments) {
  // One session id is shared by the "copied" event and the insertion event, so a reader can join
  // them; the entry's id is separate and is the one printed.
  const std::string sessionId = newSessionId();
  copyToGeneralPasteboard(arguments.text);
  ClipboardKeeper keeper;
  const std::string id = newSessionId();
  writeHistoryEntry({id, statusTimestamp(std::chrono::system_clock::now()), "text", std::nullopt, arguments.text},
                    arguments.historyDir);
  emitStatus("copied", "Copied text to clipboard", arguments.statusDir, sessionId);
  if (arguments.paste) {
    const InsertionResult result = insertFromCommandLine(arguments.text, arguments.targetApp, arguments.targetPID);
    emitInsertionStatus(result, arguments.statusDir, sessionId, std::nullopt, std::nullopt, "pasted");
  }
  printLine(id);
}

void recoverLast(const RecoverArguments& arguments) {
  const std::string sessionId = newSessionId();
  // Checked before the first event, so a call without the option leaves no "recovering-last" stage
  // behind.
  if (!arguments.storeDB) throw SpikeError::missingRequired("--store-db");
  emitStatus("recovering-last", "Recovering latest dictation from local database", arguments.statusDir, sessionId);
  // Only looks: a mistyped path must not leave an empty store behind.
  LocalStore store(*arguments.storeDB, {.createIfMissing = false});
  // Throws when the store holds no dictation. The clipboard has not been touched by then, and the
  // log ends at "recovering-last".
  const std::string text = store.latestDictationText();
  // Declared outside the block so that the keeper lives until the text has been printed, past the
  // paste.
  std::optional<ClipboardKeeper> keeper;
  // Pasting implies copying: with only the paste option set, the clipboard is still replaced and
  // "recovered-copied" still comes before the insertion event.
  if (arguments.copy || arguments.paste) {
    copyToGeneralPasteboard(text);
    keeper.emplace();
    emitStatus("recovered-copied", "Copied recovered dictation to clipboard", arguments.statusDir, sessionId);
    if (arguments.paste) {
      const InsertionResult result = insertFromCommandLine(text, std::nullopt, std::nullopt);
      emitInsertionStatus(result, arguments.statusDir, sessionId, std::nullopt, std::nullopt, "recovered-pasted");
    }
  }
  emitStatus("recovered-last", "Recovered latest dictation", arguments.statusDir, sessionId);
  printLine(text);
}

}  // namespace stenor
