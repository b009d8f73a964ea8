#pragma once
// NemotronMultilingualStreamingConfig: the metadata of one variant of the
// multilingual streaming recogniser, read from its folder's "metadata.json":
// chunk geometry, encoder cache shapes, vocabulary and blank, decoder size,
// the prompt dictionary (language code to the prompt id fed to the encoder)
// and the ids of the language-tag tokens.
//
// A plain value, never changed once built; safe to share between threads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace aurelo {

struct NemotronMultilingualStreamingConfig {
  // The built-in values, used until a variant's models are loaded.
  NemotronMultilingualStreamingConfig() = default;

  // Reads "metadata.json" at `from`. A key that is missing or of the wrong
  // type takes its fallback silently. Throws the file reader's PlatformError,
  // the JSON reader's JSONError (also for a top level that is neither object
  // nor array), or ASRError.processingFailed("Invalid multilingual
  // metadata.json format") for a top-level array.
  explicit NemotronMultilingualStreamingConfig(const std::filesystem::path& from);

  std::int64_t sampleRate = 16000;
  std::int64_t melFeatures = 128;
  std::int64_t chunkMelFrames = 112;  // new mel frames per chunk, 160 samples each
  std::int64_t chunkMs = 1120;
  std::int64_t preEncodeCache = 9;
  std::int64_t totalMelFrames = 121;
  std::int64_t vocabSize = 13087;
  std::int64_t blankIdx = 13087;
  std::int64_t encoderDim = 1024;
  std::int64_t decoderHidden = 640;
  std::int64_t decoderLayers = 2;
  std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
  std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
  std::int64_t numPrompts = 128;
  std::int64_t defaultPromptId = 101;
  std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}};
  std::set<std::int64_t> langTagTokenIds;

  // Samples of one 16 kHz chunk.
  std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

  // The prompt id for `language`: the code as given, with "_" as "-", as
  // "ll-RR" in canonical case, then its language alone; else defaultPromptId.
  std::int64_t promptId(std::optional<std::string_view> language) const;

  friend bool operator==(const NemotronMultilingualStreamingConfig&,
                         const NemotronMultilingualStreamingConfig&) = default;
};

}  // namespace aurelo
