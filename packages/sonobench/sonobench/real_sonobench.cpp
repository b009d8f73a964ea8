/*
 * Turns an installed Parakeet model folder into a recogniser and runs audio files through it. The
 * constructor loads the folder and prepares the manager; both public transcription methods then go
 * through recognise, which makes a decoder state for that call. One returns just the trimmed text,
 * the other also groups token timings into words.
 */
#include "sonobench/real_sonobench.h"

#include <cmath>

#include "aurelo/asr/parakeet/tdt_decoder_state.h"
#include "foundation/text_trimming.h"
#include "modelry/owned_parakeet_models.h"

namespace sonobench {

namespace fs = std::filesystem;

namespace {

// Runs in the constructor's initialiser list, so a missing folder throws before a manager is made.
aurelo::AsrModels loadFolder(const std::optional<fs::path>& modelDirectoryURL) {
  if (!modelDirectoryURL) {
    throw foundation::PlatformError("Vantle", 1, "Select an installed speech model in Vantle Models.");
  }
  return modelry::OwnedParakeetModels::load(*modelDirectoryURL);
}

}  // namespace

int64_t milliseconds(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1000.0)); }

RealSonobench::RealSonobench(const std::optional<fs::path>& modelDirectoryURL) : models_(loadFolder(modelDirectoryURL)) {
  asrManager_ = std::make_unique<aurelo::AsrManager>(aurelo::ASRConfig::defaults(), models_);
  asrManager_->loadModels(models_);
}

aurelo::ASRResult RealSonobench::recognise(const fs::path& audioURL) {
  aurelo::TdtDecoderState state(models_.version == aurelo::AsrModelVersion::tdtCtc110m ? 1 : 2);
  return asrManager_->transcribe(audioURL, state, std::nullopt);
}

std::string RealSonobench::transcribe(const fs::path& audioURL) {
  return foundation::trimmingWhitespaceAndNewlines(recognise(audioURL).text);
}

modelry::TimedTranscript RealSonobench::timedTranscript(const fs::path& audioURL) {
  aurelo::ASRResult result = recognise(audioURL);
  std::vector<modelry::TranscribedWord> words;
  // Without token timings the word list stays empty, and it is left to TimedTranscript to accept
  // or refuse that.
  if (result.tokenTimings) {
    for (const aurelo::WordTiming& word : aurelo::buildWordTimings(*result.tokenTimings)) {
      words.push_back({word.word, milliseconds(word.startTime), milliseconds(word.endTime)});
    }
  }
  return modelry::TimedTranscript(foundation::trimmingWhitespaceAndNewlines(result.text), std::move(words));
}

}  // namespace sonobench
