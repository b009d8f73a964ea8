// The file transcription commands: transcribe (the configured speech command
// on one file) and transcribe-llama (one file through a private, short-lived
// llama-server of an audio-capable model).
#include <cstdio>
#include <exception>

#include "foundation/file_io.h"
#include "foundation/text_file.h"
#include "foundation/text_trimming.h"
#include "foundation/time_stamp.h"
#include "stenor/foundation/audio_file_check.h"
#include "stenor/foundation/default_locations.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/standard_output.h"
#include "stenor/foundation/status_events.h"
#include "stenor/runtimes/abandoned_server_sockets.h"
#include "stenor/runtimes/command_runner.h"
#include "stenor/runtimes/llama_speech_chunker.h"
#include "stenor/runtimes/llama_speech_spec.h"
#include "stenor/runtimes/llama_speech_transcriber.h"
#include "stenor/shell/command_line_paste.h"
#include "stenor/shell/handlers.h"
#include "stenor/shell/one_shot_reporting.h"
#include "stenor/shell/staged_output.h"

namespace stenor {

namespace {

// After the checks: runs the command, keeps the text in history and on the
// clipboard, prints it. A text that was recognised is printed even when it
// cannot be put in place or kept in history; the command then ends with
// that failure.
std::string transcribeChecked(const TranscribeArguments& arguments, const std::string& sessionId) {
  const std::string audio = arguments.audio->string();
  emitStatus("transcribing", "Running local ASR command", arguments.statusDir, sessionId, audio,
             arguments.output.string());
  StagedOutput output(arguments.output);
  // A transcript of only blanks is an empty text here, saved and printed as one.
  const fs::path written = output.run([&] {
    return runTranscriptionCommand(arguments.commandTemplate, *arguments.audio, output.path(), "auto",
                                   BlankTranscript::keep, LogExcerpt::tail);
  });
  const std::string text = foundation::trimmingWhitespaceAndNewlines(output.readText(written));
  fs::path transcriptFile;
  try {
    transcriptFile = output.place(written);
    keepInHistory("transcript", text, audio, arguments.historyDir);
    emitStatus("transcribed", "Saved transcript", arguments.statusDir, sessionId, audio, transcriptFile.string());
  } catch (const foundation::Error&) {
    printLine(text);  // the text is not lost with its file
    throw;
  }
  std::optional<ClipboardKeeper> keeper;
  if (arguments.copy || arguments.paste) {
    copyToGeneralPasteboard(text);
    keeper.emplace();
    emitStatus("copied", "Copied transcript to clipboard", arguments.statusDir, sessionId, audio,
               transcriptFile.string());
    if (arguments.paste) {
      const InsertionResult result = insertFromCommandLine(text, std::nullopt, std::nullopt);
      emitInsertionStatus(result, arguments.statusDir, sessionId, audio, transcriptFile.string(), "pasted");
    }
  }
  printLine(text);
  return text;
}

}  // namespace

std::string transcribe(const TranscribeArguments& arguments) {
  const std::string sessionId = newSessionId();
  if (!arguments.audio) throw SpikeError::missingRequired("--audio");
  if (arguments.commandTemplate.empty()) throw SpikeError::missingRequired("--command");
  checkAudioFile(*arguments.audio);
  StagedOutput::checkDestination(arguments.output);
  try {
    return transcribeChecked(arguments, sessionId);
  } catch (...) {
    emitFailedStage(std::current_exception(), arguments.statusDir, sessionId, arguments.audio->string());
    throw;
  }
}

void transcribeLlama(const LlamaTranscribeArguments& arguments) {
  // The sockets of earlier runs that were killed before they could remove theirs.
  removeAbandonedServerSockets();
  if (!arguments.audio) throw SpikeError::missingRequired("--audio");
  checkAudioFile(*arguments.audio);
  const auto spec = LlamaSpeechSpec::resolve(arguments.modelDirectory, processEnvironment());
  if (!spec) throw LlamaSpeechError::modelIncomplete();
  // Its own socket and child, apart from the agent's long-lived speech server.
  auto server = ResidentLlamaServer::create("speech-once");
  const ResidentPreferences preferences{.cleanup = ResidentPreferences::Cleanup::automatic,
                                        .memory = ResidentPreferences::Memory::release,
                                        .idleSeconds = 300};
  std::string text;
  try {
    text = LlamaSpeechTranscriber::transcribe(*arguments.audio, *spec, preferences, *server);
  } catch (...) {
    server->stop();
    throw;
  }
  server->stop();
  if (text.empty()) throw SpikeError::noSpeechDetected();
  foundation::writeFileAtomically(arguments.output, text + "\n", foundation::kPrivateFileMode,
                                  foundation::kPrivateFolderMode);
}

}  // namespace stenor
