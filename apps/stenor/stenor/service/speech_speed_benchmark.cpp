/*
 * Times a speech runtime on one fixed spoken clip. run() fetches the clip, synthesising it only
 * when its folder does not hold it yet, gathers the inputs into one Measurement and passes that to
 * transcribe(), which picks the path for the runtime. Clip, preferences and warm-up are finished
 * before the first timed pass, so they never count. A failure at any step leaves as an exception
 * while the work folder's destructor cleans up. run() reports just the first two phases, so
 * announcing the end is left to its caller.
 */
#include "stenor/service/speech_speed_benchmark.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "audio/audio_file.h"
#include "aurelo/audio/audio_converter.h"
#include "dispatch/cancellation_error.h"
#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/locale_language.h"
#include "foundation/paths.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "foundation/tool_table.h"
#include "foundation/uuid.h"
#include "posix/child_process.h"
#include "stenor/dictation/local_inference_process.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/runtimes/aurelo_model_repository.h"
#include "stenor/runtimes/command_runner.h"
#include "stenor/runtimes/llama_speech_chunker.h"
#include "stenor/runtimes/llama_speech_spec.h"
#include "stenor/runtimes/llama_speech_transcriber.h"
#include "stenor/runtimes/resident_llama_server.h"
#include "stenor/runtimes/shell_quote.h"
#include "stenor/dictation/dictation_pipeline.h"

