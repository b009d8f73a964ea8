// DictationPipeline::process: from a stopped recording to the finished text,
// through the runtime the dictation was started with.
#include <chrono>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/parakeet/asr_manager.h"
#include "dispatch/cancellation_error.h"
#include "foundation/locale_language.h"
#include "foundation/text_file.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/dictation/dictation_timing.h"
#include "stenor/dictation/local_inference_process.h"
#include "stenor/foundation/runtime_preset.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/runtimes/command_runner.h"
#include "stenor/runtimes/llama_speech_chunker.h"
#include "stenor/runtimes/llama_speech_spec.h"
#include "stenor/runtimes/llama_speech_transcriber.h"
#include "stenor/runtimes/resident_llama_server.h"
#include "stenor/runtimes/shell_quote.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using Cleanup = DictationPreferences::Cleanup;

constexpr const char* kMissingModel = "Install the local Parakeet model before recording.";

// Goes through the given clock, so every duration in the timing record follows the clock the
// caller supplied.
double secondsSince(dispatch::Clock& clock, dispatch::SteadyTime start) {
  return std::chrono::duration<double>(clock.now() - start).count();
}

void throwIfCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw dispatch::CancellationError();
}

// Handed to ResidentCleanupSpec::resolve as a function, which lets it ask for the status folder's
// preset selection. No preset gives nullopt.
std::optional<RuntimeModelSelection> presetSelection(const std::optional<fs::path>& statusDir) {
  auto preset = loadRuntimePreset(statusDir);
  if (!preset) return std::nullopt;
  return preset->selection;
}

// The pipeline's view of its services, defaults filled in.
struct Services {
  // References and the cleanup pointer refer to the caller's objects or the process-wide ones, so
  // those must outlive the run. The environment and the languages are copied.
  explicit Services(const PipelineServices& given)
      : clock(given.clock ? *given.clock : dispatch::systemClock()),
        models(given.models ? *given.models : AureloModelRepository::shared()),
        speechServer(given.speechServer ? *given.speechServer : ResidentLlamaServer::speech()),
        cleanupServer(given.cleanupServer ? given.cleanupServer : &ResidentLlamaServer::shared()),
        environment(given.environment ? *given.environment : processEnvironment()),
        preferredLanguages(given.preferredLanguages ? *given.preferredLanguages : foundation::preferredLanguages()) {}

  dispatch::Clock& clock;
  AureloModelRepository& models;
  ResidentLlamaServer& speechServer;
  ResidentLlamaServer* cleanupServer;
  Environment environment;
  std::vector<std::string> preferredLanguages;
};

// Recognises the recording with the dictation's runtime, recording the
// times in `timing`; `start` is when processing began.
std::string recognize(const ActiveLiveDictation& d, DictationTiming& timing, dispatch::SteadyTime start,
                      std::stop_token stop, const PipelineServices& given, Services& services) {
  // Lower case makes "Aurelo" and "LLAMA.cpp" match. Any other value, and no runtime at all, ends
  // in the command branch at the bottom.
  const std::string runtime = foundation::lowercased(d.asrRuntimeId.value_or(""));
  const auto language = d.preferences.resolvedLanguageCode(services.preferredLanguages);
  if (runtime == "aurelo") {
    if (!d.asrArtifactPath) throw SpikeError::socketFailed(kMissingModel);
    const RecognizedSpeech speech = DictationPipeline::recognizeParakeet(
        d.audioOutput, *d.asrArtifactPath, d.preparedSpeechModel, language, stop, given);
    timing.modelWaitSeconds = speech.modelWaitSeconds;
    timing.recognitionSeconds = speech.recognitionSeconds;
    return speech.text;
  }
  if (runtime == "llama.cpp") {
    const auto spec = LlamaSpeechSpec::resolve(d.asrArtifactPath, services.environment);
    if (!spec) throw LlamaSpeechError::modelIncomplete();
    // The clock starts after the model folder has been resolved, so the time covers the
    // transcriber's call, including any wait for the server inside it.
    const auto began = services.clock.now();
    std::string text = LlamaSpeechTranscriber::transcribe(d.audioOutput, *spec, residentPreferences(d.preferences),
                                                          services.speechServer, stop);
    timing.recognitionSeconds = secondsSince(services.clock, began);
    return text;
  }
  // One pass: a path holding "{output}" or a quote is never substituted or
  // split again.
  const std::string line = fillPlaceholders(d.commandTemplate, {{"{audio}", d.audioOutput.string()},
                                                                {"{output}", d.transcriptOutput.string()},
                                                                {"{language}", language.value_or("auto")}});
  // Returns when the command has finished; a failed command throws and the transcript is then not
  // read.
  LocalInferenceProcess::run(line, DictationPipeline::kSpeechCommandSeconds, stop, {.clock = &services.clock});
  // The command may have written to the given name or to that name with ".txt" added, and the
  // resolver picks the file to read. When neither exists the read throws, which is how a silent
  // command is reported.
  std::string text =
      foundation::trimmingWhitespaceAndNewlines(foundation::readUTF8File(resolveTranscriptOutput(d.transcriptOutput)));
  // Counted from the start of processing, not from the launch of the command.
  timing.recognitionSeconds = secondsSince(services.clock, start);
  return text;
}

