/*
 * Builds the error values of the Kokoro code, one factory per failure case. Each factory pairs a
 * Kind with a message template and a list of text payloads, where placeholder {n} takes payload n.
 * The header's text(), detail() and got() read those payloads by position, so reordering a list
 * changes both the message and what the accessors return.
 */
#include "aurelo/tts/kokoro/kokoro_ane_error.h"

#include "aurelo/tts/kokoro/kokoro_ane_constants.h"

namespace aurelo {

KokoroAneError KokoroAneError::modelNotLoaded(std::string name) {
  return KokoroAneError(Kind::modelNotLoaded, "KokoroAne model '{0}' not loaded. Call initialize() first.",
                        {std::move(name)});
}

KokoroAneError KokoroAneError::downloadFailed(std::string message) {
  return KokoroAneError(Kind::downloadFailed, "KokoroAne download failed: {0}", {std::move(message)});
}

KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& url) {
  return KokoroAneError(Kind::vocabMissing, "KokoroAne vocab.json not found at {0}.", {url.string()});
}

// The path is payload 0 and the parser's message payload 1, so text() gives the path and detail()
// the reason.
KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& url, std::string message) {
  return KokoroAneError(Kind::vocabParseFailed, "KokoroAne vocab.json at {0} is malformed: {1}",
                        {url.string(), std::move(message)});
}

KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& url) {
  return KokoroAneError(Kind::voicePackMissing, "KokoroAne voice pack not found at {0}.", {url.string()});
}

KokoroAneError KokoroAneError::invalidVoicePack(std::string message) {
  return KokoroAneError(Kind::invalidVoicePack, "KokoroAne voice pack is invalid: {0}", {std::move(message)});
}

KokoroAneError KokoroAneError::phonemeSequenceTooLong(long count) {
  KokoroAneError e(Kind::phonemeSequenceTooLong, "KokoroAne phoneme sequence has {0} characters (max {1}).",
                   {std::to_string(count), std::to_string(KokoroAneConstants::maxPhonemeLength)});
  // The constructor takes texts only, so the number is set afterwards. A count of 511 gives "has
  // 511 characters (max 510)"; the limit is held as payload text, and cap() stays 0 for this case.
  e.count_ = count;
  return e;
}

KokoroAneError KokoroAneError::inputProcessingFailed(std::string message) {
  return KokoroAneError(Kind::inputProcessingFailed, "KokoroAne input processing failed: {0}", {std::move(message)});
}

// Both numbers are kept twice, as text for the message and as values for count() and cap(), so a
// caller need not parse the message.
KokoroAneError KokoroAneError::acousticFramesExceedCap(long have, long cap) {
  KokoroAneError e(Kind::acousticFramesExceedCap,
                   "KokoroAne PostAlbert produced T_a={0} frames > MAX_FRAMES={1}. Chunk the input.",
                   {std::to_string(have), std::to_string(cap)});
  e.count_ = have;
  e.cap_ = cap;
  return e;
}

KokoroAneError KokoroAneError::predictionFailed(std::string stage, std::string underlying) {
  return KokoroAneError(Kind::predictionFailed, "KokoroAne stage '{0}' failed: {1}",
                        {std::move(stage), std::move(underlying)});
}

// The one case with three payloads, and so the one for which got() has a value to read.
KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
  return KokoroAneError(Kind::unexpectedOutputShape,
                        "KokoroAne stage '{0}' returned unexpected shape (expected {1}, got {2}).",
                        {std::move(stage), std::move(expected), std::move(got)});
}

KokoroAneError KokoroAneError::audioConversionFailed(std::string message) {
  return KokoroAneError(Kind::audioConversionFailed, "KokoroAne audio conversion failed: {0}", {std::move(message)});
}

}  // namespace aurelo
