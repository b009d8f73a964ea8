/*
 * Prepares requests to the model hub and reads what an answer tells before its JSON is parsed: the
 * paging link, the waiting time and signs of markup. Nothing here sends a request: a caller takes
 * one from makeRequest, runs it through a session and hands the response to the readers. The
 * header readers answer nullopt for a missing or unreadable value, while validateJSONResponse
 * throws and so belongs before the JSON parser. makeRequest does not look at the offline flag, so
 * the sending code has to.
 */
#include "aurelo/download/hf_client.h"

#include <locale.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/ustring.h>

#include <memory>

#include "aurelo/download/download_error.h"
#include "aurelo/download/model_registry.h"
#include "aurelo/shared/string_utils.h"

namespace aurelo {
namespace {

std::atomic<bool>& offlineFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

constexpr std::string_view kWhitespace = " \t\n\r\v\f";

// Header values are read in the C locale: a toolkit's setlocale must not
// turn the "." of "2.5" or the English day and month names into something
// else. Made once, never freed.
locale_t cLocale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

bool isValidUTF8(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // With no target buffer ICU only measures. Well-formed text that is not empty then ends in the
  // overflow status, and empty text in the not-terminated warning, so both count as valid; a
  // malformed sequence gives another error.
  u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
         U_SUCCESS(status);
}

// The first 512 bytes, invalid sequences replaced (the replacement is not
// ASCII, so it never forms a markup prefix).
std::string_view head(std::string_view bytes) { return bytes.substr(0, 512); }

// The first `count` user-perceived characters of well-formed UTF-8 `text`:
// "\r\n", and a letter with its combining marks, count once each.
std::string_view leadingCharacters(std::string_view text, int count) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> unicode(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
  // The root locale keeps the boundaries independent of the user's language. ICU calls do nothing
  // once status holds a failure, so one check after both calls is enough.
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return text.substr(0, static_cast<std::size_t>(count));  // never expected
  breaks->setText(unicode.get(), status);
  // Starts at offset 0, so an empty text or a count of 0 gives an empty view; a text shorter than
  // count comes back whole.
  int32_t end = breaks->first();
  for (int i = 0; i < count; ++i) {
    const int32_t next = breaks->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;  // a byte offset: the text is read through UTF-8 directly
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

// A proxy needs both a host string and an integer port. If either is missing or has another type
// the result is nullopt, the same as no proxy.
std::optional<net::ProxyEndpoint> endpoint(const ProxyDictionary& proxies, const char* hostKey,
                                           const char* portKey) {
  auto host = proxies.find(hostKey);
  auto port = proxies.find(portKey);
  if (host == proxies.end() || port == proxies.end()) return std::nullopt;
  if (!host->second.asString() || !port->second.asInt()) return std::nullopt;
  return net::ProxyEndpoint{*host->second.asString(), static_cast<int>(*port->second.asInt())};
}

// Expects parameters already in lower case, as nextPageURL passes them. For ' rel="prev next";
// title=x' the value is cut at the semicolon, loses its blanks and then its quotes, and "prev" and
// "next" are compared as whole words, so "nextpage" does not match.
bool relationIsNext(std::string parameters) {
  const auto rel = parameters.find("rel=");
  if (rel == std::string::npos) return false;
  std::string_view value(parameters);
  value = value.substr(rel + 4);
  value = value.substr(0, value.find(';'));
  value = StringUtils::trimmed(value, " \t");
  value = StringUtils::trimmed(value, "\"");
  while (!value.empty()) {
    const auto space = value.find(' ');
    if (value.substr(0, space) == "next") return true;
    if (space == std::string_view::npos) break;
    value = value.substr(space + 1);
  }
  return false;
}

}  // namespace

net::SessionConfiguration HFClient::sessionConfiguration() {
  net::SessionConfiguration configuration;
  if (auto proxies = ModelRegistry::configureProxySettings()) {
    configuration.httpsProxy = endpoint(*proxies, proxy_keys::kHTTPSProxy, proxy_keys::kHTTPSPort);
    configuration.httpProxy = endpoint(*proxies, proxy_keys::kHTTPProxy, proxy_keys::kHTTPPort);
  }
  return configuration;
}

const net::Session& HFClient::session() {
  // Built by the first call only; proxy settings changed after that do not reach this session.
  static const net::Session shared(sessionConfiguration());
  return shared;
}

bool HFClient::offlineMode() { return offlineFlag().load(std::memory_order_relaxed); }

void HFClient::setOfflineMode(bool offline) {
  offlineFlag().store(offline, std::memory_order_relaxed);
}

std::optional<std::string> HFClient::huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    if (const char* value = std::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

// The address is its own origin, so the token is never held back here.
net::Request HFClient::makeRequest(const net::URL& url) { return makeRequest(url, url); }

net::Request HFClient::makeRequest(const net::URL& url, const net::URL& origin) {
  net::Request request{.url = url, .headers = {}, .timeout = kRequestTimeout};
  // A foreign address still gets a usable request, only without the token.
  if (!net::sameOrigin(url, origin)) return request;
  if (auto token = huggingFaceToken()) request.headers.add("Authorization", "Bearer " + *token);
  return request;
}

std::optional<net::URL> HFClient::nextPageURL(const net::Response& response) {
  const std::optional<std::string> header = response.headers.value("Link");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  for (;;) {
    const auto open = rest.find('<');
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = rest.find('>', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view target = rest.substr(open + 1, close - open - 1);
    const std::string_view afterTarget = rest.substr(close + 1);
    // Looked for only after the closing '>', so a comma inside the address does not split the
    // entry.
    const auto comma = afterTarget.find(',');
    // The first entry marked next decides. If its address does not parse the answer is nullopt,
    // and later entries are not tried.
    if (relationIsNext(StringUtils::asciiLowercased(afterTarget.substr(0, comma)))) return net::URL::parse(target);
    if (comma == std::string_view::npos) return std::nullopt;
    rest = afterTarget.substr(comma + 1);
  }
}

bool HFClient::looksLikeHTML(std::string_view bytes) {
  const std::string text = StringUtils::asciiLowercased(StringUtils::trimmed(head(bytes), kWhitespace));
  for (std::string_view prefix : {"<!doctype html", "<html", "<?xml"}) {
    if (std::string_view(text).substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

void HFClient::validateJSONResponse(std::string_view bytes, const std::string& path) {
  const std::string_view first = head(bytes);
  // Well-formed text may be refused on any leading '<', since no JSON value starts with one. The
  // cut at 512 bytes can split a character: "<error>" and 504 spaces fill 511 bytes, so a
  // following two-byte letter loses its second byte. Such a body goes to the prefix check below,
  // as malformed ones do.
  if (isValidUTF8(first)) {
    const std::string_view text = StringUtils::trimmed(first, kWhitespace);
    if (!text.empty() && text.front() == '<') {
      throw DownloadError::htmlErrorResponse(path, std::string(leadingCharacters(text, 100)));
    }
    return;
  }
  if (looksLikeHTML(bytes)) throw DownloadError::htmlErrorResponse(path, "");
}

std::optional<double> HFClient::retryAfter(const net::Response& response,
                                           std::chrono::system_clock::time_point now) {
  const std::optional<std::string> value = response.headers.value("Retry-After");
  if (!value) return std::nullopt;
  // strtod skips leading blanks and would accept " 120", so those are kept from it. An empty value
  // is kept out too: its start is also its end, and it would read as 0 seconds.
  if (!value->empty() && !std::isspace(static_cast<unsigned char>(value->front()))) {
    char* end = nullptr;
    const double seconds = ::strtod_l(value->c_str(), &end, cLocale());
    // The number must use up the whole value; otherwise it is tried as a date. "-3" gives 0.
    if (end == value->c_str() + value->size()) return seconds > 0 ? seconds : 0.0;
  }
  std::tm tm{};
  const char* end = ::strptime_l(value->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm, cLocale());
  if (!end || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC, where mktime would shift them by the machine's time zone.
  const auto moment = std::chrono::system_clock::from_time_t(::timegm(&tm));
  const double seconds = std::chrono::duration<double>(moment - now).count();
  return seconds > 0 ? seconds : 0.0;
}

}  // namespace aurelo
