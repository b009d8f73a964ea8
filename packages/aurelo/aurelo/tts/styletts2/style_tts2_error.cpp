#include "aurelo/tts/styletts2/style_tts2_error.h"

#include <algorithm>

#include "aurelo/tts/styletts2/style_tts2_constants.h"

namespace aurelo {

StyleTTS2Error StyleTTS2Error::modelFileNotFound(std::string name) {
  StyleTTS2Error error(Kind::modelFileNotFound);
  error.text_ = std::move(name);
  return error;
}

StyleTTS2Error StyleTTS2Error::corruptedModel(std::string name, std::string underlying) {
  StyleTTS2Error error(Kind::corruptedModel);
  error.text_ = std::move(name);
  error.underlying_ = std::move(underlying);
  return error;
}

StyleTTS2Error StyleTTS2Error::downloadFailed(std::string text) {
  StyleTTS2Error error(Kind::downloadFailed);
  error.text_ = std::move(text);
  return error;
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(std::string text) {
  StyleTTS2Error error(Kind::unsupportedReferenceAudio);
  error.text_ = std::move(text);
  return error;
}

StyleTTS2Error StyleTTS2Error::textTooLong(int tokenCount, int maxLength) {
  StyleTTS2Error error(Kind::textTooLong);
  error.tokenCount_ = tokenCount;
  error.maxLength_ = maxLength;
  return error;
}

StyleTTS2Error StyleTTS2Error::noBucketAvailable(int tokenCount) {
  StyleTTS2Error error(Kind::noBucketAvailable);
  error.tokenCount_ = tokenCount;
  return error;
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(std::string text) {
  StyleTTS2Error error(Kind::phonemizationFailed);
  error.text_ = std::move(text);
  return error;
}

StyleTTS2Error StyleTTS2Error::inferenceFailed(std::string stage, std::string underlying) {
  StyleTTS2Error error(Kind::inferenceFailed);
  error.text_ = std::move(stage);
  error.underlying_ = std::move(underlying);
  return error;
}

StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected,
                                                  std::string got) {
  StyleTTS2Error error(Kind::invalidTensorShape);
  error.text_ = std::move(stage);
  error.expected_ = std::move(expected);
  error.got_ = std::move(got);
  return error;
}

StyleTTS2Error StyleTTS2Error::notInitialized() { return StyleTTS2Error(Kind::notInitialized); }

std::string StyleTTS2Error::description() const {
  switch (kind_) {
    case Kind::modelFileNotFound:
      return "StyleTTS2 model file not found: " + text_;
    case Kind::corruptedModel:
      return "StyleTTS2 model appears corrupted: " + text_ + " (" + underlying_ + ")";
    case Kind::downloadFailed:
      return "StyleTTS2 download failed: " + text_;
    case Kind::unsupportedReferenceAudio:
      return "StyleTTS2 reference audio could not be loaded: " + text_;
    case Kind::textTooLong:
      return "Text produced " + std::to_string(tokenCount_) +
             " tokens; StyleTTS2 max bucket holds " + std::to_string(maxLength_) + ".";
    case Kind::noBucketAvailable: {
      const auto& sizes = StyleTTS2Constants::bucketTokenSizes;
      const int largest = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
      return "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount_) +
             " tokens (max bucket = " + std::to_string(largest) + ").";
    }
    case Kind::phonemizationFailed:
      return "StyleTTS2 phonemization failed: " + text_;
    case Kind::inferenceFailed:
      return "StyleTTS2 " + text_ + " inference failed: " + underlying_;
    case Kind::invalidTensorShape:
      return "StyleTTS2 " + text_ + " tensor shape mismatch: expected " + expected_ + ", got " +
             got_;
    case Kind::notInitialized:
      return "StyleTTS2 manager has not been initialized. Call initialize() first.";
  }
  return text_;
}

}  // namespace aurelo