// The level that is really applied. Notes come first, so no preference can alter them. autoMode is
// resolved here and does not leave this function: with a non-empty cleanup command it gives smart,
// otherwise light. For example, mode "talk" with balanced stays balanced, with or without a
// command.
Cleanup effectiveCleanup(const ActiveLiveDictation& d) {
  if (d.mode == "notes") return Cleanup::off;
  if (d.preferences.cleanup != Cleanup::autoMode) return d.preferences.cleanup;
  return d.cleanupCommandTemplate && !d.cleanupCommandTemplate->empty() ? Cleanup::smart : Cleanup::light;
}

}  // namespace

// Checks for a stop and a failed capture, recognises, applies the vocabulary, then cleans and
// finishes the text. Errors reach the caller unchanged, after the timing record was written, so
// success and failure both leave a record when a status folder is set.
DictationOutput DictationPipeline::process(const ActiveLiveDictation& d, const DictationStage& stage,
                                           std::stop_token stop, const PipelineServices& given) {
  Services services(given);
  const dispatch::SteadyTime start = services.clock.now();
  // Starts with the level the user chose. It is replaced by the level in effect once recognition
  // has succeeded, so a run that fails earlier records the preference.
  DictationTiming timing{.modelId = d.asrModelId, .cleanup = std::string(storedText(d.preferences.cleanup))};
  try {
    // Inside the try block, so even a dictation cancelled before any work leaves a record with the
    // outcome "canceled".
    throwIfCancelled(stop);
    if (d.capture) {
      if (auto failure = d.capture->failure()) throw SpikeError::socketFailed(*failure);
    }
    // This dictation's memory preference decides when loaded models go.
    services.models.apply(d.preferences);
    std::string text = recognize(d, timing, start, stop, given, services);
    // A recognition may finish although a stop was requested meanwhile; this keeps such a text
    // from going into cleanup.
    throwIfCancelled(stop);
    text = applyVocabulary(text, d.storeDB);
    // Tested after the vocabulary step, so a text which that step leaves empty is also treated as
    // nothing heard.
    if (text.empty()) throw SpikeError::noSpeechDetected();

    const Cleanup mode = effectiveCleanup(d);
    timing.cleanup = std::string(storedText(mode));
    const dispatch::SteadyTime cleanupStart = services.clock.now();
    std::optional<ResidentCleanupSpec> resident;
    // A resident cleanup model is looked up for these two levels only; with off and light,
    // resident stays empty.
    if (mode == Cleanup::balanced || mode == Cleanup::smart)
      resident = ResidentCleanupSpec::resolve(d.cleanupModelId, d.statusDir, services.environment, presetSelection);
    // The finishing step gets a copy with the resolved level, so it does not meet autoMode and
    // decide differently from the timing record.
    DictationPreferences preferences = d.preferences;
    preferences.cleanup = mode;
    DictationOutput output =
        finishTranscript(text, preferences, d.cleanupCommandTemplate, resident, d.transcriptOutput, stage, stop,
                         {.cleanupServer = services.cleanupServer, .clock = &services.clock});
    timing.cleanupSeconds = secondsSince(services.clock, cleanupStart);
    // A note on the output means the text was delivered by a fallback, which the record keeps
    // apart from a plain success.
    timing.outcome = output.note ? "fallback" : "completed";
    timing.totalSeconds = secondsSince(services.clock, start);
    // Cancelled after the text was ready: the text is still returned.
    if (stop.stop_requested()) timing.outcome = "canceled";
    timing.persist(d.statusDir);
    return output;
  } catch (...) {
    timing.totalSeconds = secondsSince(services.clock, start);
    // The stop token decides, not the type of the exception. A command that fails because it was
    // stopped is thus recorded as canceled whatever it throws.
    if (stop.stop_requested()) timing.outcome = "canceled";
    timing.persist(d.statusDir);
    // Rethrows the original exception, which isNoSpeech and the error messages depend on.
    throw;
  }
}

