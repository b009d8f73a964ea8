/*
 * Builds each StyleTTS2 error from a kind, a message template and the strings that fill {0}, {1}
 * and {2}. The order of those strings matters twice, since the header's accessors also read them
 * by position. The two count cases additionally keep integers, set after construction.
 */
#include "aurelo/tts/styletts2/style_tts2_error.h"

#include <algorithm>

#include "aurelo/tts/styletts2/style_tts2_constants.h"

namespace aurelo {

StyleTTS2Error StyleTTS2Error::modelFileNotFound(std::string name) {
  return StyleTTS2Error(Kind::modelFileNotFound, "StyleTTS2 model file not found: {0}", {std::move(name)});
}

StyleTTS2Error StyleTTS2Error::corruptedModel(std::string name, std::string underlying) {
  return StyleTTS2Error(Kind::corruptedModel, "StyleTTS2 model appears corrupted: {0} ({1})",
                        {std::move(name), std::move(underlying)});
}

StyleTTS2Error StyleTTS2Error::downloadFailed(std::string text) {
  return StyleTTS2Error(Kind::downloadFailed, "StyleTTS2 download failed: {0}", {std::move(text)});
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(std::string text) {
  return StyleTTS2Error(Kind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: {0}",
                        {std::move(text)});
}

StyleTTS2Error StyleTTS2Error::textTooLong(int tokenCount, int maxLength) {
  StyleTTS2Error error(Kind::textTooLong, "Text produced {0} tokens; StyleTTS2 max bucket holds {1}.",
                       {std::to_string(tokenCount), std::to_string(maxLength)});
  // The counts are kept as numbers beside their text form, so callers of tokenCount() and
  // maxLength() need not parse the message. Other kinds leave these at 0.
  error.tokenCount_ = tokenCount;
  error.maxLength_ = maxLength;
  return error;
}

StyleTTS2Error StyleTTS2Error::noBucketAvailable(int tokenCount) {
  const auto& sizes = StyleTTS2Constants::bucketTokenSizes;
  // Taking the largest size from the bucket table keeps the message in step with it. The empty
  // case is handled first because max_element would then return end(), which must not be
  // dereferenced.
  const int largest = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
  StyleTTS2Error error(Kind::noBucketAvailable, "No StyleTTS2 token-axis bucket fits {0} tokens (max bucket = {1}).",
                       {std::to_string(tokenCount), std::to_string(largest)});
  // maxLength() stays 0 for this kind; the bucket size is carried as payload 1.
  error.tokenCount_ = tokenCount;
  return error;
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(std::string text) {
  return StyleTTS2Error(Kind::phonemizationFailed, "StyleTTS2 phonemization failed: {0}", {std::move(text)});
}

StyleTTS2Error StyleTTS2Error::inferenceFailed(std::string stage, std::string underlying) {
  return StyleTTS2Error(Kind::inferenceFailed, "StyleTTS2 {0} inference failed: {1}",
                        {std::move(stage), std::move(underlying)});
}

// Both shapes are free text, so a count works as well as a shape: "256 values" against "255".
StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
  return StyleTTS2Error(Kind::invalidTensorShape, "StyleTTS2 {0} tensor shape mismatch: expected {1}, got {2}",
                        {std::move(stage), std::move(expected), std::move(got)});
}

StyleTTS2Error StyleTTS2Error::notInitialized() {
  return StyleTTS2Error(Kind::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first.");
}

}  // namespace aurelo
