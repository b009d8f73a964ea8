#include "aurelo/tts/supertonic/supertonic3_error.h"

#include "aurelo/tts/supertonic/supertonic3_constants.h"

namespace aurelo {
namespace {

std::string bracketed(const std::vector<int64_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

std::string availableLanguagesText() {
  std::string text;
  for (std::string_view code : Supertonic3Constants::availableLanguages) {
    if (!text.empty()) text += ", ";
    text += code;
  }
  return text;
}

}  // namespace

std::string Supertonic3Error::description() const {
  switch (kind_) {
    case Kind::modelFileNotFound: return "Supertonic3 model file not found: " + text_;
    case Kind::corruptedModel: return "Supertonic3 model appears corrupted: " + text_ + " (" + second_ + ")";
    case Kind::downloadFailed: return "Supertonic3 download failed: " + text_;
    case Kind::unsupportedLanguage:
      return "Supertonic3 unsupported language '" + text_ + "'. Available: " + availableLanguagesText();
    case Kind::voiceStyleLoadFailed: return "Supertonic3 voice style load failed at " + text_ + ": " + second_;
    case Kind::voiceStyleShapeMismatch:
      return "Supertonic3 voice style " + text_ + " shape mismatch: expected " + bracketed(expectedShape_) +
             ", got " + bracketed(gotShape_);
    case Kind::unicodeIndexerLoadFailed: return "Supertonic3 unicode_indexer.json load failed: " + text_;
    case Kind::configLoadFailed: return "Supertonic3 tts.json load failed: " + text_;
    case Kind::textTooLong:
      return "Supertonic3 input chunk has " + std::to_string(charCount_) + " chars; max chunk length is " +
             std::to_string(maxLength_) + ".";
    case Kind::inferenceFailed: return "Supertonic3 " + text_ + " inference failed: " + second_;
    case Kind::invalidTensorShape:
      return "Supertonic3 " + text_ + " tensor shape mismatch: expected " + second_ + ", got " + third_;
    case Kind::notInitialized: return "Supertonic3 manager has not been initialized. Call initialize() first.";
    case Kind::emptyText: return "Supertonic3 received empty text after normalization.";
  }
  return text_;
}

}  // namespace aurelo
