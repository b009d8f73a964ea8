/*
 * Runs a GET as a chain of single-hop curl transfers, following redirects here rather than in
 * libcurl. Session::stream builds a fresh Transfer for each hop, and libcurl calls back into that
 * object with header lines, body chunks and progress ticks. At the blank line that ends a head,
 * the header callback decides whether it is a redirect or the response to deliver, and the body
 * callback acts on that decision. Refusals travel through cancelled_, which perform() reads before
 * it looks at the curl code. Session::data sits on stream and gathers the chunks into a string.
 */
#include "net/session.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>

#include "foundation/error.h"

namespace net {
namespace {

// The loop in stream counts hops 0 to 20, so up to 21 requests go out: the first one and 20
// redirects.
constexpr int kMaxRedirects = 20;

void initialiseCurlOnce() {
  // A function-local static is initialised once even when several threads construct sessions
  // together.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

int urlCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return url_codes::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return url_codes::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return url_codes::kCannotConnectToHost;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return url_codes::kNetworkConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS:
      return url_codes::kHTTPTooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return url_codes::kUnsupportedURL;
    case CURLE_URL_MALFORMAT:
      return url_codes::kBadURL;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return url_codes::kSecureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK:
      return url_codes::kCancelled;
    // A refused chunk or head ends as a curl write error, which has no case above; perform() has
    // already thrown for it because cancelled_ is set.
    default:
      return url_codes::kUnknown;
  }
}

foundation::PlatformError urlError(int code, const std::string& words, const URL& url) {
  return foundation::PlatformError(foundation::domains::kURL, code,
                                   words + " (" + url.absoluteString() + ")");
}

// For " 5\r\n" both first and last are 1, which gives "5". Text of blanks alone gives an empty
// string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// One hop: a single curl transfer, without following redirects.
class Transfer {
 public:
  // libcurl is given raw pointers to this object and its buffers, so a Transfer must stay at one
  // address until its hop is over.
  Transfer(const SessionConfiguration& configuration, const URL& url, const Headers& headers,
           std::chrono::seconds timeout, const StreamHandlers& handlers, std::stop_token stop)
      : url_(url), handlers_(handlers), stop_(std::move(stop)) {
    curl_.reset(curl_easy_init());
    if (!curl_) throw urlError(url_codes::kUnknown, "could not create a transfer", url);
    // Appending returns the head of the list, so ownership is released for the call and taken back
    // from its result.
    for (const auto& [name, value] : headers.fields())
      headerList_.reset(curl_slist_append(headerList_.release(), (name + ": " + value).c_str()));
    // Comes last because CURLOPT_HTTPHEADER stores the list pointer as it is at that moment.
    configure(configuration, timeout);
  }

  // Performs the hop. Returns the redirect target when the answer was one.
  std::optional<URL> perform() {
    const CURLcode code = curl_easy_perform(curl_.get());
    // Checked before the curl code, since a handler's refusal would otherwise look like a write
    // error. A stop requested just as the transfer succeeds also counts as cancelled.
    if (cancelled_ || stop_.stop_requested())
      throw urlError(url_codes::kCancelled, "cancelled", url_);
    if (code != CURLE_OK) {
      std::string words = curl_easy_strerror(code);
      if (errorBuffer_[0]) words += ": " + std::string(errorBuffer_);
      throw urlError(urlCode(code), words, url_);
    }
    if (!redirect_) return std::nullopt;
    // The scheme is not judged here: an ftp target parses, and the next hop then fails on the
    // protocol list set in configure().
    auto target = URL::parse(*redirect_);
    if (!target)
      throw urlError(url_codes::kBadURL, "redirect to an invalid address " + *redirect_, url_);
    return target;
  }

  // Filled in by headComplete() for a head that is not a followed redirect, so read it once
  // perform() has returned nullopt.
  const Response& response() const { return response_; }

 private:
  void configure(const SessionConfiguration& configuration, std::chrono::seconds timeout) {
    CURL* c = curl_.get();
    // libcurl copies string options, so this temporary may go at once; the error buffer and header
    // list are kept as pointers.
    curl_easy_setopt(c, CURLOPT_URL, url_.absoluteString().c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Off so that stream() sees each hop and can drop the credential before the next request.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList_.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
    // These two abort a transfer that stays below 1 byte per second for the whole timeout; a slow
    // but steady download has no total limit. With a timeout of 0, curl uses its default connect
    // timeout and turns the speed check off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
    // An explicit proxy (or none) and an empty exclusion list, so that the
    // proxy variables libcurl would read itself have no say.
    const auto& proxy =
        url_.scheme() == "https" ? configuration.httpsProxy : configuration.httpProxy;
    proxyText_ = proxy ? "http://" + proxy->host + ":" + std::to_string(proxy->port) : "";
    curl_easy_setopt(c, CURLOPT_PROXY, proxyText_.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    // The proxy's answer to the tunnel request is not the server's response:
    // without this its head would reach onResponse (with no status) first.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The address still supplies the Host field and the path; only the connection goes elsewhere.
    if (configuration.unixSocket)
      curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, configuration.unixSocket->c_str());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Transfer::openSocket);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    // Progress calls are off by default, and without them a stop request would go unnoticed while
    // no data arrives.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  }

  // libcurl leaves its sockets inheritable; a child started while a transfer
  // runs would keep the connection open.
  static curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    // Setting the flag in the socket call itself leaves no gap in which another thread could start
    // a child.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    // Returning anything but the full length makes libcurl abort the transfer.
    return t->header(std::string_view(data, length)) ? length : 0;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    return t->body(std::string_view(data, length)) ? length : 0;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (t->stop_.stop_requested()) t->cancelled_ = true;
    return t->cancelled_ ? 1 : 0;
  }

