/*
 * Builds the error's message by placing the stored text in wording chosen by its kind, one case
 * for each kind.
 */
#include "aurelo/tts/pocket/pocket_tts_error.h"

namespace aurelo {

std::string PocketTTSError::description() const {
  switch (kind_) {
    case Kind::downloadFailed: return "Download failed: " + text_;
    case Kind::corruptedModel: return "Model " + text_ + " is corrupted";
    case Kind::modelNotFound: return "Model " + text_ + " not found";
    case Kind::processingFailed: return "Processing failed: " + text_;
  }
  return text_;
}

}  // namespace aurelo
