#pragma once
// HFClient: what every request to the model hub shares: the one session
// (with the proxies of ModelRegistry::configureProxySettings, read when it is
// first used), the offline switch, the bearer token from the environment,
// the paging link, the markup detector and the Retry-After reader.
//
// Everything is callable from any thread. The offline flag is atomic with
// relaxed order: it guards nothing else, and an operation sees the value
// current when it starts.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_types.h"
#include "net/session.h"

namespace aurelo {

class HFClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{1800};

  static const net::Session& session();
  static bool offlineMode();
  static void setOfflineMode(bool offline);

  // $HF_TOKEN, else $HUGGING_FACE_HUB_TOKEN, else $HUGGINGFACEHUB_API_TOKEN:
  // the first present, unchanged (even empty). Never logged.
  static std::optional<std::string> huggingFaceToken();

  // A GET of `url` with the hub's time-out and, when there is a token, the
  // "Authorization: Bearer <token>" field.
  static net::Request makeRequest(const net::URL& url);
  // The same for a request that follows from an earlier one (the next page
  // of a listing): the token goes only when `url` keeps the scheme, host and
  // port of `origin`, the address the first request went to, so an address a
  // server hands back can never collect it.
  static net::Request makeRequest(const net::URL& url, const net::URL& origin);

  static std::optional<net::URL> nextPageURL(const net::Response& response);
  static bool looksLikeHTML(std::string_view bytes);
  // Throws DownloadError::htmlErrorResponse when the body is markup.
  static void validateJSONResponse(std::string_view bytes, const std::string& path);
  static std::optional<double> retryAfter(
      const net::Response& response,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // The session configuration that a proxy dictionary describes.
  static net::SessionConfiguration sessionConfiguration();
};

}  // namespace aurelo
