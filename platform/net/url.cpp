/*
 * Splits an address by cutting pieces off a view of the text, after one pass has checked its
 * characters. parse() takes off the fragment, the query, the scheme and the authority in that
 * order, and what remains is the path. The order matters because each cut removes characters that
 * a later search could mistake for its own delimiter. sameOrigin compares the resulting parts, and
 * percentEncodePath uses the same character classes to write path text that the check accepts.
 */
#include "net/url.h"

#include <cctype>
#include <charconv>

namespace net {
namespace {

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// may hold.
bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

bool isUriCharacter(unsigned char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '/' || c == '?' || c == '#' ||
         c == '[' || c == ']' || c == '@' || c == '%';
}

bool hasValidCharacters(std::string_view text) {
  bool sawFragment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isUriCharacter(c)) return false;
    if (c == '%') {
      // In "a%4" the sign is at 1 and the size is 3, so 1 + 2 >= 3 refuses it before text[i + 2]
      // is read.
      if (i + 2 >= text.size()) return false;
      if (!std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        return false;
    }
    if (c == '#') {
      if (sawFragment) return false;
      sawFragment = true;
    }
  }
  return true;
}

// The scheme, when the text starts with one ("x:" where x is ALPHA *( ALPHA / DIGIT / "+-." )).
std::optional<std::string> leadingScheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A character such as "/" before the colon means there is no scheme: "a/b:c" is a relative
    // path.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  if (text.empty() || !hasValidCharacters(text)) return std::nullopt;
  URL url;
  url.text_ = std::string(text);
  std::string_view rest = text;
  // Cut first, so that the "?" in "a#b?c" is not taken for a query. The fragment remains only in
  // text_.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    // A trailing "?" gives an empty query, which differs from an absent one.
    url.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (auto scheme = leadingScheme(rest)) {
    url.scheme_ = *scheme;
    rest = rest.substr(scheme->size() + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Removed before the port is looked for, or the colon in "user:pw@h" would be read as the
    // start of a port.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);  // user and password are not used
    std::string_view hostPart = authority;
    std::string_view portPart;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // The brackets stay part of the host: "[::1]:80" gives host "[::1]" and port 80.
      hostPart = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        hasPort = true;
        portPart = after.substr(1);
      }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      hostPart = authority.substr(0, colon);
      portPart = authority.substr(colon + 1);
      hasPort = true;
    }
    if (hostPart.find_first_of("[]") != std::string_view::npos && hostPart.front() != '[')
      return std::nullopt;
    if (hasPort && !portPart.empty()) {
      int port = 0;
      const auto [end, ec] =
          std::from_chars(portPart.data(), portPart.data() + portPart.size(), port);
      // from_chars stops at the first non-digit, so the end check is what refuses "80x"; a number
      // too large for int sets ec.
      if (ec != std::errc() || end != portPart.data() + portPart.size() || port < 0 || port > 65535)
        return std::nullopt;
      url.port_ = port;
    }
    if (!hostPart.empty()) url.host_ = std::string(hostPart);
  }
  if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  url.path_ = std::string(rest);
  return url;
}

bool sameOrigin(const URL& a, const URL& b) {
  auto port = [](const URL& u) { return u.port().value_or(u.scheme() == "https" ? 443 : 80); };
  return a.scheme() == b.scheme() && a.host() == b.host() && port(a) == port(b);
}

std::string percentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is not in this set, so text that is already encoded gets encoded again: "%20" becomes
    // "%2520".
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace net