  bool header(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {  // a new response head (after 1xx or a proxy's)
      headers_ = Headers();
      return true;
    }
    if (line != "\r\n" && line != "\n") {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos)
        headers_.add(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
      return true;
    }
    return headComplete();
  }

  bool headComplete() {
    long status = 0;
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status);
    // An interim head: the final one follows with its own status line, which clears the fields
    // gathered so far.
    if (status >= 100 && status < 200) return true;
    const bool redirects =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirects) {
      // A redirect status without Location falls through and is delivered as the response, as are
      // 300 and 304.
      if (auto location = headers_.value("Location")) {
        redirect_ = resolve(*location);
        return true;
      }
    }
    response_.url = url_;
    response_.statusCode = static_cast<int>(status);
    response_.headers = headers_;
    curl_off_t length = -1;
    curl_easy_getinfo(curl_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // curl reports -1 for an unknown length, which leaves the field absent.
    if (length >= 0) response_.expectedContentLength = length;
    headDelivered_ = true;
    if (stop_.stop_requested() || (handlers_.onResponse && !handlers_.onResponse(response_)))
      cancelled_ = true;
    return !cancelled_;
  }

  // The absolute form of a Location value, relative ones taken against this hop.
  std::string resolve(const std::string& location) const {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    char* text = nullptr;
    if (!handle ||
        curl_url_set(handle.get(), CURLUPART_URL, url_.absoluteString().c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK ||
        curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
      return location;
    std::string resolved(text);
    curl_free(text);
    return resolved;
  }

  bool body(std::string_view chunk) {
    if (stop_.stop_requested()) cancelled_ = true;
    if (cancelled_) return false;
    if (redirect_ || !headDelivered_) return true;  // a redirect's body is dropped
    if (handlers_.onData && !handlers_.onData(chunk)) cancelled_ = true;
    return !cancelled_;
  }

  URL url_;
  // Held by reference, so the caller's handlers must outlive the transfer.
  const StreamHandlers& handlers_;
  std::stop_token stop_;
  CurlHandle curl_;
  HeaderList headerList_;
  std::string proxyText_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  Headers headers_;
  Response response_;
  std::optional<std::string> redirect_;
  bool headDelivered_ = false;
  // Not reset once set, so later body and progress callbacks refuse as well.
  bool cancelled_ = false;
};

}  // namespace

Session::Session(SessionConfiguration configuration) : configuration_(std::move(configuration)) {
  initialiseCurlOnce();
}

Response Session::stream(const Request& request, const StreamHandlers& handlers,
                         std::stop_token stop) const {
  URL current = request.url;
  Headers headers = request.headers;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    Transfer transfer(configuration_, current, headers, request.timeout, handlers, stop);
    const std::optional<URL> next = transfer.perform();
    if (!next) return transfer.response();
    // The comparison is with the first address, and the field is removed from the copy used for
    // later hops. A chain that leaves the origin and comes back therefore continues without it.
    if (!sameOrigin(request.url, *next)) headers.remove("Authorization");
    current = *next;
  }
  throw urlError(url_codes::kHTTPTooManyRedirects, "too many HTTP redirects", request.url);
}

std::pair<std::string, Response> Session::data(const Request& request, std::stop_token stop,
                                               std::optional<std::size_t> maxBodyBytes) const {
  std::string body;
  bool overLimit = false;
  StreamHandlers handlers{.onResponse = nullptr, .onData = [&](std::string_view chunk) {
                            // Only chunks that fit are appended, so body.size() stays within the
                            // limit and the subtraction cannot wrap. With a limit of 10 and 8
                            // bytes held, a chunk of 3 exceeds the remaining 2.
                            overLimit = maxBodyBytes && chunk.size() > *maxBodyBytes - body.size();
                            if (!overLimit) body.append(chunk);
                            return !overLimit;
                          }};
  try {
    Response response = stream(request, handlers, std::move(stop));
    return {std::move(body), std::move(response)};
  } catch (const foundation::PlatformError&) {
    // The refused chunk comes back from stream as a cancellation; overLimit tells it apart from a
    // real failure, which is passed on.
    if (!overLimit) throw;
  }
  throw urlError(url_codes::kDataLengthExceedsMaximum,
                 "the response body is larger than the " + std::to_string(*maxBodyBytes) + " bytes allowed",
                 request.url);
}

}  // namespace net
