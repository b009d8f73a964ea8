#pragma once
// KokoroAneError: the one error every Kokoro component throws, one text per
// case (each beginning "KokoroAne "). Immutable value.

#include <filesystem>
#include <string>
#include <string_view>

#include "aurelo/shared/case_error.h"

namespace aurelo {

class KokoroAneError : public CaseError<KokoroAneError> {
 public:
  enum class Kind {
    modelNotLoaded,
    downloadFailed,
    vocabMissing,
    vocabParseFailed,
    voicePackMissing,
    invalidVoicePack,
    phonemeSequenceTooLong,
    inputProcessingFailed,
    acousticFramesExceedCap,
    predictionFailed,
    unexpectedOutputShape,
    audioConversionFailed,
  };

  static constexpr std::string_view kDomain = "Aurelo.KokoroAneError";

  static KokoroAneError modelNotLoaded(std::string name);
  static KokoroAneError downloadFailed(std::string message);
  static KokoroAneError vocabMissing(const std::filesystem::path& url);
  static KokoroAneError vocabParseFailed(const std::filesystem::path& url, std::string message);
  static KokoroAneError voicePackMissing(const std::filesystem::path& url);
  static KokoroAneError invalidVoicePack(std::string message);
  static KokoroAneError phonemeSequenceTooLong(long count);
  static KokoroAneError inputProcessingFailed(std::string message);
  static KokoroAneError acousticFramesExceedCap(long have, long cap);
  // `underlying` is the failed call's own description.
  static KokoroAneError predictionFailed(std::string stage, std::string underlying);
  static KokoroAneError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
  static KokoroAneError audioConversionFailed(std::string message);

  Kind kind() const { return Kind(code()); }
  // The first payload: name, message, path or stage (the count, as text,
  // for the two count cases).
  const std::string& text() const { return payload(0); }
  // The second text payload: parse message, underlying description or expected shape.
  const std::string& detail() const { return payload(1); }
  const std::string& got() const { return payload(2); }
  long count() const { return count_; }  // phoneme count, or T_a
  long cap() const { return cap_; }

 private:
  using CaseError::CaseError;

  long count_ = 0;
  long cap_ = 0;
};

}  // namespace aurelo
