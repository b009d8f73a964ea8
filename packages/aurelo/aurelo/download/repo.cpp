#include "aurelo/download/repo.h"

#include <array>

namespace aurelo {
namespace {

constexpr const char* kOrganisation = "Sonhaus/";

struct RepoRow {
  Repo::Case repo;
  std::string name;
  std::string remotePath;
  std::optional<std::string> subPath;
  std::string folderName;
};

// The catalogue, in case order. Several cases share one hub repository and
// differ only in the folder inside it; each has a cache folder of its own.
const std::array<RepoRow, 32>& catalogue() {
  static const std::array<RepoRow, 32> rows{{
      {Repo::vad, "silero-vad-coreml", "Sonhaus/silero-vad-coreml", std::nullopt, "silero-vad"},
      {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "Sonhaus/parakeet-tdt-0.6b-v3-coreml",
       std::nullopt, "parakeet-tdt-0.6b-v3"},
      {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "Sonhaus/parakeet-tdt-0.6b-v2-coreml",
       std::nullopt, "parakeet-tdt-0.6b-v2"},
      {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "Sonhaus/parakeet-ctc-110m-coreml",
       std::nullopt, "parakeet-ctc-110m-coreml"},
      {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "Sonhaus/parakeet-ctc-0.6b-coreml",
       std::nullopt, "parakeet-ctc-0.6b-coreml"},
      {Repo::senseVoiceSmall, "sensevoice-small-coreml", "Sonhaus/sensevoice-small-coreml",
       std::nullopt, "sensevoice-small"},
      {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "Sonhaus/paraformer-large-zh-coreml",
       std::nullopt, "paraformer-large-zh"},
      {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "Sonhaus/parakeet-0.6b-ja-coreml", std::nullopt,
       "parakeet-ja"},
      {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms",
       "Sonhaus/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
      {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms",
       "Sonhaus/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
      {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms",
       "Sonhaus/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
      // The sub-folder is not the last component of the name.
      {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms",
       "Sonhaus/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms",
       "nemotron-streaming/2240ms"},
      {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms",
       "Sonhaus/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms",
       "nemotron-streaming/1120ms"},
      {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms",
       "Sonhaus/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms",
       "nemotron-streaming/560ms"},
      {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml",
       "Sonhaus/parakeet-unified-en-0.6b-coreml", std::nullopt, "parakeet-unified-en-0.6b"},
      {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
       "Sonhaus/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", std::nullopt,
       "nemotron-multilingual"},
      {Repo::diarizer, "speaker-diarization-coreml", "Sonhaus/speaker-diarization-coreml",
       std::nullopt, "speaker-diarization"},
      {Repo::kokoro, "kokoro-82m-coreml", "Sonhaus/kokoro-82m-coreml", std::nullopt, "kokoro"},
      {Repo::kokoroAne, "kokoro-82m-coreml/ANE", "Sonhaus/kokoro-82m-coreml", "ANE",
       "kokoro-82m-coreml/ANE"},
      {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "Sonhaus/kokoro-82m-coreml", "ANE-zh",
       "kokoro-82m-coreml/ANE-zh"},
      {Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", "Sonhaus/kokoro-82m-coreml", "ANE-ja",
       "kokoro-82m-coreml/ANE-ja"},
      {Repo::sortformer, "diar-streaming-sortformer-coreml",
       "Sonhaus/diar-streaming-sortformer-coreml", std::nullopt, "sortformer"},
      {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "Sonhaus/ls-eend-coreml", "optimized/ami",
       "ls-eend/ami"},
      {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "Sonhaus/ls-eend-coreml",
       "optimized/ch", "ls-eend/ch"},
      {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "Sonhaus/ls-eend-coreml",
       "optimized/dih2", "ls-eend/dih2"},
      {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "Sonhaus/ls-eend-coreml",
       "optimized/dih3", "ls-eend/dih3"},
      {Repo::pocketTts, "pocket-tts-coreml", "Sonhaus/pocket-tts-coreml", std::nullopt,
       "pocket-tts"},
      {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "Sonhaus/charsiu-g2p-byt5-coreml",
       std::nullopt, "charsiu-g2p-byt5"},
      {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml",
       "Sonhaus/parakeet-tdt-ctc-110m-coreml", std::nullopt, "parakeet-tdt-ctc-110m"},
      {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8",
       "Sonhaus/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
      {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "Sonhaus/StyleTTS-2-coreml",
       "iteration_3/compiled", "styletts2"},
      {Repo::supertonic3, "supertonic-3-coreml", "Sonhaus/supertonic-3-coreml", std::nullopt,
       "supertonic-3"},
  }};
  return rows;
}

const RepoRow& row(Repo repo) { return catalogue()[static_cast<std::size_t>(repo.index())]; }

}  // namespace

std::optional<Repo> Repo::fromRawValue(std::string_view raw) {
  for (const RepoRow& r : catalogue()) {
    if (kOrganisation + r.name == raw) return Repo(r.repo);
  }
  return std::nullopt;
}

const std::vector<Repo>& Repo::allCases() {
  static const std::vector<Repo> cases = [] {
    std::vector<Repo> all;
    for (const RepoRow& r : catalogue()) all.emplace_back(r.repo);
    return all;
  }();
  return cases;
}

std::string Repo::rawValue() const { return kOrganisation + row(*this).name; }
const std::string& Repo::name() const { return row(*this).name; }
const std::string& Repo::remotePath() const { return row(*this).remotePath; }
const std::optional<std::string>& Repo::subPath() const { return row(*this).subPath; }
const std::string& Repo::folderName() const { return row(*this).folderName; }

}  // namespace aurelo
