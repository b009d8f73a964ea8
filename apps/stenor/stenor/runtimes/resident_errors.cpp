/*
 * Builds the user-facing text for each cleanup failure, adding the stored message or the HTTP
 * status with at most 300 graphemes of the reply body.
 */
#include "stenor/runtimes/resident_errors.h"

#include "foundation/text_units.h"

namespace stenor {

std::string ResidentCleanupError::description() const {
  switch (case_) {
    case Case::serverExited: return "Cleanup runtime stopped: " + text_;
    case Case::http:
      return "Cleanup runtime returned HTTP " + std::to_string(status_) + ": " + foundation::graphemePrefix(text_, 300);
    case Case::loadTimedOut: return "Cleanup model took too long to load.";
    case Case::invalidResponse: return "Cleanup runtime returned an invalid response.";
  }
  return "";
}

}  // namespace stenor
