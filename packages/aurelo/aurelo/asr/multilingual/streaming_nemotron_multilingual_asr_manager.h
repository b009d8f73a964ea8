#pragma once
// StreamingNemotronMultilingualAsrManager: live recognition in many
// languages with the multilingual Nemotron streaming model. 16 kHz audio is
// cut into chunks of config().chunkSamples(); each chunk's log-mel frames go
// behind the previous chunk's last ones into a cache-aware encoder (with its
// caches as arrays, or kept in a model state) together with a prompt id that
// selects the language, and the encoder frames are searched greedily, at most
// ten symbols a frame, through whichever decoding models the variant holds:
//
//   B3+B1  decoder_joint_noencproj  prediction and joint on the projected frame
//   B2     decoder_joint_argmax     prediction, joint and arg-max in one model
//   B1     decoder_joint            prediction and joint on the raw frame
//   bare   decoder, then joint
//
// With the batched joint and the bare decoder, runs of blank frames are
// skipped a window at a time (speculative blank decoding, the same text).
// While a chunk is decoded the next one's mel and encoder step run beside it.
// The output may hold language tags: they are left out of the text and the
// first one names the detected language.
//
//   StreamingNemotronMultilingualAsrManager asr;
//   asr.loadModels(StreamingNemotronMultilingualAsrManager::downloadVariant("es", 1120));
//   asr.setLanguage("es");
//   asr.process(samples);
//   auto [text, timings] = asr.finishWithTokenTimings();
//
// Several recognisers can share one loaded set of models (preloadShared, then
// loadFromShared on each); each keeps its own stream state.
//
// Threads: every operation is serialised for its whole length, model calls
// included, so concurrent calls never decode a chunk twice or mix state.
// appendAudio, the setters of prompt, callback and punctuation, and the
// getters take only a short state lock. The partial callback runs on the
// calling thread while the producing call holds the recogniser; it may use
// the getters that take the state lock (config, statistics, the transcript,
// timings, language and prompt) but no operation, nor loadedModels or
// mlConfiguration, which wait for the recogniser.
//
// A chunk that fails leaves the stream as it was before the chunk (caches,
// mel cache, prefetched output, tokens and language), so feeding on retries
// it. Only a stateful encoder cannot be taken back: after a failure past its
// step, decoding refuses with processingFailed until reset().

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aurelo/asr/asr_types.h"
#include "aurelo/asr/multilingual/nemotron_multilingual_streaming_config.h"
#include "aurelo/asr/multilingual/nemotron_multilingual_tokenizer.h"
#include "aurelo/asr/streaming/nemotron/nemotron_mel_extractor.h"
#include "aurelo/audio/audio_converter.h"
#include "aurelo/download/download_progress.h"
#include "aurelo/download/retry_policy.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"

namespace aurelo {

// One variant's models, metadata and tokenizer, loaded once by
// preloadShared for any number of recognisers. Only the preload makes a
// record, from a folder it has checked (metadata within its limits, a
// decoding path), and nothing of it can be changed afterwards, so every
// recogniser loaded from one can trust it. Copies share the objects.
class SharedNemotronMultilingualModels {
 public:
  const std::shared_ptr<coreml::MLModel>& encoder() const { return encoder_; }
  const std::shared_ptr<coreml::MLModel>& decoder() const { return decoder_; }
  const std::shared_ptr<coreml::MLModel>& joint() const { return joint_; }
  const std::shared_ptr<coreml::MLModel>& decoderJoint() const { return decoderJoint_; }                    // B1
  const std::shared_ptr<coreml::MLModel>& decoderJointArgmax() const { return decoderJointArgmax_; }        // B2
  const std::shared_ptr<coreml::MLModel>& decoderJointNoEncProj() const { return decoderJointNoEncProj_; }  // B3
  const std::shared_ptr<coreml::MLModel>& jointNoEncProjBatched() const { return jointNoEncProjBatched_; }
  bool encoderIsStateful() const { return encoderIsStateful_; }
  const NemotronMultilingualStreamingConfig& config() const { return config_; }
  const std::shared_ptr<const NemotronMultilingualTokenizer>& tokenizer() const { return tokenizer_; }
  const coreml::MLModelConfiguration& mlConfiguration() const { return mlConfiguration_; }

 private:
  friend class StreamingNemotronMultilingualAsrManager;
  SharedNemotronMultilingualModels() = default;

  std::shared_ptr<coreml::MLModel> encoder_;
  std::shared_ptr<coreml::MLModel> decoder_;
  std::shared_ptr<coreml::MLModel> joint_;
  std::shared_ptr<coreml::MLModel> decoderJoint_;
  std::shared_ptr<coreml::MLModel> decoderJointArgmax_;
  std::shared_ptr<coreml::MLModel> decoderJointNoEncProj_;
  std::shared_ptr<coreml::MLModel> jointNoEncProjBatched_;
  bool encoderIsStateful_ = false;
  NemotronMultilingualStreamingConfig config_;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
  coreml::MLModelConfiguration mlConfiguration_;
};

class StreamingNemotronMultilingualAsrManager {
 public:
  using PartialCallback = std::function<void(const std::string&)>;

