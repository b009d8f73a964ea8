#pragma once
// CancellationError: thrown by an operation that ended because its stop
// token was requested, so callers can tell a cancellation from a failure.

#include "foundation/error.h"

namespace dispatch {

class CancellationError : public foundation::Error {
 public:
  std::string description() const override { return "The operation was cancelled."; }
  std::string domain() const override { return "Swift.CancellationError"; }
  int code() const override { return 1; }
};

}  // namespace dispatch
