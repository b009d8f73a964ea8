#pragma once
// DictationPipeline: turns a dictation's recording into the text to deliver.
//
//   DictationOutput out = DictationPipeline::process(dictation, stage, stop);
//
// process() refuses a recording whose capture failed, recognises it with the
// runtime the dictation was started with (the in-process engine for
// "aurelo", the resident speech server for "llama.cpp", the speech command
// template for every other runtime), replaces vocabulary aliases, refuses an
// empty result as nothing heard, picks the cleanup mode and hands the text
// to finishTranscript. On every way out it writes the timing record
// ("last-dictation-timing.json") into the status directory.
//
// finishTranscript writes the raw transcript file, then applies the cleanup
// mode with its fallbacks: a failed language-model cleanup (other than a
// cancellation) still ends in a usable text and a `note` saying what
// happened. Every call blocks the calling thread (never call them on the main
// thread); they keep no state between calls and may run concurrently.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "stenor/dictation/dictation_output.h"
#include "stenor/foundation/dictation_preferences.h"
#include "stenor/runtimes/resident_cleanup_spec.h"
#include "stenor/runtimes/resident_preferences.h"
#include "stenor/runtimes/aurelo_model_repository.h"
#include "stenor/runtimes/runtime_catalog.h"

namespace stenor {

class ResidentLlamaServer;
struct ActiveLiveDictation;  // agent_runtime_state.h

// Called with a stage word ("cleaning") from whatever thread the step runs on.
using DictationStage = std::function<void(const std::string& stage)>;

// What the finishing step talks to; defaults are the process's own.
struct FinishingServices {
  ResidentLlamaServer* cleanupServer = nullptr;  // ResidentLlamaServer::shared() when null; not owned
  dispatch::Clock* clock = nullptr;              // the cleanup command's time limit; system clock when null
};

// What recognition talks to; defaults are the process's own.
struct PipelineServices {
  dispatch::Clock* clock = nullptr;                   // uptime and the runner's polls; system clock when null
  AureloModelRepository* models = nullptr;            // AureloModelRepository::shared() when null
  ResidentLlamaServer* speechServer = nullptr;        // ResidentLlamaServer::speech() when null
  ResidentLlamaServer* cleanupServer = nullptr;       // ResidentLlamaServer::shared() when null
  std::optional<Environment> environment;             // processEnvironment() when absent
  std::optional<std::vector<std::string>> preferredLanguages;  // the system's when absent
};

// What in-process recognition returns, with the time spent waiting for the
// models and recognising.
struct RecognizedSpeech {
  std::string text;
  double modelWaitSeconds = 0;
  double recognitionSeconds = 0;
};

struct DictationPipeline {
  // Time limits of language-model cleanup, in seconds.
  static constexpr int kBalancedCleanupSeconds = 3;
  static constexpr int kSmartCleanupSeconds = 60;
  // Time limit of a speech command, in seconds.
  static constexpr int kSpeechCommandSeconds = 180;

  // Recognises and finishes one stopped dictation. `stage` may be called from
  // any thread. Throws, after writing the timing record:
  //   dispatch::CancellationError       `stop` was requested (timing "canceled")
  //   SpikeError::socketFailed           the capture's failure message; runtime
  //                                      "aurelo" without a model folder
  //   SpikeError::noSpeechDetected       nothing left after vocabulary
  //   LlamaSpeechError::modelIncomplete  runtime "llama.cpp" without usable model files
  //   and the errors of the runtime, the runner, the transcript file and the store.
  static DictationOutput process(const ActiveLiveDictation& dictation, const DictationStage& stage,
                                 std::stop_token stop = {}, const PipelineServices& services = {});

  // In-process recognition of `audio` with the model folder `artifact`: the
  // prepared model's bundle when given, else the repository's (counted as
  // one use and given back on every way out). The text is trimmed.
  static RecognizedSpeech recognizeParakeet(const std::filesystem::path& audio, const std::string& artifact,
                                            const std::shared_ptr<PreparedSpeechModel>& prepared,
                                            const std::optional<std::string>& languageCode, std::stop_token stop = {},
                                            const PipelineServices& services = {});

  // True for SpikeError::noSpeechDetected and the engine's "audio too short"
  // (ASRError::invalidAudioData): a dictation that heard nothing, not a failure.
  static bool isNoSpeech(std::exception_ptr error);

  // `text` is non-empty and already had its vocabulary applied;
  // `preferences.cleanup` is the effective mode (off, light, balanced or
  // smart; auto is treated as light). `cleanupCommand` has the placeholders
  // {input} and {output}. Returns an output whose rawText is `text`.
  // Throws SpikeError::noSpeechDetected (only fillers, or nothing left after
  // fast cleanup), dispatch::CancellationError, or the error of writing
  // `transcriptOutput`.
  static DictationOutput finishTranscript(const std::string& text, const DictationPreferences& preferences,
                                          const std::optional<std::string>& cleanupCommand,
                                          const std::optional<ResidentCleanupSpec>& resident,
                                          const std::filesystem::path& transcriptOutput, const DictationStage& stage,
                                          std::stop_token stop = {}, const FinishingServices& services = {});

  // `text` with every enabled vocabulary phrase and alias of the store
  // replaced by its phrase (whole words only, any letter case). Unchanged
  // without a store path. Throws the store's errors and SpikeError when the
  // combined pattern does not compile.
  static std::string applyVocabulary(const std::string& text, const std::optional<std::filesystem::path>& storeDB);
};

// True when `text` holds only the fillers um, uh, erm and hm (letters
// possibly repeated, any case) between white space and , . ! ? ; :
bool isFillerOnly(const std::string& text);

// What the resident servers read of the dictation preferences.
ResidentPreferences residentPreferences(const DictationPreferences& preferences);

}  // namespace stenor
