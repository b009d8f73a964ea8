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
#include <string_view>
#include <vector>

#include "aurelo/shared/case_error.h"
#include "dispatch/cancellation_error.h"
#include "foundation/error.h"

namespace aurelo {

class DownloadError : public CaseError<DownloadError> {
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

  // Payload: {0} the path, operation or repo; {1} the message, snippet or
  // reason; {2} the underlying error's description or the missing names.
  static constexpr std::string_view kDomain = "Aurelo.DownloadError";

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

  Kind kind() const { return Kind(code()); }
  int statusCode() const { return statusCode_; }
  // path, or message, snippet, reason, operation or repo, by case
  const std::string& path() const { return payload(0); }
  const std::string& message() const { return payload(1); }
  const std::string& snippet() const { return payload(1); }
  const std::string& reason() const { return payload(1); }
  const std::string& operation() const { return payload(0); }
  const std::string& repo() const { return payload(0); }
  const std::vector<std::string>& missing() const { return missing_; }
  const std::shared_ptr<const foundation::Error>& underlying() const { return underlying_; }

 private:
  using CaseError::CaseError;

  int statusCode_ = 0;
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
