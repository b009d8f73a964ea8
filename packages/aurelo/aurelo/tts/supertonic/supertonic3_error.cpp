/*
 * Defines the two error factories that must turn a list into text before they can fill their
 * message. Keeping them here also keeps the constants header out of the error header.
 */
#include "aurelo/tts/supertonic/supertonic3_error.h"

#include "aurelo/tts/supertonic/supertonic3_constants.h"

namespace aurelo {
namespace {

// {1, 50, 256} becomes "[1, 50, 256]"; an empty list skips the loop and becomes "[]".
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
    // The separator waits until some text is there, so the list has no leading comma. The codes
    // keep the order of the constants table.
    if (!text.empty()) text += ", ";
    text += code;
  }
  return text;
}

}  // namespace

Supertonic3Error Supertonic3Error::unsupportedLanguage(std::string code) {
  return Supertonic3Error(Kind::unsupportedLanguage, "Supertonic3 unsupported language '{0}'. Available: {1}",
                          {std::move(code), availableLanguagesText()});
}

Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(std::string component, const std::vector<int64_t>& expected,
                                                           const std::vector<int64_t>& got) {
  return Supertonic3Error(Kind::voiceStyleShapeMismatch,
                          "Supertonic3 voice style {0} shape mismatch: expected {1}, got {2}",
                          {std::move(component), bracketed(expected), bracketed(got)});
}

}  // namespace aurelo
