#pragma once
// SpeakerDecodingError: a serialized speaker record that cannot be read back,
// naming the key at fault.

#include <string>

#include "foundation/error.h"

namespace aurelo {

class SpeakerDecodingError : public foundation::Error {
 public:
  enum class Case { keyNotFound, typeMismatch };

  SpeakerDecodingError(Case c, std::string key) : case_(c), key_(std::move(key)) {}

  Case errorCase() const noexcept { return case_; }
  const std::string& key() const noexcept { return key_; }

  std::string description() const override {
    return case_ == Case::keyNotFound ? "No value associated with key \"" + key_ + "\"."
                                      : "The data couldn't be read because \"" + key_ + "\" has the wrong type.";
  }
  std::string domain() const override { return foundation::domains::kSystem; }
  // The platform's "value not found" and "data corrupted" coder codes.
  int code() const override { return case_ == Case::keyNotFound ? 4865 : 4864; }

 private:
  Case case_;
  std::string key_;
};

}  // namespace aurelo
