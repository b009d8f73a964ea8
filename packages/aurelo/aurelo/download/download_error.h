#pragma once
// DownloadError: what every model-hub operation throws, with the texts users
// see. CancellationError: the cancellation of a waiting task. UnderlyingError:
// a platform error that carries the error beneath it, as the platform's
// error objects do.
//
// Immutable values; safe to share.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/cancellation_error.h"
#include "foundation/error.h"

namespace aurelo {

class DownloadError : public foundation::Error {
 public:
  enum class Kind {
    rateLimited,
    downloadFailed,
    modelNotFound,
    htmlErrorResponse,
    invalidArtifact,
    networkDisabled,
    modelMissing,
    invalidResponse,
  };

  static DownloadError rateLimited(int statusCode, std::string message);
  static DownloadError downloadFailed(std::string path,
                                      std::shared_ptr<const foundation::Error> underlying);
  static DownloadError modelNotFound(std::string path);
  static DownloadError htmlErrorResponse(std::string path, std::string snippet);
  static DownloadError invalidArtifact(std::string path, std::string reason);
  static DownloadError networkDisabled(std::string operation);
  static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
  static DownloadError invalidResponse();

  // The underlying error of downloadFailed for an HTTP status: domain "HTTP",
  // the status as code.
  static std::shared_ptr<const foundation::Error> httpStatusError(int status);

  Kind kind() const { return kind_; }
  int statusCode() const { return statusCode_; }
  // path, or message, snippet, reason, operation or repo, by case
  const std::string& path() const { return first_; }
  const std::string& message() const { return second_; }
  const std::string& snippet() const { return second_; }
  const std::string& reason() const { return second_; }
  const std::string& operation() const { return first_; }
  const std::string& repo() const { return first_; }
  const std::vector<std::string>& missing() const { return missing_; }
  const std::shared_ptr<const foundation::Error>& underlying() const { return underlying_; }

  std::string description() const override;
  std::string domain() const override { return "Aurelo.DownloadError"; }
  int code() const override { return static_cast<int>(kind_); }

 private:
  explicit DownloadError(Kind kind) : kind_(kind) {}

  Kind kind_;
  int statusCode_ = 0;
  std::string first_;
  std::string second_;
  std::vector<std::string> missing_;
  std::shared_ptr<const foundation::Error> underlying_;
};

// The engine's cancellation with the hub's own text, so one catch of
// dispatch::CancellationError sees both.
class CancellationError : public dispatch::CancellationError {
 public:
  std::string description() const override;
};

class UnderlyingError : public foundation::PlatformError {
 public:
  UnderlyingError(std::string domain, int code, std::string message,
                  std::shared_ptr<const foundation::Error> underlying = nullptr)
      : PlatformError(std::move(domain), code, std::move(message)),
        underlying_(std::move(underlying)) {}
  const foundation::Error* underlying() const { return underlying_.get(); }
  void setUnderlying(std::shared_ptr<const foundation::Error> underlying) {
    underlying_ = std::move(underlying);
  }

 private:
  std::shared_ptr<const foundation::Error> underlying_;
};

// The user-facing text of any error: description() of ours, what() otherwise.
std::string describe(const std::exception& error);
std::string describe(const std::exception_ptr& error);

}  // namespace aurelo
