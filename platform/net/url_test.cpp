/*
 * Checks URL parsing, origin comparison and path encoding against fixed tables of literal inputs.
 * The parser's accessors are compared field by field for text it accepts, and the origin checks
 * build both sides with that same parser, so a parsing failure can surface in either test.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(URL, ParsesPartsAndRefusesMalformedText) {
  struct Case {
    const char* text;
    bool valid;
    const char* scheme;
    std::optional<std::string> host;
    std::optional<int> port;
    const char* path;
  };
  // Without "//" there is no host or port: "proxy.local:3128" parses as scheme "proxy.local" with
  // path "3128". Rows marked false leave the remaining fields as unread filler.
  const Case cases[] = {
      {"https://huggingface.co/api/models/a/b/tree/main", true, "https", "huggingface.co", std::nullopt, "/api/models/a/b/tree/main"},
      {"HTTP://127.0.0.1:8080/x?y=1#f", true, "http", "127.0.0.1", 8080, "/x"},
      {"http://u:p@[::1]:99/", true, "http", "[::1]", 99, "/"},
      {"mirror.local/o/r", true, "", std::nullopt, std::nullopt, "mirror.local/o/r"},
      {"proxy.local:3128", true, "proxy.local", std::nullopt, std::nullopt, "3128"},
      {"http://a/%41", true, "http", "a", std::nullopt, "/%41"},
      {"", false, "", std::nullopt, std::nullopt, ""},
      {"http://a b/", false, "", std::nullopt, std::nullopt, ""},
      {"http://a/%4", false, "", std::nullopt, std::nullopt, ""},
      {"http://a/%zz", false, "", std::nullopt, std::nullopt, ""},
      {"http://a/x#y#z", false, "", std::nullopt, std::nullopt, ""},
      {"http://a:port/", false, "", std::nullopt, std::nullopt, ""},
      {"http://a/\xc3\xa9", false, "", std::nullopt, std::nullopt, ""},
      {"http://a/<x>", false, "", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = URL::parse(c.text);
    ASSERT_EQ(url.has_value(), c.valid);
    if (!url) continue;
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
  }
}

TEST(URL, OriginIsSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // An absent port equals the scheme's default, 443 for https and 80 for http; path and query
  // don't count.
  const Case cases[] = {
      {"https://hub.example/api/a", "https://hub.example/other?cursor=2", true},
      {"https://hub.example/a", "https://hub.example:443/a", true},
      {"http://hub.example/a", "http://hub.example:80/a", true},
      {"https://hub.example/a", "http://hub.example/a", false},
      {"https://hub.example/a", "https://evil.example/a", false},
      {"https://hub.example/a", "https://hub.example:8443/a", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // The results are dereferenced unchecked, so every row must hold two parseable URLs.
    EXPECT_EQ(sameOrigin(*URL::parse(c.a), *URL::parse(c.b)), c.same);
    EXPECT_EQ(sameOrigin(*URL::parse(c.b), *URL::parse(c.a)), c.same);
  }
}

TEST(URL, PercentEncodesPathBytes) {
  // Input is raw bytes, not already encoded text: "%" becomes "%25", "é" becomes its two UTF-8
  // bytes, and "/" stays a separator.
  EXPECT_EQ(percentEncodePath("a b/c%d/é.bin"), "a%20b/c%25d/%C3%A9.bin");
  EXPECT_EQ(percentEncodePath("Encoder.mlmodelc/coremldata.bin"), "Encoder.mlmodelc/coremldata.bin");
}

}  // namespace
}  // namespace net
