/*
 * Feeds parsePropertyList two tables: bodies that must yield an exact JSONValue, and texts that
 * must end in a PlatformError with code 3840. document() puts the declaration, doctype and plist
 * element around a body, so a row shows just what varies. Rows that test the frame itself, or
 * declare entities of their own, are written out whole.
 */
#include "service/property_list.h"

#include <gtest/gtest.h>

#include "foundation/error.h"

namespace service {
namespace {

using foundation::JSONArray;
using foundation::JSONObject;
using foundation::JSONValue;

// The body goes in verbatim, without escaping, so a row can hold broken markup on purpose.
std::string document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">" +
         body + "</plist>";
}

TEST(PropertyList, ReadsEachKindOfValue) {
  struct Row {
    std::string body;
    JSONValue expected;
  };
  // Dates stay text, and data stays base64 with its layout whitespace removed: "AAEC" and "Aw=="
  // join to "AAECAw==".
  const Row rows[] = {
      {"<string>a &amp; b &lt;c&gt;</string>", "a & b <c>"},
      {"<string/>", ""},
      {"<true/>", true},
      {"<false/>", false},
      {"<integer>-42</integer>", JSONValue(std::int64_t{-42})},
      {"<real>2.5</real>", 2.5},
      {"<date>2026-01-02T03:04:05Z</date>", "2026-01-02T03:04:05Z"},
      {"<data>\n  AAEC\n  Aw==\n</data>", "AAECAw=="},
      {"<array><string>x</string> <integer>1</integer>\n</array>", JSONArray{"x", 1}},
      {"<dict>\n  <key>b</key><array/>\n  <key>a</key><dict/>\n</dict>",
       JSONObject{{"a", JSONObject{}}, {"b", JSONArray{}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(parsePropertyList(document(row.body)), row.expected);
  }
}

TEST(PropertyList, RefusesWhatIsNotOnePropertyList) {
  const std::string rows[] = {
      "",
      "<dict/>",
      document(""),
      document("<string>a</string><string>b</string>"),
      document("<dict><string>no key</string></dict>"),
      document("<dict><key>a</key></dict><extra/>"),
      document("<dict><key>a</key><key>b</key><true/></dict>"),
      document("<array><key>a</key></array>"),
      document("<integer>12x</integer>"),
      document("<real>fast</real>"),
      document("<unknown/>"),
      document("<dict>text<key>a</key><true/></dict>"),
      document("<string>unclosed"),
      [] {
        // 100,000 open arrays without closing tags: nesting this deep must end in the ordinary
        // error, not in an exhausted stack.
        std::string deep;
        for (int i = 0; i < 100000; ++i) deep += "<array>";
        return document(deep);
      }(),
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x \"xxxxxxxxxx\"><!ENTITY y \"&x;&x;\">]>"
      "<plist version=\"1.0\"><string>&y;</string></plist>",
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY f SYSTEM \"file:///etc/passwd\">]>"
      "<plist version=\"1.0\"><string>&f;</string></plist>",
  };
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    try {
      parsePropertyList(text);
      // ADD_FAILURE doesn't throw, so the remaining rows still run.
      ADD_FAILURE() << "parsed";
    } catch (const foundation::PlatformError& e) {
      EXPECT_EQ(e.code(), 3840);
      // rfind from position 0 is a prefix test; detail may follow the sentence.
      EXPECT_EQ(e.description().rfind(
                    "The data couldn't be read because it isn't in the correct format.", 0),
                0u);
    }
  }
}

}  // namespace
}  // namespace service
