#pragma once
// G2PModel: the neural grapheme-to-phoneme model for English words no
// lexicon knows: a BART-style encoder and decoder ("G2PEncoder.mlmodelc",
// "G2PDecoder.mlmodelc", CPU only) with the character and phoneme
// vocabularies of "g2p_vocab.json", all in the synthesis cache's
// "Models/kokoro" folder. One word is decoded greedily, at most 64 steps.
//
// `shared()` is the process-wide instance the synthesisers use; tests make
// their own. Thread-safe: loads are serialised by the instance; the lock is
// not held during predictions (a loaded model takes concurrent ones).
// A failed load keeps what it had loaded and is tried again in full on the
// next call. With a "CI" variable in the environment, a load failure gives
// no answer (and a warning) instead of an error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"
#include "dispatch/thread_annotations.h"
#include "foundation/error.h"

namespace aurelo {

class G2PModel {
 public:
  class G2PModelError : public foundation::Error {
   public:
    enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    G2PModelError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    std::string description() const override;
    std::string domain() const override { return "Aurelo.G2PModel.G2PModelError"; }
    int code() const override { return static_cast<int>(kind_); }

   private:
    Kind kind_;
    std::string detail_;
  };

  static constexpr int kMaxDecodeSteps = 64;

  // The folder the files are read from; by default the cache's Models/kokoro.
  using FolderResolver = std::function<std::filesystem::path()>;
  explicit G2PModel(FolderResolver folder = defaultFolder);
  G2PModel(const G2PModel&) = delete;
  G2PModel& operator=(const G2PModel&) = delete;

  static G2PModel& shared();
  static std::filesystem::path defaultFolder();

  // Throws G2PModelError (vocabLoadFailed, modelLoadFailed), the file and
  // JSON readers' errors, or the model layer's error.
  void loadIfNeeded();
  // The word's phoneme symbols, or nothing when no answer decodes. Throws
  // what loadIfNeeded throws (unless "CI" is set) and G2PModelError for a
  // failed prediction.
  std::optional<std::vector<std::string>> phonemize(const std::string& word);

 private:
  struct Loaded {
    std::map<std::string, int32_t> graphemeToId;
    std::map<int64_t, std::string> idToPhoneme;
    int32_t bos = 1, eos = 2, unk = 3;
    std::shared_ptr<coreml::MLModel> encoder, decoder;
  };
  std::optional<Loaded> snapshot() const;
  std::vector<int32_t> decode(const Loaded& loaded, const std::vector<int32_t>& ids) const;

  const AppLogger logger_{"com.aurelo.tts", "G2PModel"};
  const FolderResolver folder_;
  mutable std::mutex loadMutex_;  // serialises loads; taken before mutex_
  mutable std::mutex mutex_;
  std::optional<std::map<std::string, int32_t>> graphemeToId_ GUARDED_BY(mutex_);
  std::optional<std::map<int64_t, std::string>> idToPhoneme_ GUARDED_BY(mutex_);
  int32_t bosTokenId_ GUARDED_BY(mutex_) = 1;
  int32_t eosTokenId_ GUARDED_BY(mutex_) = 2;
  int32_t unkTokenId_ GUARDED_BY(mutex_) = 3;
  std::shared_ptr<coreml::MLModel> encoder_ GUARDED_BY(mutex_);
  std::shared_ptr<coreml::MLModel> decoder_ GUARDED_BY(mutex_);
};

// Pieces both grapheme-to-phoneme decoders share.
namespace g2p {

// The index of the largest value of row `row` of a [1, L, V] array read
// through its own strides; the lowest index wins a tie, and a row of no
// values (or of NaN only) gives 0. Throws G2PModelError
// (decoderPredictionFailed) for a shape without that row.
int64_t argmaxOfRow(const coreml::MLMultiArray& logits, int64_t row);
// An int32 [1, n] array of `values`.
std::shared_ptr<coreml::MLMultiArray> int32Row(const std::vector<int32_t>& values);
// The named output as a multi-array, or null.
std::shared_ptr<coreml::MLMultiArray> multiArrayOutput(const std::shared_ptr<coreml::MLFeatureProvider>& provider,
                                                       const std::string& name);

}  // namespace g2p

}  // namespace aurelo
