#include "aurelo/tts/kokoro/kokoro_ane_error.h"

#include "aurelo/tts/kokoro/kokoro_ane_constants.h"

namespace aurelo {

KokoroAneError KokoroAneError::modelNotLoaded(std::string name) {
  KokoroAneError e(Kind::modelNotLoaded);
  e.text_ = std::move(name);
  return e;
}

KokoroAneError KokoroAneError::downloadFailed(std::string message) {
  KokoroAneError e(Kind::downloadFailed);
  e.text_ = std::move(message);
  return e;
}

KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& url) {
  KokoroAneError e(Kind::vocabMissing);
  e.text_ = url.string();
  return e;
}

KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& url, std::string message) {
  KokoroAneError e(Kind::vocabParseFailed);
  e.text_ = url.string();
  e.detail_ = std::move(message);
  return e;
}

KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& url) {
  KokoroAneError e(Kind::voicePackMissing);
  e.text_ = url.string();
  return e;
}

KokoroAneError KokoroAneError::invalidVoicePack(std::string message) {
  KokoroAneError e(Kind::invalidVoicePack);
  e.text_ = std::move(message);
  return e;
}

KokoroAneError KokoroAneError::phonemeSequenceTooLong(long count) {
  KokoroAneError e(Kind::phonemeSequenceTooLong);
  e.count_ = count;
  return e;
}

KokoroAneError KokoroAneError::inputProcessingFailed(std::string message) {
  KokoroAneError e(Kind::inputProcessingFailed);
  e.text_ = std::move(message);
  return e;
}

KokoroAneError KokoroAneError::acousticFramesExceedCap(long have, long cap) {
  KokoroAneError e(Kind::acousticFramesExceedCap);
  e.count_ = have;
  e.cap_ = cap;
  return e;
}

KokoroAneError KokoroAneError::predictionFailed(std::string stage, std::string underlying) {
  KokoroAneError e(Kind::predictionFailed);
  e.text_ = std::move(stage);
  e.detail_ = std::move(underlying);
  return e;
}

KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
  KokoroAneError e(Kind::unexpectedOutputShape);
  e.text_ = std::move(stage);
  e.detail_ = std::move(expected);
  e.got_ = std::move(got);
  return e;
}

KokoroAneError KokoroAneError::audioConversionFailed(std::string message) {
  KokoroAneError e(Kind::audioConversionFailed);
  e.text_ = std::move(message);
  return e;
}

std::string KokoroAneError::description() const {
  switch (kind_) {
    case Kind::modelNotLoaded:
      return "KokoroAne model '" + text_ + "' not loaded. Call initialize() first.";
    case Kind::downloadFailed:
      return "KokoroAne download failed: " + text_;
    case Kind::vocabMissing:
      return "KokoroAne vocab.json not found at " + text_ + ".";
    case Kind::vocabParseFailed:
      return "KokoroAne vocab.json at " + text_ + " is malformed: " + detail_;
    case Kind::voicePackMissing:
      return "KokoroAne voice pack not found at " + text_ + ".";
    case Kind::invalidVoicePack:
      return "KokoroAne voice pack is invalid: " + text_;
    case Kind::phonemeSequenceTooLong:
      return "KokoroAne phoneme sequence has " + std::to_string(count_) + " characters (max " +
             std::to_string(KokoroAneConstants::maxPhonemeLength) + ").";
    case Kind::inputProcessingFailed:
      return "KokoroAne input processing failed: " + text_;
    case Kind::acousticFramesExceedCap:
      return "KokoroAne PostAlbert produced T_a=" + std::to_string(count_) +
             " frames > MAX_FRAMES=" + std::to_string(cap_) + ". Chunk the input.";
    case Kind::predictionFailed:
      return "KokoroAne stage '" + text_ + "' failed: " + detail_;
    case Kind::unexpectedOutputShape:
      return "KokoroAne stage '" + text_ + "' returned unexpected shape (expected " + detail_ + ", got " + got_ +
             ").";
    case Kind::audioConversionFailed:
      return "KokoroAne audio conversion failed: " + text_;
  }
  return {};
}

}  // namespace aurelo
