// DictationPipeline::finishTranscript: the raw transcript file, then the
// cleanup mode with its fallbacks.
#include <exception>
#include <system_error>

#include "dispatch/cancellation_error.h"
#include "foundation/file_io.h"
#include "foundation/text_file.h"
#include "foundation/text_trimming.h"
#include "foundation/unicode.h"
#include "foundation/linear_regex.h"
#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/dictation/local_inference_process.h"
#include "stenor/foundation/light_dictation_cleanup.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/runtimes/resident_errors.h"
#include "stenor/runtimes/resident_llama_server.h"
#include "stenor/runtimes/shell_quote.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using Cleanup = DictationPreferences::Cleanup;

// The text matches only if it holds at least one filler and nothing but fillers and separators.
// Each filler must be followed by a separator or the end, so "um, uh." matches while "umbrella"
// and "uh-huh" don't: "b" and "-" are not separators. Empty text doesn't match either.
constexpr const char* kFillerOnlyPattern =
    R"(^[\s,.!?;:]*(?:(?:u+m+|u+h+|e+r+m+|h+m+)(?:[\s,.!?;:]+|$))+\s*$)";
constexpr const char* kUnavailableNote =
    "Cleanup model unavailable; used fast cleanup. The original transcript is in history.";
constexpr const char* kSmartUnavailableNote =
    "Smart cleanup needs an installed cleanup model. The original transcript was preserved.";
constexpr const char* kFailedNote = "Cleanup failed; the original transcript was preserved.";

// The finishing of one transcript: its raw text, preferences and time limit.
class Finishing {
 public:
  Finishing(const std::string& raw, const DictationPreferences& preferences, std::stop_token stop)
      : raw_(raw), preferences_(preferences), stop_(std::move(stop)) {}

  // Tells smart apart from the rest only. Off, light and autoMode return from finishTranscript
  // before a limit is needed, so the second value is in effect balanced's.
  int limitSeconds() const {
    return preferences_.cleanup == Cleanup::smart ? DictationPipeline::kSmartCleanupSeconds
                                                  : DictationPipeline::kBalancedCleanupSeconds;
  }

  // The raw text with the formatted `base` as its cleaned value.
  DictationOutput output(const std::string& base, std::optional<std::string> note = std::nullopt) const {
    std::string formatted = preferences_.format(base);
    std::optional<std::string> cleaned;
    // An unset cleaned value means the formatted text is the same as the raw text. The comparison
    // is with the raw text and not with `base`, so even mode off yields a cleaned value when
    // formatting alone changes something, as "um,  uh." becoming "um, uh.".
    if (formatted != raw_) cleaned = std::move(formatted);
    return {raw_, std::move(cleaned), std::move(note)};
  }

  // Starts again from the raw text and uses nothing of what a model returned. If light cleanup
  // leaves nothing, the raw text is delivered instead of an empty one.
  DictationOutput fallback(std::string note) const {
    const std::string light = LightDictationCleanup::apply(raw_);
    return output(light.empty() ? raw_ : light, std::move(note));
  }

  // What a language model returned, made ready to deliver; throws what
  // failure handling then sorts out.
  std::string resultText(const std::string& returned) const {
    // The model's answer gets light cleanup as well, so an answer of "Um." becomes empty and
    // counts as a failure.
    std::string light = LightDictationCleanup::apply(returned);
    if (light.empty()) throw SpikeError::socketFailed("Cleanup returned no text");
    // A stop that arrives while the model works may come too late to interrupt it. Checking here
    // keeps such a result from being delivered.
    if (stop_.stop_requested()) throw dispatch::CancellationError();
    return light;
  }

  // Sorts the caught exception by type: cancellation leaves as an exception, while the other kinds
  // become an output with a note. The cancellation handler has to stay ahead of the catch-all, or
  // a cancelled dictation would be delivered with the failure note.
  DictationOutput failure(std::exception_ptr error) const {
    try {
      std::rethrow_exception(error);
    } catch (const dispatch::CancellationError&) {
      throw dispatch::CancellationError();
    } catch (const LocalInferenceError&) {
      // LocalInferenceError is read as the time limit having passed, for the command and the
      // resident server alike. Only this case gets light cleanup; other failures keep the raw
      // wording.
      return fallback("Cleanup reached its " + std::to_string(limitSeconds()) +
                      "-second limit; used fast cleanup. The original transcript is in history.");
    } catch (...) {
      // Any other failure of the model, the server, the command or its file.
      return output(raw_, kFailedNote);
    }
  }

 private:
  // Both are references to finishTranscript's arguments, so a Finishing must not outlive that
  // call.
  const std::string& raw_;
  const DictationPreferences& preferences_;
  std::stop_token stop_;
};

// Removes a file when the scope ends, ignoring any error.
class RemovedOnExit {
 public:
  explicit RemovedOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemovedOnExit() {
    std::error_code ignored;
    // The error_code overload is needed because a destructor may run while another exception
    // unwinds, where a second throw would end the program. A file that was never written is no
    // error here.
    fs::remove(path_, ignored);
  }
  // A copy would remove the file at the end of its own scope, while the first object still relies
  // on it.
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;

