/*
 * Builds the hub's errors and turns any caught exception into text. Each DownloadError factory
 * pairs a kind with a message template and a list of texts whose positions match the numbers in
 * braces. The accessors read the same positions, so template, list and accessor must change
 * together. Values that are not plain texts, such as the status or the underlying error, are set
 * on the object afterwards.
 */
#include "aurelo/download/download_error.h"

namespace aurelo {

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
  // The empty first text keeps the message in slot 1, where message() looks for it.
  DownloadError e(Kind::rateLimited, "Hugging Face rate limit encountered: {1}", {"", std::move(message)});
  e.statusCode_ = statusCode;
  return e;
}

DownloadError DownloadError::downloadFailed(std::string path,
                                            std::shared_ptr<const foundation::Error> underlying) {
  // Taken before the pointer is moved into the error below; a null pointer gives an empty text.
  std::string underlyingText = underlying ? underlying->description() : "";
  DownloadError e(Kind::downloadFailed, "Failed to download {0}: {2}",
                  {std::move(path), "", std::move(underlyingText)});
  e.underlying_ = std::move(underlying);
  return e;
}

DownloadError DownloadError::modelNotFound(std::string path) {
  return DownloadError(Kind::modelNotFound, "Model file not found: {0}", {std::move(path)});
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
  return DownloadError(Kind::htmlErrorResponse,
                       "HuggingFace returned HTML instead of JSON for {0} (rate limit or server issue): {1}",
                       {std::move(path), std::move(snippet)});
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
  return DownloadError(Kind::invalidArtifact, "Downloaded artifact for {0} is invalid ({1}); refusing to cache it.",
                       {std::move(path), std::move(reason)});
}

DownloadError DownloadError::networkDisabled(std::string operation) {
  return DownloadError(Kind::networkDisabled, "Aurelo offline mode: {0} blocked", {std::move(operation)});
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
  std::string names;
  // The separator goes before every name but the first, so two names give "a, b" and an empty list
  // gives an empty text. The list itself is moved into the error only after this.
  for (std::size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
  DownloadError e(Kind::modelMissing, "Aurelo offline mode: required models missing for {0}: {2}",
                  {std::move(repo), "", std::move(names)});
  e.missing_ = std::move(missing);
  return e;
}

DownloadError DownloadError::invalidResponse() {
  return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

std::shared_ptr<const foundation::Error> DownloadError::httpStatusError(int status) {
  // The platform's text for an error object with no description of its own.
  return std::make_shared<foundation::PlatformError>(
      "HTTP", status,
      "The operation couldn\u2019t be completed. (HTTP error " + std::to_string(status) + ".)");
}

std::string CancellationError::description() const {
  return "The operation couldn\u2019t be completed. (Swift.CancellationError error 1.)";
}

std::string describe(const std::exception& error) {
  // The cast looks at the object's actual type, so one of our errors caught as a plain
  // std::exception still gives its own description.
  if (const auto* ours = dynamic_cast<const foundation::Error*>(&error)) return ours->description();
  return error.what();
}

std::string describe(const std::exception_ptr& error) {
  try {
    // An exception_ptr can be examined only by throwing it again. It must not be null, for which
    // rethrowing is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    // Reached by thrown values that do not derive from std::exception, such as an int.
    return "unknown error";
  }
}

}  // namespace aurelo
