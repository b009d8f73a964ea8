// The dictate-once command: one whole dictation of an existing audio file,
// outside the running agent, through the agent's own speech, cleanup and
// rewrite tools. Every step is announced under one session id; a failing
// step ends the run and leaves what earlier steps wrote.
#include <chrono>
#include <cstdio>

#include "foundation/text_file.h"
#include "foundation/text_trimming.h"
#include "foundation/time_stamp.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/standard_output.h"
#include "stenor/foundation/status_events.h"
#include "stenor/runtimes/command_runner.h"
#include "stenor/shell/command_line_paste.h"
#include "stenor/shell/handlers.h"
#include "stenor/store/local_store.h"

namespace stenor {
namespace {

// A tool's output file read as UTF-8, trimmed at both ends.
std::string readToolText(const fs::path& file) {
  return foundation::trimmingWhitespaceAndNewlines(foundation::readUTF8File(file));
}

void keepInHistory(const std::string& kind, const std::string& text, const std::string& audio,
                   const std::optional<fs::path>& historyDir) {
  writeHistoryEntry(
      {newSessionId(), statusTimestamp(std::chrono::system_clock::now()), kind, audio, text},
      historyDir);
}

}  // namespace

void dictateOnce(const DictateOnceArguments& arguments) {
  const std::string sessionId = newSessionId();
  if (arguments.commandTemplate.empty()) throw SpikeError::missingRequired("--command");
  if (!arguments.rewriteCommandTemplate.empty() && !arguments.storeDB)
    throw SpikeError::missingRequired("--store-db");
  if (!arguments.audio) throw SpikeError::missingRequired("--audio");
  const std::string audio = arguments.audio->string();
  const auto& statusDir = arguments.statusDir;
  const auto emit = [&](const std::string& stage, const std::string& message,
                        const std::optional<std::string>& textPath = std::nullopt) {
    emitStatus(stage, message, statusDir, sessionId, audio, textPath);
  };

  emit("starting", "Starting " + arguments.mode + " dictation session");
  emit("using-audio", "Using existing audio input");
  emit("transcribing", "Running local ASR command", arguments.transcriptOutput.string());
  const fs::path transcriptFile = runTranscriptionCommand(
      arguments.commandTemplate, *arguments.audio, arguments.transcriptOutput, "auto");
  const std::string rawText = readToolText(transcriptFile);
  keepInHistory("transcript", rawText, audio, arguments.historyDir);
  emit("transcribed", "Saved raw transcript", transcriptFile.string());

  std::optional<std::string> cleanedText;
  fs::path finalFile = transcriptFile;
  if (!arguments.cleanupCommandTemplate.empty()) {
    emit("cleaning", "Running local cleanup command", transcriptFile.string());
    finalFile = runCleanupCommand(arguments.cleanupCommandTemplate, transcriptFile,
                                  arguments.cleanedOutput);
    cleanedText = readToolText(finalFile);
    keepInHistory("cleaned-transcript", *cleanedText, audio, arguments.historyDir);
    emit("cleaned", "Saved cleaned transcript", finalFile.string());
  }
  const std::string& finalText = cleanedText ? *cleanedText : rawText;

  // Pasting always copies first.
  const bool copied = arguments.copy || arguments.paste;
  std::optional<ClipboardKeeper> keeper;
  if (copied) {
    copyToGeneralPasteboard(finalText);
    keeper.emplace();
    emit("copied", "Copied final text to clipboard");
    if (arguments.paste) {
      const InsertionResult result = insertFromCommandLine(finalText, std::nullopt, std::nullopt);
      emitInsertionStatus(result, statusDir, sessionId, audio, std::nullopt, "pasted");
    }
  }

  if (arguments.storeDB) {
    emit("saving-local-store", "Saving dictation to local database");
    LocalStore store(*arguments.storeDB);
    store.saveDictationSession(sessionId, audio, rawText, cleanedText, arguments.asrModelId,
                               arguments.asrRuntimeId, arguments.asrFamily, "imported",
                               arguments.mode, arguments.customPrompt, copied, arguments.paste);
    emit("saved-local-store", "Saved dictation to local database");

    if (!arguments.rewriteCommandTemplate.empty()) {
      emit("rewriting", "Running explicit " + arguments.mode + " rewrite command",
           finalFile.string());
      const auto start = std::chrono::steady_clock::now();
      const fs::path rewriteFile =
          runRewriteCommand(arguments.rewriteCommandTemplate, finalFile, arguments.rewriteOutput,
                            arguments.mode, arguments.customPrompt);
      const std::string rewrittenText = readToolText(rewriteFile);
      keepInHistory("rewrite", rewrittenText, audio, arguments.historyDir);

      const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
      const std::string stamp = foundation::iso8601(std::chrono::system_clock::now());
      const std::string runId = sessionId + "-rewrite-" + newSessionId();
      store.execute(
          "INSERT INTO model_runs (\n"
          "  id, session_id, task, started_at, ended_at, input_ref, output_ref, latency_ms, "
          "status\n"
          ")\n"
          "VALUES (?, ?, 'cleanup', ?, ?, ?, ?, ?, 'completed')",
          {runId, sessionId, stamp, stamp, finalFile.string(), "audit_events:" + runId + "-output",
           std::to_string(latency)});
      const foundation::JSONObject detail{
          {"custom_prompt", arguments.customPrompt ? foundation::JSONValue(*arguments.customPrompt)
                                                   : foundation::JSONValue()},
          {"input_path", finalFile.string()},
          {"mode", arguments.mode},
          {"output_path", rewriteFile.string()},
          {"text", rewrittenText}};
      store.execute(
          "INSERT INTO audit_events (id, event_type, entity_type, entity_id, detail_json)\n"
          "VALUES (?, 'rewrite.created', 'model_run', ?, ?)",
          {runId + "-output", runId, detailJSON(detail)});
      emit("rewrite-created", "Saved explicit rewrite output", rewriteFile.string());
    }
  }

  emit("completed", "Dictation session completed");
  printLine(finalText);
}

}  // namespace stenor
