#pragma once
// RealSonobench: the loaded owned model folder and the batch recogniser
// prepared with it, made once per run and used for every file of the run.
// Each transcription starts from a fresh decoder state, so nothing carries
// over from one file to the next. One caller at a time.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "aurelo/asr/asr_types.h"
#include "aurelo/asr/parakeet/asr_manager.h"
#include "aurelo/asr/parakeet/asr_models.h"
#include "modelry/timed_transcript.h"

namespace sonobench {

class RealSonobench {
 public:
  // Loads the folder with the owned-model loader and prepares the
  // recogniser. Without a folder throws the platform error (domain "Vantle",
  // code 1) that asks the user to select an installed model; loader and
  // recogniser errors pass through.
  explicit RealSonobench(const std::optional<std::filesystem::path>& modelDirectoryURL);

  // The file's transcript, trimmed of white space and line breaks.
  std::string transcribe(const std::filesystem::path& audioURL);
  // The transcript with word times in milliseconds; throws
  // modelry::TimedTranscript::TimingError when the words are not complete.
  modelry::TimedTranscript timedTranscript(const std::filesystem::path& audioURL);

  const aurelo::AsrModels& models() const { return models_; }

 private:
  aurelo::ASRResult recognise(const std::filesystem::path& audioURL);

  aurelo::AsrModels models_;
  std::unique_ptr<aurelo::AsrManager> asrManager_;
};

// Seconds to whole milliseconds, halves away from zero.
int64_t milliseconds(double seconds);

}  // namespace sonobench
