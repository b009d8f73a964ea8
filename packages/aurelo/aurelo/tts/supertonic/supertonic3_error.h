/*
 * Builds errors through one static function per case, each pairing a Kind with a message template
 * and the texts for its numbered slots. A caller throws the result; a handler tells cases apart
 * with kind() and shows description(), where the slots are filled in. The payload texts can also
 * be read on their own, so no handler has to parse the message.
 */
#pragma once
// Supertonic3Error: the error every Supertonic-3 piece throws, one text per
// case. Immutable value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "aurelo/shared/case_error.h"

namespace aurelo {

class Supertonic3Error : public CaseError<Supertonic3Error> {
 public:
  // The position of an enumerator is its numeric code, from 0 for modelFileNotFound to 12 for
  // emptyText. Add a case at the end: inserting or reordering changes the codes of the cases after
  // it.
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedLanguage,
    voiceStyleLoadFailed,
    voiceStyleShapeMismatch,
    unicodeIndexerLoadFailed,
    configLoadFailed,
    textTooLong,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
    emptyText,
  };

  static constexpr std::string_view kDomain = "Aurelo.Supertonic3Error";

  static Supertonic3Error modelFileNotFound(std::string name) {
    return Supertonic3Error(Kind::modelFileNotFound, "Supertonic3 model file not found: {0}", {std::move(name)});
  }
  static Supertonic3Error corruptedModel(std::string name, std::string underlying) {
    return Supertonic3Error(Kind::corruptedModel, "Supertonic3 model appears corrupted: {0} ({1})",
                            {std::move(name), std::move(underlying)});
  }
  static Supertonic3Error downloadFailed(std::string text) {
    return Supertonic3Error(Kind::downloadFailed, "Supertonic3 download failed: {0}", {std::move(text)});
  }
  // The second payload is the list of available codes, so underlying() gives that list here and
  // not a cause.
  static Supertonic3Error unsupportedLanguage(std::string code);
  static Supertonic3Error voiceStyleLoadFailed(std::string path, std::string underlying) {
    return Supertonic3Error(Kind::voiceStyleLoadFailed, "Supertonic3 voice style load failed at {0}: {1}",
                            {std::move(path), std::move(underlying)});
  }
  // Takes the shapes as numbers and formats them itself, unlike invalidTensorShape, whose caller
  // passes them as finished text. underlying() is then the expected shape.
  static Supertonic3Error voiceStyleShapeMismatch(std::string component, const std::vector<int64_t>& expected,
                                                  const std::vector<int64_t>& got);
  static Supertonic3Error unicodeIndexerLoadFailed(std::string text) {
    return Supertonic3Error(Kind::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: {0}",
                            {std::move(text)});
  }
  static Supertonic3Error configLoadFailed(std::string text) {
    return Supertonic3Error(Kind::configLoadFailed, "Supertonic3 tts.json load failed: {0}", {std::move(text)});
  }
  // The numbers are stored as text: for textTooLong(140, 128), text() is "140" and underlying() is
  // "128".
  static Supertonic3Error textTooLong(int charCount, int maxLength) {
    return Supertonic3Error(Kind::textTooLong, "Supertonic3 input chunk has {0} chars; max chunk length is {1}.",
                            {std::to_string(charCount), std::to_string(maxLength)});
  }
  static Supertonic3Error inferenceFailed(std::string stage, std::string underlying) {
    return Supertonic3Error(Kind::inferenceFailed, "Supertonic3 {0} inference failed: {1}",
                            {std::move(stage), std::move(underlying)});
  }
  static Supertonic3Error invalidTensorShape(std::string stage, std::string expected, std::string got) {
    return Supertonic3Error(Kind::invalidTensorShape, "Supertonic3 {0} tensor shape mismatch: expected {1}, got {2}",
                            {std::move(stage), std::move(expected), std::move(got)});
  }
  // No payload goes with this case or with emptyText, so text() and underlying() have nothing to
  // name for them; check kind() first.
  static Supertonic3Error notInitialized() {
    return Supertonic3Error(Kind::notInitialized,
                            "Supertonic3 manager has not been initialized. Call initialize() first.");
  }
  static Supertonic3Error emptyText() {
    return Supertonic3Error(Kind::emptyText, "Supertonic3 received empty text after normalization.");
  }

  // Casts the code straight back to the enum, which holds only while codes and enumerator
  // positions agree.
  Kind kind() const { return Kind(code()); }
  // The case's first payload text (name, code, path, component or stage).
  const std::string& text() const { return payload(0); }
  // The second: the underlying description where the case has one.
  const std::string& underlying() const { return payload(1); }

 private:
  using CaseError::CaseError;
};

}  // namespace aurelo
