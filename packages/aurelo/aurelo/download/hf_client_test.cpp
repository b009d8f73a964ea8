/*
 * Checks HFClient's header readers, markup check, token choice and proxy settings without sending
 * a request. Responses are built by hand through withHeader, and the tests that depend on the
 * environment set it through TempHome. Most tests run a table of cases in which nullopt stands for
 * a refused or absent value.
 */
#include "aurelo/download/hf_client.h"

#include <gtest/gtest.h>

#include "aurelo/download/comma_locale_test_util.h"
#include "aurelo/download/download_error.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

net::Response withHeader(const std::string& name, const std::string& value) {
  net::Response response{.url = *net::URL::parse("http://h/x")};
  response.headers.add(name, value);
  return response;
}

TEST(HFClient, NextPageFromLinkHeader) {
  struct Case {
    const char* link;
    std::optional<std::string> next;
  };
  // The accepted forms are quoted, bare, upper-case and multi-word relations. An address without
  // both angle brackets is refused, and the unparsable "bad host" entry ends the search although a
  // good next link follows it.
  const Case cases[] = {
      {"<http://h/p1>; rel=\"prev\", <http://h/p3>; rel=\"next\"", "http://h/p3"},
      {"<http://h/p2>; rel=next", "http://h/p2"},
      {"<http://h/p2>; REL=\"NEXT\"", "http://h/p2"},
      {"<http://h/p2>; rel=\"prev next\"", "http://h/p2"},
      {"http://h/p2; rel=next", std::nullopt},
      {"<http://h/p2; rel=next", std::nullopt},
      {"<http://bad host/>; rel=next, <http://h/p3>; rel=next", std::nullopt},
      {"<http://h/p1>; rel=prev", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const auto next = HFClient::nextPageURL(withHeader("Link", c.link));
    EXPECT_EQ(next ? std::optional(next->absoluteString()) : std::nullopt, c.next);
  }
  EXPECT_EQ(HFClient::nextPageURL(withHeader("X", "y")), std::nullopt);
}

TEST(HFClient, MarkupDetection) {
  struct Case {
    const char* what;
    std::string body;
    bool looksLikeHTML;
    std::optional<std::string> snippet;  // absent: the JSON check passes
  };
  const std::string longPage = "<html>" + std::string(200, 'a');
  // 100 characters, where a line break "\r\n" and "e" with a combining acute are one each.
  std::string crlf;
  for (int i = 0; i < 60; ++i) crlf += "\r\n";
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "e\xcc\x81";
  // "<error>" takes 7 characters and the 60 line breaks take 60, so 33 of the 60 x's fit into the
  // 100.
  const std::string crlfPage = "<error>" + crlf + std::string(60, 'x');
  // "<p>" takes 3 characters, which leaves room for 97 accented letters of 3 bytes each, hence the
  // 97 * 3 in the expected snippet.
  const std::string accentPage = "<p>" + accents;
  // The brace and 510 spaces make 511 bytes, so the cut keeps the first byte of the two-byte
  // letter and drops the second.
  std::string cutCharacter = "{" + std::string(510, ' ') + "\xc3\xa9";  // 512-byte cut inside it
  // Cut the same way: strict decoding fails, so only the three markup
  // prefixes count, and a page is refused without a snippet.
  const std::string cutElement = "<error>" + std::string(504, ' ') + "\xc3\xa9";
  const std::string cutPage = "<html>" + std::string(505, ' ') + "\xc3\xa9";
  const Case cases[] = {
      {"empty array", "[]", false, std::nullopt},
      {"blank lines then doctype", "\n\n  <!DOCTYPE HTML><html>", true, "<!DOCTYPE HTML><html>"},
      {"error element", "<error>nope</error>", false, "<error>nope</error>"},
      {"xml", "<?xml version=\"1.0\"?><r/>", true, "<?xml version=\"1.0\"?><r/>"},
      {"long page", longPage, true, longPage.substr(0, 100)},
      {"line breaks count once", crlfPage, false, "<error>" + crlf + std::string(33, 'x')},
      {"marks stay with their letter", accentPage, false, "<p>" + accents.substr(0, 97 * 3)},
      {"invalid utf-8", "\xff\xfe[1]", false, std::nullopt},
      {"cut inside a character", cutCharacter, false, std::nullopt},
      {"element cut inside a character", cutElement, false, std::nullopt},
      {"page cut inside a character", cutPage, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HFClient::looksLikeHTML(c.body), c.looksLikeHTML);
    // Both outcomes look at the snippet, so a missing throw fails as surely as an unexpected one.
    // The ASSERT in the handler comes before the snippet is dereferenced.
    try {
      HFClient::validateJSONResponse(c.body, "dir");
      EXPECT_FALSE(c.snippet.has_value());
    } catch (const DownloadError& e) {
      ASSERT_TRUE(c.snippet.has_value());
      EXPECT_EQ(e.kind(), DownloadError::Kind::htmlErrorResponse);
      EXPECT_EQ(e.path(), "dir");
      EXPECT_EQ(e.snippet(), *c.snippet);
    }
  }
}

TEST(HFClient, RetryAfterSecondsOrDate) {
  // A fixed clock makes the date cases exact: 22:14:20 lies 60 seconds ahead, while 22:00:00 has
  // passed and is clamped to 0.
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    const char* value;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"120", 120}, {"2.5", 2.5}, {"-3", 0}, {" 120", std::nullopt}, {"soon", std::nullopt},
      {"Tue, 14 Nov 2023 22:14:20 GMT", 60}, {"Tue, 14 Nov 2023 22:00:00 GMT", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", c.value), now), c.seconds);
  }
  EXPECT_EQ(HFClient::retryAfter(withHeader("X", "1"), now), std::nullopt);
}