  struct FinishResult {
    std::string text;
    std::vector<TokenTiming> timings;
  };
  struct DecodeStats {
    int64_t tokenCount = 0;  // language tags included
    std::optional<std::string> detectedLanguage;
    int64_t processedChunks = 0;
  };
  // Counted from creation, never reset.
  struct Statistics {
    uint64_t prepNanos = 0, encNanos = 0, decNanos = 0;
    int64_t chunkCount = 0, vadSkipCount = 0;
    int64_t specWindowsTotal = 0, specWindowsAllBlank = 0, specWindowsHitNonBlank = 0;
  };
  // Which models are loaded, for callers that report the decoding path.
  struct LoadedModels {
    bool encoder = false, encoderStateful = false, decoder = false, joint = false;
    bool decoderJoint = false, decoderJointArgmax = false, decoderJointNoEncProj = false;
    bool jointNoEncProjBatched = false;
    int64_t jointNoEncProjBatchedK = 8;
  };

  // No models. Absent configuration: CPU and Neural Engine with low-precision
  // GPU accumulation allowed.
  explicit StreamingNemotronMultilingualAsrManager(
      std::optional<coreml::MLModelConfiguration> configuration = std::nullopt);
  StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
  StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;
  ~StreamingNemotronMultilingualAsrManager();

  NemotronMultilingualStreamingConfig config() const;
  coreml::MLModelConfiguration mlConfiguration() const;
  LoadedModels loadedModels() const;
  Statistics statistics() const;
  bool appendTerminalPunctuation() const;
  void setAppendTerminalPunctuation(bool on);

  // ---- loading ----
  // Everything from one variant folder: metadata, encoder (stateful or not),
  // the decoding models the folder holds (one fused model at most: B2, else
  // B3, else B1), tokenizer, fresh stream state, options, warm-up. Every model
  // of an earlier load is dropped first. Throws ASRError.processingFailed for
  // a missing or unusable "metadata.json", the locator's, the model layer's
  // and the tokenizer's errors.
  void loadModels(const std::filesystem::path& from);
  // Loads a variant folder once for many recognisers; refuses a folder
  // without a decoding path. Absent configuration: as for the constructor.
  static SharedNemotronMultilingualModels preloadShared(
      const std::filesystem::path& from, const std::optional<coreml::MLModelConfiguration>& configuration);
  // Takes the record's models (every field, absent ones too) and makes this
  // recogniser's own stream state. Reads no file.
  void loadFromShared(const SharedNemotronMultilingualModels& shared);

  // "latin" for codes beginning en, es, fr, it, pt or de (any case), else
  // "multilingual".
  static std::string languageDirectory(std::string_view languageCode);
  // The variant folder <to>/nemotron-multilingual/<group>/<chunkMs>ms
  // (default root: the engine's models directory), fetched (compiled bundles
  // only) unless it is complete: metadata.json, tokenizer.json, the encoder
  // and a decoding path there, and every compiled model in it whole
  // (ModelFolderCompleteness). A cached tokenizer with a stray "<blank>"
  // entry is fetched anew; the damaged copy waits as tokenizer.json.corrupt
  // until a fetch replaces it and is put back when the fetch fails.
  static std::filesystem::path downloadVariant(const std::string& languageCode, int64_t chunkMs,
                                               const std::optional<std::filesystem::path>& to,
                                               const ProgressHandler& progressHandler,
                                               const DownloadContext& context = {});
  static SharedNemotronMultilingualModels downloadAndPreloadShared(
      const std::string& languageCode, int64_t chunkMs, const std::optional<std::filesystem::path>& to,
      const std::optional<coreml::MLModelConfiguration>& configuration, const ProgressHandler& progressHandler,
      const DownloadContext& context = {});
  // Whether "<blank>" stands at an integer key other than the metadata's
  // blank id. Never fails: anything unreadable gives false.
  static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                            const std::filesystem::path& metadataPath);

  // ---- language and prompt ----
  // The prompt for `languageCode` (absent: auto); re-seeds the decoder when
  // the forced prefix is on. Never throws.
  void setLanguage(const std::optional<std::string>& languageCode);
  // When on, the decoder is fed the language's tag once, now and after every
  // reset. Never throws.
  void setForcedPrefix(bool enabled);
  bool forcedPrefixEnabled() const;
  void setPromptId(int64_t promptId);
  int64_t promptId() const;
  std::optional<std::string> detectedLanguage() const;
  void setPartialCallback(PartialCallback callback);

  // ---- audio ----
  // Converts and buffers; decodes nothing. Needs no models.
  void appendAudio(const audio::PCMBuffer& buffer);
  // Buffers and decodes every whole chunk; returns "". Throws notInitialized
  // without models and a decoding path, before buffering anything.
  std::string process(const audio::PCMBuffer& audioBuffer);
  std::string process(std::span<const float> samples);
  // Decodes every buffered sample (whole chunks, then the rest padded with
  // zeros) and returns the utterance's text, tidied when
  // appendTerminalPunctuation is on. The stream goes on.
  std::string finish();
  FinishResult finishWithTokenTimings();
  std::string getPartialTranscript();
  std::vector<TokenTiming> getTokenTimings() const;
  DecodeStats lastDecodeStats() const;

  // A new stream with the same models and settings. Never throws.
  void reset();
  // reset(), then drops the main models and the stream state.
  void cleanup();
  // Fresh caches (or encoder state), decoder state and mel cache.
  void resetStates();

  // Trims, upper-cases the first letter and ends the text with "." (or "。"
  // for languages beginning zh or ja) unless it already ends a sentence.
  static std::string tidyTerminalPunctuation(std::string_view text, const std::optional<std::string>& language);

  // The energy gate's settings from their environment texts (absent or
  // invalid: gate off, hang-over 2).
  static float parseVadRmsThreshold(const char* text);
  static int64_t parseVadHangoverChunks(const char* text);

  // The inside, shared by the files that implement the recogniser.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace aurelo
