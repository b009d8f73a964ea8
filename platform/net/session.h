#pragma once
// Session: HTTP GET requests over libcurl, in place of the platform's URL
// session.
//
// - Only http and https are spoken, on every hop.
// - Proxies are exactly those of the configuration; libcurl's own proxy
//   environment variables (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY) are
//   overridden, so they never change where a request goes.
// - Redirects (301, 302, 303, 307, 308) are followed, at most 20; the
//   Authorization field is dropped as soon as a hop leaves the origin
//   (scheme, host and port) of the request, so a token never reaches
//   another host. The response handed back is that of the last hop.
// - The response head is given to onResponse before any body byte; returning
//   false cancels. Body bytes stream to onData as they arrive; returning
//   false cancels.
// - A stop request cancels at the next callback of the transfer.
//
// Failures throw foundation::PlatformError in the URL domain with the codes
// callers test: -999 cancelled, -1001 timed out, -1003 cannot find host,
// -1004 cannot connect, -1005 connection lost (also a body cut short),
// -1007 too many redirects, -1002 unsupported URL, -1103 body over the
// caller's limit, -1200 secure connection failed, -1 otherwise; the message keeps libcurl's words and the address.
//
// Immutable after construction; any number of threads may use one session
// at once (each request has its own curl handle).

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_types.h"

namespace net {

struct ProxyEndpoint {
  std::string host;
  int port = 0;
};

struct SessionConfiguration {
  std::optional<ProxyEndpoint> httpProxy{};   // for http:// addresses
  std::optional<ProxyEndpoint> httpsProxy{};  // for https:// addresses
  // Connect here instead of to the address's host (a server on a Unix socket).
  std::optional<std::filesystem::path> unixSocket{};
};

struct StreamHandlers {
  std::function<bool(const Response&)> onResponse{};  // absent: continue
  std::function<bool(std::string_view)> onData{};     // absent: body dropped
};

class Session {
 public:
  explicit Session(SessionConfiguration configuration = {});

  const SessionConfiguration& configuration() const { return configuration_; }

  // Sends a GET and streams the answer; returns the response head once the
  // whole body was received.
  Response stream(const Request& request, const StreamHandlers& handlers,
                  std::stop_token stop = {}) const;

  // Sends a GET and returns the whole body with the response. A body longer
  // than `maxBodyBytes` is not read on: the transfer ends with
  // kDataLengthExceedsMaximum.
  std::pair<std::string, Response> data(const Request& request, std::stop_token stop = {},
                                        std::optional<std::size_t> maxBodyBytes = std::nullopt) const;

 private:
  SessionConfiguration configuration_;
};

// The URL-domain codes this layer throws.
namespace url_codes {
inline constexpr int kUnknown = -1;
inline constexpr int kCancelled = -999;
inline constexpr int kBadURL = -1000;
inline constexpr int kTimedOut = -1001;
inline constexpr int kUnsupportedURL = -1002;
inline constexpr int kCannotFindHost = -1003;
inline constexpr int kCannotConnectToHost = -1004;
inline constexpr int kNetworkConnectionLost = -1005;
inline constexpr int kHTTPTooManyRedirects = -1007;
inline constexpr int kDataLengthExceedsMaximum = -1103;
inline constexpr int kSecureConnectionFailed = -1200;
}  // namespace url_codes

}  // namespace net