 private:
  fs::path path_;
};

// Runs the cleanup command on the transcript file and returns what it wrote,
// trimmed. The cleaned-output file lives only for the run.
std::string runCleanupCommand(const std::string& commandTemplate, const fs::path& transcript, int limitSeconds,
                              std::stop_token stop, dispatch::Clock* clock) {
  // The name is derived from the transcript's: take.txt gives take.cleaned.txt in the same folder.
  fs::path cleanedOutput = transcript;
  cleanedOutput.replace_extension("cleaned.txt");
  // Set up before the run, so the file also goes when the command fails, times out or is
  // cancelled.
  RemovedOnExit removeCleaned(cleanedOutput);
  // One pass, so a path that itself holds "{output}" is never substituted again.
  const std::string line = fillPlaceholders(
      commandTemplate, {{"{input}", transcript.string()}, {"{output}", cleanedOutput.string()}});
  LocalInferenceProcess::run(line, limitSeconds, stop, {.clock = clock});
  // The text is read before the guard's destructor removes the file. A missing file or one that
  // isn't UTF-8 throws, which finishTranscript turns into the failure note.
  return foundation::trimmingWhitespaceAndNewlines(foundation::readUTF8File(cleanedOutput));
}

}  // namespace

bool isFillerOnly(const std::string& text) {
  // Compiled on the first call and kept for later ones.
  static const auto pattern =
      foundation::LinearRegex::compile(kFillerOnlyPattern, foundation::LinearRegex::Options::caseInsensitive);
  return pattern->matchesWhole(foundation::repairUTF8(text));
}

ResidentPreferences residentPreferences(const DictationPreferences& preferences) {
  using R = ResidentPreferences;
  R::Cleanup cleanup = R::Cleanup::automatic;
  switch (preferences.cleanup) {
    case Cleanup::autoMode: cleanup = R::Cleanup::automatic; break;
    case Cleanup::off: cleanup = R::Cleanup::off; break;
    case Cleanup::light: cleanup = R::Cleanup::light; break;
    case Cleanup::balanced: cleanup = R::Cleanup::balanced; break;
    case Cleanup::smart: cleanup = R::Cleanup::smart; break;
  }
  // Any memory setting other than release counts as warm.
  return {.cleanup = cleanup,
          .memory = preferences.memory == DictationPreferences::Memory::release ? R::Memory::release : R::Memory::warm,
          .idleSeconds = static_cast<int>(preferences.idleSeconds)};
}

DictationOutput DictationPipeline::finishTranscript(const std::string& text, const DictationPreferences& preferences,
                                                    const std::optional<std::string>& cleanupCommand,
                                                    const std::optional<ResidentCleanupSpec>& resident,
                                                    const fs::path& transcriptOutput, const DictationStage& stage,
                                                    std::stop_token stop, const FinishingServices& services) {
  // Tested before the write, so a dictation that is already cancelled leaves no transcript file.
  if (stop.stop_requested()) throw dispatch::CancellationError();
  // The transcript file always holds the raw text, whatever cleanup does.
  foundation::writeFileAtomically(transcriptOutput, text, foundation::kPrivateFileMode, foundation::kPrivateFolderMode);
  const Finishing finishing(text, preferences, stop);
  // Off returns ahead of the filler check, so a transcript of fillers alone is still delivered in
  // this mode.
  if (preferences.cleanup == Cleanup::off) return finishing.output(text);
  // Thrown after the write, so the raw text stays on disk even when no speech is reported.
  if (isFillerOnly(text)) throw SpikeError::noSpeechDetected();
  if (preferences.cleanup == Cleanup::light || preferences.cleanup == Cleanup::autoMode) {
    const std::string light = LightDictationCleanup::apply(text);
    if (light.empty()) throw SpikeError::noSpeechDetected();
    return finishing.output(light);
  }

  // An empty command string counts as no command.
  const bool hasCommand = cleanupCommand && !cleanupCommand->empty();
  // Without a model, balanced still delivers light cleanup, whereas smart keeps the raw wording
  // and only formats it.
  if (!resident && !hasCommand) {
    return preferences.cleanup == Cleanup::balanced ? finishing.fallback(kUnavailableNote)
                                                    : finishing.output(text, kSmartUnavailableNote);
  }
  if (stage) stage("cleaning");
  std::string cleaned;
  try {
    // The resident server wins when both are given, and the command is not tried after it fails.
    if (resident) {
      ResidentLlamaServer& server = services.cleanupServer ? *services.cleanupServer : ResidentLlamaServer::shared();
      cleaned = finishing.resultText(server.complete(*resident, text, false, residentPreferences(preferences),
                                                     finishing.limitSeconds()));
    } else {
      cleaned = finishing.resultText(
          runCleanupCommand(*cleanupCommand, transcriptOutput, finishing.limitSeconds(), stop, services.clock));
    }
  } catch (...) {
    return finishing.failure(std::current_exception());
  }
  return finishing.output(cleaned);
}

}  // namespace stenor
