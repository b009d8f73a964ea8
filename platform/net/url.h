#pragma once
// URL: an address checked against the generic URI syntax and split into its
// parts. The text is kept exactly as given (nothing is encoded, trimmed or
// normalised); parse() refuses text that is not a URI reference: empty text,
// blanks, control or non-ASCII bytes, characters no URI may hold, a "%" not
// followed by two hex digits, a second "#", or a port that is not a number.
// Relative references (no scheme) are accepted, as the platform's parser does.
//
// Immutable value; safe to share.

#include <optional>
#include <string>
#include <string_view>

namespace net {

class URL {
 public:
  static std::optional<URL> parse(std::string_view text);

  const std::string& absoluteString() const { return text_; }
  const std::string& scheme() const { return scheme_; }  // lower-cased; empty when relative
  const std::optional<std::string>& host() const { return host_; }
  const std::optional<int>& port() const { return port_; }
  const std::string& path() const { return path_; }  // still percent-encoded
  const std::optional<std::string>& query() const { return query_; }

  friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
};

// True when both name the same origin: scheme, host and port (a missing
// port read as the scheme's default, 443 for https and 80 otherwise). Where
// a credential may go is decided by this.
bool sameOrigin(const URL& a, const URL& b);

// Percent-encodes every byte that may not stand in a URL path ("/" stays).
std::string percentEncodePath(std::string_view path);

}  // namespace net