TEST(HFClient, RetryAfterReadsTheSameInAnyLocale) {
  support::TempHome home;
  // Declared after home, which it uses, and so destroyed before it.
  const testing::CommaNumericLocale comma(home);
  // Without a comma locale in force the check below would pass and prove nothing, so the test
  // stops here instead.
  ASSERT_TRUE(comma.active());
  EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "2.5")), 2.5);
}

TEST(HFClient, TokenPrecedence) {
  support::TempHome home;
  struct Case {
    std::optional<std::string> hf, hub, api;
    std::optional<std::string> token;
  };
  // nullopt means the variable is unset and "" that it is set but empty. The fourth row shows the
  // difference: an empty HF_TOKEN still wins over "hub".
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "hub", "api", "hub"},
      {std::nullopt, std::nullopt, "api", "api"},
      {"", "hub", "api", ""},
      {"hf", "hub", std::nullopt, "hf"},
  };
  // Each round sets all three variables, so no value is left over from the row before.
  for (const Case& c : cases) {
    home.setEnv("HF_TOKEN", c.hf);
    home.setEnv("HUGGING_FACE_HUB_TOKEN", c.hub);
    home.setEnv("HUGGINGFACEHUB_API_TOKEN", c.api);
    EXPECT_EQ(HFClient::huggingFaceToken(), c.token);
    const net::Request request = HFClient::makeRequest(*net::URL::parse("http://h/x"));
    EXPECT_EQ(request.headers.value("Authorization"),
              c.token ? std::optional("Bearer " + *c.token) : std::nullopt);
    EXPECT_EQ(request.timeout, std::chrono::seconds(1800));
  }
}

TEST(HFClient, SessionTakesTheRegistryProxies) {
  support::TempHome home;
  home.setEnv("https_proxy", "http://secure.local:8443");
  home.setEnv("http_proxy", "plain.local");  // no port: refused
  // Asks for the configuration directly, because session() keeps the settings of its first call
  // and would make the result depend on which test ran earlier.
  const net::SessionConfiguration configuration = HFClient::sessionConfiguration();
  ASSERT_TRUE(configuration.httpsProxy.has_value());
  EXPECT_EQ(configuration.httpsProxy->host, "secure.local");
  EXPECT_EQ(configuration.httpsProxy->port, 8443);
  EXPECT_FALSE(configuration.httpProxy.has_value());
}

}  // namespace
}  // namespace aurelo