// Takes the services as given and fills in the clock and the repository by itself, so it also
// works when called without process. The audio goes to the engine as a path.
RecognizedSpeech DictationPipeline::recognizeParakeet(const fs::path& audio, const std::string& artifact,
                                                      const std::shared_ptr<PreparedSpeechModel>& prepared,
                                                      const std::optional<std::string>& languageCode,
                                                      std::stop_token stop, const PipelineServices& given) {
  dispatch::Clock& clock = given.clock ? *given.clock : dispatch::systemClock();
  AureloModelRepository& repository = given.models ? *given.models : AureloModelRepository::shared();
  const dispatch::SteadyTime t0 = clock.now();
  // A prepared model gives its use back when it is released; a bundle taken
  // from the repository here is given back here, on every way out.
  const aurelo::AsrModels models = prepared ? prepared->models.get() : repository.models(artifact);
  // Created after the bundle was obtained: if loading throws, no use is given back that was never
  // taken. With a prepared model the pointer is null and the destructor does nothing.
  struct EndUse {
    AureloModelRepository* repository;
    ~EndUse() {
      if (repository) repository->endUse();
    }
  } endUse{prepared ? nullptr : &repository};
  // Separates waiting from recognising. With t0 at 10.0, t1 at 10.4 and the end at 11.1 seconds,
  // the wait is 0.4 and the recognition 0.7.
  const dispatch::SteadyTime t1 = clock.now();
  // Loading can take long, so a stop that came in meanwhile is honoured before the engine is set
  // up. The bundle's use is still given back.
  throwIfCancelled(stop);
  aurelo::AsrManager manager(aurelo::ASRConfig::defaults(), models);
  // A new decoder state for each recording, sized by the loaded model's layer count, so nothing
  // carries over from an earlier dictation.
  aurelo::TdtDecoderState state = aurelo::TdtDecoderState::make(manager.decoderLayerCount());
  const std::optional<aurelo::Language> language =
      languageCode ? aurelo::languageFromRawValue(*languageCode) : std::nullopt;
  const aurelo::ASRResult result = manager.transcribe(audio, state, language, stop);
  return {foundation::trimmingWhitespaceAndNewlines(result.text),
          std::chrono::duration<double>(t1 - t0).count(), secondsSince(clock, t1)};
}

// Two errors mean that nothing was heard: the pipeline's own for an empty text, and the engine's
// for audio it cannot use. All others, cancellation included, are real failures.
bool DictationPipeline::isNoSpeech(std::exception_ptr error) {
  // Rethrowing a null exception pointer is undefined behaviour, so it has to be answered first.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const SpikeError& e) {
    return e.errorCase() == SpikeError::Case::noSpeechDetected;
  } catch (const aurelo::ASRError& e) {
    return e.errorCase() == aurelo::ASRError::Case::invalidAudioData;
  } catch (...) {
    return false;
  }
}

}  // namespace stenor
