#pragma once
// The failures of the input layer: the X display cannot be reached, or a
// request to it failed. Carries Xlib's or the system's words.

#include <string>

#include "foundation/error.h"

namespace input {

class InputError : public foundation::Error {
 public:
  explicit InputError(std::string message) : message_(std::move(message)) {}
  std::string description() const override { return message_; }
  std::string domain() const override { return "VantleInput"; }
  int code() const override { return 1; }

 private:
  std::string message_;
};

}  // namespace input
