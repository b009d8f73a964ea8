/*
 * Gives an error its text: the stored message, or a generic sentence holding the code.
 */
#include "aurelo/diarizer/lseend/lseend_error.h"

namespace aurelo {

std::string LSEENDError::description() const {
  if (case_ == Case::notInitialized) {
    return "The operation couldn’t be completed. (Aurelo.LSEENDError error " + std::to_string(code()) + ".)";
  }
  return message_;
}

}  // namespace aurelo
