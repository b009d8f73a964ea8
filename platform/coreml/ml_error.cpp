/*
 * Pairs an error code with its message, moving the string in.
 */
#include "coreml/ml_error.h"

#include <utility>

namespace coreml {

MLModelError::MLModelError(MLModelErrorCode code, std::string message)
    : code_(code), message_(std::move(message)) {}

}  // namespace coreml
