#pragma once
// DictationPipeline: the steps that turn a recognised dictation into the
// text to deliver. Here are the two steps after recognition:
//
//   std::string text = DictationPipeline::applyVocabulary(recognised, storeDB);
//   DictationOutput out = DictationPipeline::finishTranscript(
//       text, preferences, cleanupCommand, resident, transcriptFile, stage, stop);
//
// finishTranscript writes the raw transcript file, then applies the cleanup
// mode with its fallbacks: a failed language-model cleanup (other than a
// cancellation) still ends in a usable text and a `note` saying what
// happened. Both calls block the calling thread (never call them on the main
// thread); they keep no state between calls and may run concurrently.

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "dispatch/clock.h"
#include "stenor/dictation/dictation_output.h"
#include "stenor/foundation/dictation_preferences.h"
#include "stenor/runtimes/resident_cleanup_spec.h"
#include "stenor/runtimes/resident_preferences.h"

namespace stenor {

class ResidentLlamaServer;

// Called with a stage word ("cleaning") from whatever thread the step runs on.
using DictationStage = std::function<void(const std::string& stage)>;

// What the finishing step talks to; defaults are the process's own.
struct FinishingServices {
  ResidentLlamaServer* cleanupServer = nullptr;  // ResidentLlamaServer::shared() when null; not owned
  dispatch::Clock* clock = nullptr;              // the cleanup command's time limit; system clock when null
};

struct DictationPipeline {
  // Time limits of language-model cleanup, in seconds.
  static constexpr int kBalancedCleanupSeconds = 3;
  static constexpr int kSmartCleanupSeconds = 60;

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
