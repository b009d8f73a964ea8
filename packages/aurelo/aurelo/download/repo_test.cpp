#include "aurelo/download/repo.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace aurelo {
namespace {

struct Row {
  Repo repo;
  const char* name;
  const char* remotePath;
  const char* subPath;  // nullptr: none
  const char* folderName;
};

// The catalogue as callers see it, row for row.
const Row kCatalogue[] = {
    {Repo::vad, "silero-vad-coreml", "Sonhaus/silero-vad-coreml", nullptr, "silero-vad"},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "Sonhaus/parakeet-tdt-0.6b-v3-coreml", nullptr, "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "Sonhaus/parakeet-tdt-0.6b-v2-coreml", nullptr, "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "Sonhaus/parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "Sonhaus/parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", "Sonhaus/sensevoice-small-coreml", nullptr, "sensevoice-small"},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "Sonhaus/paraformer-large-zh-coreml", nullptr, "paraformer-large-zh"},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "Sonhaus/parakeet-0.6b-ja-coreml", nullptr, "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "Sonhaus/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "Sonhaus/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "Sonhaus/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "Sonhaus/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "Sonhaus/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms", "Sonhaus/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", "Sonhaus/parakeet-unified-en-0.6b-coreml", nullptr, "parakeet-unified-en-0.6b"},
    {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "Sonhaus/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", nullptr, "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", "Sonhaus/speaker-diarization-coreml", nullptr, "speaker-diarization"},
    {Repo::kokoro, "kokoro-82m-coreml", "Sonhaus/kokoro-82m-coreml", nullptr, "kokoro"},
    {Repo::kokoroAne, "kokoro-82m-coreml/ANE", "Sonhaus/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "Sonhaus/kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", "Sonhaus/kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "Sonhaus/diar-streaming-sortformer-coreml", nullptr, "sortformer"},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "Sonhaus/ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "Sonhaus/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "Sonhaus/ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "Sonhaus/ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", "Sonhaus/pocket-tts-coreml", nullptr, "pocket-tts"},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "Sonhaus/charsiu-g2p-byt5-coreml", nullptr, "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "Sonhaus/parakeet-tdt-ctc-110m-coreml", nullptr, "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "Sonhaus/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "Sonhaus/StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", "Sonhaus/supertonic-3-coreml", nullptr, "supertonic-3"},
};

TEST(Repo, EveryCaseHasItsCatalogueProperties) {
  ASSERT_EQ(Repo::allCases().size(), std::size(kCatalogue));
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
    const Row& row = kCatalogue[i];
    SCOPED_TRACE(row.name);
    const Repo repo = Repo::allCases()[i];
    EXPECT_EQ(repo, row.repo);
    EXPECT_EQ(repo.index(), static_cast<int>(i));
    EXPECT_EQ(repo.name(), row.name);
    EXPECT_EQ(repo.rawValue(), std::string("Sonhaus/") + row.name);
    EXPECT_EQ(repo.remotePath(), row.remotePath);
    EXPECT_EQ(repo.subPath(), row.subPath ? std::optional<std::string>(row.subPath) : std::nullopt);
    EXPECT_EQ(repo.folderName(), row.folderName);
    EXPECT_EQ(Repo::fromRawValue(repo.rawValue()), repo);
  }
}

TEST(Repo, RawValueLookupIsExact) {
  struct Case {
    const char* text;
    std::optional<Repo> expected;
  };
  const Case cases[] = {
      {"Sonhaus/parakeet-tdt-0.6b-v3-coreml", Repo(Repo::parakeetV3)},
      {"sonhaus/parakeet-tdt-0.6b-v3-coreml", std::nullopt},
      {"Sonhaus/PARAKEET-tdt-0.6b-v3-coreml", std::nullopt},
      {"Sonhaus/parakeet-tdt-0.6b-v3-coreml/", std::nullopt},
      {"parakeet-tdt-0.6b-v3-coreml", std::nullopt},
      {"Sonhaus/nemotron-speech-streaming-en-0.6b-coreml", std::nullopt},
      {"Sonhaus/ls-eend-coreml/optimized/ch", Repo(Repo::lseendCallHome)},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Repo::fromRawValue(c.text), c.expected);
  }
}

TEST(Repo, SharedRepositoriesKeepSeparateFolders) {
  EXPECT_EQ(Repo(Repo::kokoroAne).remotePath(), Repo(Repo::kokoro).remotePath());
  std::unordered_set<std::string> folders;
  for (Repo repo : Repo::allCases()) folders.insert(repo.folderName());
  EXPECT_EQ(folders.size(), Repo::allCases().size());
  std::unordered_set<Repo> set(Repo::allCases().begin(), Repo::allCases().end());
  EXPECT_EQ(set.size(), 32u);
}

}  // namespace
}  // namespace aurelo
