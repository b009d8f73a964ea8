#pragma once
// SpeechSpeedBenchmark: how fast the selected speech runtime is on this
// computer. One fixed English clip, spoken once by espeak-ng and kept as
// "speed-test/clip-v1.wav" (16 kHz mono 16-bit) in the status directory, is
// transcribed twice with the runtime; both passes are timed on the monotonic
// clock and the median is the answer. The in-agent runtimes ("aurelo" and
// "llama.cpp") first run one untimed pass so that model loading is not
// timed; every other runtime runs its command template.
//
//   auto outcome = SpeechSpeedBenchmark::run(command, preferences, statusDir,
//                                            [](Phase p, const JSONObject&) { ... });
//
// run() blocks the calling thread (the contract starts it on a thread of
// its own) and reports "preparing" and "testing" through `phase` from that
// thread. Each measurement has a work folder of its own, removed on every
// way out, so measurements may overlap. Keeps no state between calls.

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/clock.h"
#include "stenor/foundation/default_locations.h"
#include "stenor/foundation/dictation_preferences.h"
#include "stenor/foundation/json_value.h"
#include "stenor/runtimes/runtime_catalog.h"

namespace stenor {

class AureloModelRepository;
class ResidentLlamaServer;

namespace SpeechSpeedBenchmark {

namespace fs = std::filesystem;

inline constexpr std::string_view kSentence =
    "Hi Dorvi, let's move the design review to Wednesday at ten. I'll send the notes before lunch, and we can go "
    "over the open questions then.";
inline constexpr double kCommandTimeoutSeconds = 180;

enum class Phase { preparing, testing, measured, failed };
// "preparing", "testing", "measured", "failed".
std::string_view phaseWord(Phase phase);

struct Outcome {
  double seconds = 0;          // the median of the timed passes
  std::vector<double> runs;    // each timed pass, in order (two)
  double clipSeconds = 0;
  std::string transcript;      // of the last pass, trimmed
};

// In-process Parakeet recognition of a file with the model folder
// `artifact` and an optional language code; returns the text.
using ParakeetRecognizer = std::function<std::string(const fs::path& audio, const std::string& artifact,
                                                     const std::optional<std::string>& languageCode)>;

// What a measurement calls out to; each default is the process's own.
struct Services {
  dispatch::Clock* clock = nullptr;                 // timing and the runner's polls; the system clock
  AureloModelRepository* repository = nullptr;      // AureloModelRepository::shared()
  ResidentLlamaServer* speechServer = nullptr;      // ResidentLlamaServer::speech()
  ParakeetRecognizer recognizeParakeet;             // required for the "aurelo" runtime
  std::optional<std::vector<std::string>> preferredLanguages;  // the user's, from the locale
  std::optional<Environment> environment;           // the process's
};

using PhaseReport = std::function<void(Phase phase, const JSONObject& values)>;

// Throws the clip's and the runtime's errors unchanged, SpikeError
// noSpeechDetected when the last pass heard nothing, socketFailed
// "Install the local Parakeet model before recording." for "aurelo" without
// a model folder, LlamaSpeechError modelIncomplete for an unusable
// "llama.cpp" model, dispatch::CancellationError when `stop` is requested
// before a timed pass.
Outcome run(const ResolvedASRCommand& command, const DictationPreferences& preferences,
            const std::optional<fs::path>& statusDir, const PhaseReport& phase, std::stop_token stop = {},
            const Services& services = {});

// The clip and its length in seconds, made on first use. Throws
// PlatformError for the folder, the synthesiser's launch and the move, and
// SpikeError socketFailed when the synthesiser fails.
std::pair<fs::path, double> clip(const std::optional<fs::path>& statusDir);

// Runs `executable` to its end with its output streams discarded; a
// non-zero status throws socketFailed "The speed test clip could not be
// made (espeak-ng exited <status>).".
void runProcess(const fs::path& executable, const std::vector<std::string>& arguments);

// The length of a 16 kHz mono 16-bit file behind a 44-byte header, from its
// size alone. Throws PlatformError when the file cannot be looked at.
double wavSeconds(const fs::path& file);

// The middle value, the mean of the two middle ones, or 0 for none.
double median(std::vector<double> values);

}  // namespace SpeechSpeedBenchmark
}  // namespace stenor
