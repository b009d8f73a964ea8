#pragma once
// The failures of the resident language-model servers and of their
// Unix-socket HTTP client, with the texts users see.

#include <string>

#include "foundation/error.h"

namespace stenor {

class ResidentCleanupError : public foundation::Error {
 public:
  enum class Case { serverExited, http, loadTimedOut, invalidResponse };

  static ResidentCleanupError serverExited(std::string message) { return {Case::serverExited, std::move(message), 0}; }
  static ResidentCleanupError http(int status, std::string body) { return {Case::http, std::move(body), status}; }
  static ResidentCleanupError loadTimedOut() { return {Case::loadTimedOut, {}, 0}; }
  static ResidentCleanupError invalidResponse() { return {Case::invalidResponse, {}, 0}; }

  Case errorCase() const { return case_; }
  const std::string& message() const { return text_; }  // serverExited's message, http's body
  int status() const { return status_; }

  std::string description() const override;
  std::string domain() const override { return "Stenor.ResidentCleanupError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  ResidentCleanupError(Case c, std::string text, int status) : case_(c), text_(std::move(text)), status_(status) {}
  Case case_;
  std::string text_;
  int status_;
};

// The local runtime did not answer in time; the recording is kept.
class LocalInferenceError : public foundation::Error {
 public:
  enum class Case { timedOut };
  static LocalInferenceError timedOut() { return LocalInferenceError(); }
  Case errorCase() const { return Case::timedOut; }
  std::string description() const override { return "Local model timed out. Your recording was kept."; }
  std::string domain() const override { return "Stenor.LocalInferenceError"; }
  int code() const override { return 0; }
};

}  // namespace stenor
