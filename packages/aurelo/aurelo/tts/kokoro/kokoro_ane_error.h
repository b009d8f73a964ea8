#pragma once
// KokoroAneError: the one error every Kokoro component throws, one text per
// case (each beginning "KokoroAne "). Immutable value.

#include <exception>
#include <filesystem>
#include <string>

#include "foundation/error.h"

namespace aurelo {

class KokoroAneError : public foundation::Error {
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

  Kind kind() const { return kind_; }
  // The first payload: name, message, path or stage.
  const std::string& text() const { return text_; }
  // The second text payload: parse message, underlying description or expected shape.
  const std::string& detail() const { return detail_; }
  const std::string& got() const { return got_; }
  long count() const { return count_; }  // phoneme count, or T_a
  long cap() const { return cap_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.KokoroAneError"; }
  int code() const override { return static_cast<int>(kind_); }

 private:
  explicit KokoroAneError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::string detail_;
  std::string got_;
  long count_ = 0;
  long cap_ = 0;
};

}  // namespace aurelo
