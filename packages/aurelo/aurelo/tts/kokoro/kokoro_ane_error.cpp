#include "aurelo/tts/kokoro/kokoro_ane_error.h"

#include "aurelo/tts/kokoro/kokoro_ane_constants.h"

namespace aurelo {

KokoroAneError KokoroAneError::modelNotLoaded(std::string name) {
  return KokoroAneError(Kind::modelNotLoaded, {std::move(name)});
}

KokoroAneError KokoroAneError::downloadFailed(std::string message) {
  return KokoroAneError(Kind::downloadFailed, {std::move(message)});
}

KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& url) {
  return KokoroAneError(Kind::vocabMissing, {url.string()});
}

KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& url, std::string message) {
  return KokoroAneError(Kind::vocabParseFailed, {url.string(), std::move(message)});
}

KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& url) {
  return KokoroAneError(Kind::voicePackMissing, {url.string()});
}

KokoroAneError KokoroAneError::invalidVoicePack(std::string message) {
  return KokoroAneError(Kind::invalidVoicePack, {std::move(message)});
}

KokoroAneError KokoroAneError::phonemeSequenceTooLong(long count) {
  KokoroAneError e(Kind::phonemeSequenceTooLong,
                   {std::to_string(count), std::to_string(KokoroAneConstants::maxPhonemeLength)});
  e.count_ = count;
  return e;
}

KokoroAneError KokoroAneError::inputProcessingFailed(std::string message) {
  return KokoroAneError(Kind::inputProcessingFailed, {std::move(message)});
}

KokoroAneError KokoroAneError::acousticFramesExceedCap(long have, long cap) {
  KokoroAneError e(Kind::acousticFramesExceedCap, {std::to_string(have), std::to_string(cap)});
  e.count_ = have;
  e.cap_ = cap;
  return e;
}

KokoroAneError KokoroAneError::predictionFailed(std::string stage, std::string underlying) {
  return KokoroAneError(Kind::predictionFailed, {std::move(stage), std::move(underlying)});
}

KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
  return KokoroAneError(Kind::unexpectedOutputShape, {std::move(stage), std::move(expected), std::move(got)});
}

KokoroAneError KokoroAneError::audioConversionFailed(std::string message) {
  return KokoroAneError(Kind::audioConversionFailed, {std::move(message)});
}

}  // namespace aurelo
