#pragma once
// MultilingualG2PModel: one word of nine languages to phoneme characters
// with a byte-level ByT5 encoder and decoder ("MultilingualG2PEncoder",
// "MultilingualG2PDecoder", CPU only). The word, behind its language tag
// ("<eng-us>: "), goes in as UTF-8 bytes (id = byte + 3) and the
// pronunciation comes out the same way, decoded greedily, at most 128 steps.
//
// The models are read from the folder the catalogue's repository download
// fills (Models/charsiu-g2p-byt5 under the synthesis cache root); nothing
// here downloads them. `shared()` is the process-wide instance; tests make
// their own. Thread-safe as G2PModel is: loads serialised, predictions
// outside the lock, a failed load retried in full, load failures hidden
// while "CI" is set.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"
#include "dispatch/thread_annotations.h"
#include "foundation/error.h"

namespace aurelo {

enum class MultilingualG2PLanguage {
  americanEnglish,
  britishEnglish,
  spanish,
  french,
  hindi,
  italian,
  japanese,
  brazilianPortuguese,
  mandarinChinese,
};

inline constexpr std::array<MultilingualG2PLanguage, 9> allMultilingualG2PLanguages{
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
    MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
    MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
    MultilingualG2PLanguage::mandarinChinese};

// "eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn".
std::string charsiuCode(MultilingualG2PLanguage language);
// "<" + code + ">: "
std::string prefix(MultilingualG2PLanguage language);
// By the voice name's first two characters ("af_heart": American English);
// case-sensitive; absent for a shorter name or an unknown pair.
std::optional<MultilingualG2PLanguage> languageFromKokoroVoice(std::string_view voice);

class MultilingualG2PError : public foundation::Error {
 public:
  enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
  MultilingualG2PError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string description() const override;
  std::string domain() const override { return "Aurelo.MultilingualG2PError"; }
  int code() const override { return static_cast<int>(kind_); }

 private:
  Kind kind_;
  std::string detail_;
};

class MultilingualG2PModel {
 public:
  static constexpr int32_t padTokenId = 0;
  static constexpr int32_t eosTokenId = 1;
  static constexpr int32_t byteOffset = 3;
  static constexpr int maxDecodeSteps = 128;

  using FolderResolver = std::function<std::filesystem::path()>;
  explicit MultilingualG2PModel(FolderResolver folder = defaultFolder);
  MultilingualG2PModel(const MultilingualG2PModel&) = delete;
  MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

  static MultilingualG2PModel& shared();
  static std::filesystem::path defaultFolder();

  // Throws MultilingualG2PError::modelLoadFailed naming the path looked in,
  // or the model layer's error.
  void ensureModelsAvailable();
  // The pronunciation's characters (space separators and tabs dropped), or
  // nothing when the model gives nothing decodable. Throws what
  // ensureModelsAvailable throws (unless "CI" is set) and the prediction
  // errors.
  std::optional<std::vector<std::string>> phonemize(const std::string& word, MultilingualG2PLanguage language);

 private:
  void loadIfNeeded();

  const AppLogger logger_{"com.aurelo.tts", "MultilingualG2PModel"};
  const FolderResolver folder_;
  std::mutex loadMutex_;  // serialises loads; taken before mutex_
  mutable std::mutex mutex_;
  std::shared_ptr<coreml::MLModel> encoder_ GUARDED_BY(mutex_);
  std::shared_ptr<coreml::MLModel> decoder_ GUARDED_BY(mutex_);
};

}  // namespace aurelo
