#pragma once
// NemotronStreamingConfig: the geometry of an English Nemotron streaming
// model, read from its folder's "metadata.json": chunk length in mel
// frames, the mel frames carried between chunks, encoder cache shapes,
// decoder sizes and the blank id.
//
// Two sets of defaults: NemotronStreamingConfig{} describes the 2240 ms
// model (224 chunk frames, 233 in all); a file that leaves a key out gets
// the 1120 ms model's value (112, 121).
//
// A plain value; safe to share between threads.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace aurelo {

struct NemotronStreamingConfig {
  std::int64_t sampleRate = 16000;  // not read: the recogniser works at 16 kHz
  std::int64_t melFeatures = 128;
  std::int64_t chunkMelFrames = 224;
  std::int64_t chunkMs = 2240;  // names and log texts only
  std::int64_t preEncodeCache = 9;
  std::int64_t totalMelFrames = 233;  // width of the encoder's mel input
  std::int64_t vocabSize = 1024;
  std::int64_t blankIdx = 1024;
  std::int64_t encoderDim = 1024;
  std::int64_t decoderHidden = 640;
  std::int64_t decoderLayers = 2;
  std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
  std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

  // Reads "metadata.json" at `from`: a key that is missing, or whose value
  // is not an exact integer (a list of them for the shapes), takes its file
  // default; other keys are ignored. Throws the file reader's PlatformError,
  // the JSON reader's JSONError, and ASRError::processingFailed("Invalid
  // metadata.json format") for a top level that is not an object. Does not
  // validate: fromFile does.
  static NemotronStreamingConfig read(const std::filesystem::path& from);
  // read(), then validate(): what the recogniser loads.
  static NemotronStreamingConfig fromFile(const std::filesystem::path& from);

  // Throws ASRError::processingFailed("Invalid metadata.json format: ...",
  // naming the key) for a geometry no model can have: a chunk of no frames,
  // a negative mel cache or one wider than the encoder's input, no mel
  // bands, decoder states or layers, a blank outside 32 bits, a negative
  // cache dimension, or sizes whose arrays overflow or pass 2^28 elements.
  void validate() const;

  // Samples of one chunk: 160 per mel frame.
  std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

  friend bool operator==(const NemotronStreamingConfig&, const NemotronStreamingConfig&) = default;
};

}  // namespace aurelo
