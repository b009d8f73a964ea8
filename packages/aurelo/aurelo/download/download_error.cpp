#include "aurelo/download/download_error.h"

namespace aurelo {

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
  DownloadError e(Kind::rateLimited);
  e.statusCode_ = statusCode;
  e.second_ = std::move(message);
  return e;
}

DownloadError DownloadError::downloadFailed(std::string path,
                                            std::shared_ptr<const foundation::Error> underlying) {
  DownloadError e(Kind::downloadFailed);
  e.first_ = std::move(path);
  e.underlying_ = std::move(underlying);
  return e;
}

DownloadError DownloadError::modelNotFound(std::string path) {
  DownloadError e(Kind::modelNotFound);
  e.first_ = std::move(path);
  return e;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
  DownloadError e(Kind::htmlErrorResponse);
  e.first_ = std::move(path);
  e.second_ = std::move(snippet);
  return e;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
  DownloadError e(Kind::invalidArtifact);
  e.first_ = std::move(path);
  e.second_ = std::move(reason);
  return e;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
  DownloadError e(Kind::networkDisabled);
  e.first_ = std::move(operation);
  return e;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
  DownloadError e(Kind::modelMissing);
  e.first_ = std::move(repo);
  e.missing_ = std::move(missing);
  return e;
}

DownloadError DownloadError::invalidResponse() { return DownloadError(Kind::invalidResponse); }

std::shared_ptr<const foundation::Error> DownloadError::httpStatusError(int status) {
  // The platform's text for an error object with no description of its own.
  return std::make_shared<foundation::PlatformError>(
      "HTTP", status,
      "The operation couldn\u2019t be completed. (HTTP error " + std::to_string(status) + ".)");
}

std::string DownloadError::description() const {
  switch (kind_) {
    case Kind::rateLimited:
      return "Hugging Face rate limit encountered: " + second_;
    case Kind::downloadFailed:
      return "Failed to download " + first_ + ": " +
             (underlying_ ? underlying_->description() : "");
    case Kind::modelNotFound:
      return "Model file not found: " + first_;
    case Kind::htmlErrorResponse:
      return "HuggingFace returned HTML instead of JSON for " + first_ +
             " (rate limit or server issue): " + second_;
    case Kind::invalidArtifact:
      return "Downloaded artifact for " + first_ + " is invalid (" + second_ +
             "); refusing to cache it.";
    case Kind::networkDisabled:
      return "Aurelo offline mode: " + first_ + " blocked";
    case Kind::modelMissing: {
      std::string names;
      for (std::size_t i = 0; i < missing_.size(); ++i) names += (i ? ", " : "") + missing_[i];
      return "Aurelo offline mode: required models missing for " + first_ + ": " + names;
    }
    case Kind::invalidResponse:
      return "Received an invalid response from Hugging Face.";
  }
  return "";
}

std::string CancellationError::description() const {
  return "The operation couldn\u2019t be completed. (Swift.CancellationError error 1.)";
}

std::string describe(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const foundation::Error*>(&error)) return ours->description();
  return error.what();
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace aurelo