namespace stenor::SpeechSpeedBenchmark {
namespace {

constexpr double kClipSampleRate = 16000;
// wavSeconds() relies on the writer in convertToClipFormat() producing exactly this header; extra
// chunks would be counted as sound.
constexpr std::uintmax_t kWavHeaderBytes = 44;

// Removes the measurement's work folder on every way out.
class WorkFolder {
 public:
  // The new UUID gives overlapping measurements separate folders, and mode 0700 keeps the
  // transcripts in them to the owner.
  WorkFolder() : path_(foundation::paths::privateScratchDirectory() / ("vantle-speed-" + foundation::newUUIDString())) {
    foundation::createDirectories(path_, 0700);
  }
  ~WorkFolder() {
    // The error is swallowed because this can run while an exception unwinds, where a second throw
    // would end the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the other object still uses it.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A rename within one file system replaces the target in a single step, so readers find either no
// clip or a whole one. Both paths must be on the same file system.
void moveFile(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) throw foundation::PlatformError::fromErrno(error.value(), "move", from.string());
}

// espeak-ng speaks at its own rate; the clip is the recording format.
void convertToClipFormat(const fs::path& file) {
  // All samples are in memory before the write starts, which is what allows the file to be
  // replaced in place.
  const std::vector<float> samples = aurelo::AudioConverter().resampleAudioFile(file);
  audio::writeAudioFile(file, samples, 1, static_cast<int>(kClipSampleRate), audio::AudioFileType::wav16);
}

enum class Runtime { aurelo, llama, command };

// The id is compared in lower case, so "Aurelo" selects the in-process path. A missing or unknown
// id falls back to the command template.
Runtime runtimeOf(const ResolvedASRCommand& command) {
  const std::string id = command.runtimeId ? foundation::lowercased(*command.runtimeId) : std::string();
  if (id == "aurelo") return Runtime::aurelo;
  if (id == "llama.cpp") return Runtime::llama;
  return Runtime::command;
}

// One measurement's fixed inputs.
struct Measurement {
  // The first three members refer to the arguments of run(), so a Measurement must not outlive
  // that call.
  const ResolvedASRCommand& command;
  const DictationPreferences& preferences;
  const Services& services;
  Runtime runtime;
  fs::path clip;
  fs::path workFolder;
  std::optional<std::string> languageCode;
  Environment environment;
};

std::string transcribeCommand(const Measurement& m, int pass, std::stop_token stop) {
  // Each pass writes to a file of its own, run-1.txt and then run-2.txt, so a second pass that
  // writes nothing cannot be credited with the first one's text.
  const fs::path output = m.workFolder / ("run-" + std::to_string(pass) + ".txt");
  const std::string line = fillPlaceholders(m.command.commandTemplate, {{"{audio}", m.clip.string()},
                                                                        {"{output}", output.string()},
                                                                        {"{language}", m.languageCode.value_or("auto")}});
  LocalInferenceProcess::run(line, kCommandTimeoutSeconds, stop, {.clock = m.services.clock});
  // The command may have written "<output>.txt" instead of the path it was given, so the actual
  // file is looked up before reading.
  return foundation::trimmingWhitespaceAndNewlines(foundation::readFile(resolveTranscriptOutput(output)));
}

std::string transcribe(const Measurement& m, int pass, std::stop_token stop) {
  switch (m.runtime) {
    case Runtime::aurelo:
      // Checked on every pass before the path is dereferenced below; the warm-up is the first to
      // run into it.
      if (!m.command.artifactPath) throw SpikeError::socketFailed("Install the local Parakeet model before recording.");
      // Calling an empty std::function would throw bad_function_call, which tells the user
      // nothing.
      if (!m.services.recognizeParakeet)
        throw SpikeError::socketFailed("In-process recognition is not available in this build.");
      return m.services.recognizeParakeet(m.clip, *m.command.artifactPath, m.languageCode);
    case Runtime::llama: {
      auto spec = LlamaSpeechSpec::resolve(m.command.artifactPath, m.environment);
      if (!spec) throw LlamaSpeechError::modelIncomplete();
      ResidentLlamaServer& server = m.services.speechServer ? *m.services.speechServer : ResidentLlamaServer::speech();
      return LlamaSpeechTranscriber::transcribe(m.clip, *spec, residentPreferences(m.preferences), server, stop);
    }
    case Runtime::command:
      return transcribeCommand(m, pass, stop);
  }
  // Every enumerator returns or throws above, so this is reached only by a value outside the enum.
  return {};
}

double secondsBetween(dispatch::SteadyTime start, dispatch::SteadyTime end) {
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

std::string_view phaseWord(Phase phase) {
  switch (phase) {
    case Phase::preparing: return "preparing";
    case Phase::testing: return "testing";
    case Phase::measured: return "measured";
    case Phase::failed: return "failed";
  }
  return "failed";
}

// Takes a copy because it sorts; the caller's list keeps the order of the passes. {3, 1, 2} gives
// 2 and {1, 3} also gives 2.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2;
}

double wavSeconds(const fs::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) throw foundation::PlatformError::fromErrno(errno, "read attributes of", file.string());
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  // Two bytes per sample make 32000 bytes a second: a file of 32044 bytes lasts 1.0 s. The
  // comparison also keeps the unsigned subtraction from wrapping for a file shorter than the
  // header.
  return size > kWavHeaderBytes ? static_cast<double>(size - kWavHeaderBytes) / (kClipSampleRate * 2) : 0;
}

void runProcess(const fs::path& executable, const std::vector<std::string>& arguments) {
  // The arguments go to the program as a list without a shell, so paths and the sentence need no
  // quoting.
  auto child = posix::ChildProcess::spawn(
      executable, arguments,
      {.input = posix::Stdio::null(), .output = posix::Stdio::null(), .error = posix::Stdio::null(), .diesWithParent = true});
  const int status = child.wait();
  if (status != 0)
    throw SpikeError::socketFailed("The speed test clip could not be made (espeak-ng exited " + std::to_string(status) +
                                   ").");
}

std::pair<fs::path, double> clip(const std::optional<fs::path>& statusDir) {
  const fs::path folder = (statusDir ? *statusDir : foundation::paths::privateScratchDirectory()) / "speed-test";
  foundation::createDirectories(folder);
  const fs::path file = folder / "clip-v1.wav";
  std::error_code ec;
  // A file under the final name is taken as finished, since it gets that name only after synthesis
  // and conversion. If the check itself fails, it counts as missing and the clip is made again.
  if (fs::exists(file, ec)) return {file, wavSeconds(file)};
  const fs::path partial = folder / "clip-v1.partial.wav";
  // Clears what an interrupted attempt may have left behind; no file there is not an error.
  fs::remove(partial, ec);
  runProcess(foundation::toolPath("espeak-ng"), {"-w", partial.string(), std::string(kSentence)});
  convertToClipFormat(partial);
  moveFile(partial, file);
  return {file, wavSeconds(file)};
}

Outcome run(const ResolvedASRCommand& command, const DictationPreferences& preferences,
            const std::optional<fs::path>& statusDir, const PhaseReport& phase, std::stop_token stop,
            const Services& services) {
  // Runs before the first phase report, so a synthesiser failure reaches the caller without any
  // phase announced.
  const auto [clipFile, clipSeconds] = clip(statusDir);
  WorkFolder work;
  dispatch::Clock& clock = services.clock ? *services.clock : dispatch::systemClock();
  const Measurement m{
      .command = command,
      .preferences = preferences,
      .services = services,
      .runtime = runtimeOf(command),
      .clip = clipFile,
      .workFolder = work.path(),
      .languageCode = preferences.resolvedLanguageCode(
          services.preferredLanguages ? *services.preferredLanguages : foundation::preferredLanguages()),
      .environment = services.environment ? *services.environment : processEnvironment(),
  };
  phase(Phase::preparing, {});
  (services.repository ? *services.repository : AureloModelRepository::shared()).apply(preferences);
  // Loading the model is not what the user asked to time.
  if (m.runtime != Runtime::command) transcribe(m, 0, stop);
  phase(Phase::testing, {});
  Outcome outcome{.clipSeconds = clipSeconds};
  // Counts from 1 because pass 0 is the warm-up.
  for (int pass = 1; pass <= 2; ++pass) {
    // Checked before each timed pass, so a stop requested during pass 1 prevents pass 2 even if
    // the runtime ignored the token.
    if (stop.stop_requested()) throw dispatch::CancellationError();
    const auto start = clock.now();
    // Each pass overwrites the transcript, so a silent first pass is accepted as long as the
    // second one hears something.
    outcome.transcript = transcribe(m, pass, stop);
    outcome.runs.push_back(secondsBetween(start, clock.now()));
  }
  outcome.transcript = foundation::trimmingWhitespaceAndNewlines(outcome.transcript);
  // Checked after trimming, so a transcript of nothing but white space counts as no speech.
  if (outcome.transcript.empty()) throw SpikeError::noSpeechDetected();
  outcome.seconds = median(outcome.runs);
  return outcome;
}

}  // namespace stenor::SpeechSpeedBenchmark
