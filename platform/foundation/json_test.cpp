/*
 * Pins down how JSON is written, parsed, compared and reported when faulty, along with the number
 * formats the writer relies on. Most tests run a table of rows, each traced so that a failure
 * names its input. Parsed documents are compared through JSONValue's own equality, so the equality
 * test underpins the parsing ones. One test measures processor time instead of a result, to catch
 * a parser whose cost grows faster than its input.
 */
#include "foundation/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "foundation/numbers.h"

namespace foundation {
namespace {

TEST(JSONWriter, WritesEachLayout) {
  // The keys are given out of order and one object is empty, so each row also shows the sorting
  // and the "{}" that stays on one line in the pretty layout.
  const JSONValue doc(JSONObject{{"b", JSONArray{1, 2.5, "a/b"}}, {"a", JSONObject{}}, {"c", nullptr}});
  struct Row {
    JSONWriteOptions options;
    const char* expected;
  } rows[] = {
      {{.pretty = false, .escapeSlashes = true}, R"({"a":{},"b":[1,2.5,"a\/b"],"c":null})"},
      {{.pretty = false, .escapeSlashes = false}, R"({"a":{},"b":[1,2.5,"a/b"],"c":null})"},
      {{.pretty = true, .escapeSlashes = false},
       "{\n  \"a\" : {},\n  \"b\" : [\n    1,\n    2.5,\n    \"a/b\"\n  ],\n  \"c\" : null\n}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(writeJSON(doc, row.options), row.expected);
  }
}

TEST(JSONWriter, SortsKeysByBytesAndEscapesControls) {
  const JSONValue doc(JSONObject{{"\xC3\xA9", 1}, {"Z", 2}, {"a", std::string("x\n\"\\\x01")}});
  EXPECT_EQ(writeJSON(doc), "{\"Z\":2,\"a\":\"x\\n\\\"\\\\\\u0001\",\"\xC3\xA9\":1}");
}

TEST(JSONWriter, RefusesNonFiniteNumbers) {
  EXPECT_THROW(writeJSON(JSONValue(std::nan(""))), JSONError);
  // The infinity sits inside an array, so the error has to come up through the recursion.
  EXPECT_THROW(writeJSON(JSONValue(JSONArray{std::numeric_limits<double>::infinity()})), JSONError);
}

// The large numbers sit on the borders: 2^63 - 1 is the last integer, 2^63 still fits the parser's
// unsigned type but becomes a double in the builder, and 2^64 reaches the builder as a
// floating-point number.
TEST(JSONParse, PicksTheFirstKindThatFits) {
  struct Row {
    const char* text;
    JSONValue::Kind kind;
  } rows[] = {
      {"42", JSONValue::Kind::integer},         {"42.5", JSONValue::Kind::number},
      {"true", JSONValue::Kind::boolean},       {"\"42\"", JSONValue::Kind::string},
      {"null", JSONValue::Kind::null},          {"18446744073709551616", JSONValue::Kind::number},
      {"9223372036854775807", JSONValue::Kind::integer}, {"9223372036854775808", JSONValue::Kind::number},
      {"[null]", JSONValue::Kind::array},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseJSON(row.text).kind(), row.kind);
  }
}

TEST(JSONParse, MalformedTextIsAnError) {
  // Besides broken syntax, the rows hold an empty text, a lone surrogate escape and a second value
  // after a complete one, which must not be silently ignored.
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"\\ud800\"x", "1 2"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parseJSON(text), JSONError);
  }
}

// The key "k" appears twice in the text, first with 1 and then with 2, and the later value must
// win. The last check covers a bare string with spaces around it, which never opens a container.
TEST(JSONParse, BuildsTheWholeDocument) {
  const JSONValue expected(JSONObject{
      {"a", JSONArray{1, -2, 2.5, "x", true, nullptr, JSONArray{}, JSONObject{}}},
      {"b", JSONObject{{"c", JSONArray{JSONObject{{"d", "e"}}}}}},
      {"k", 2},
  });
  EXPECT_EQ(parseJSON(R"({"k":1,"a":[1,-2,2.5,"x",true,null,[],{}],"b":{"c":[{"d":"e"}]},"k":2})"), expected);
  EXPECT_EQ(parseJSON(" \"only\" "), JSONValue("only"));
}

// A listing page of a hundred thousand entries is an ordinary document; the
// time must not grow with the square of its length.
TEST(JSONParse, TimeGrowsLinearlyWithTheLength) {
  const auto listing = [](int entries) {
    std::string text = "[";
    for (int i = 0; i < entries; ++i) {
      if (i) text += ',';
      text += R"({"type":"file","path":"weights/part-)" + std::to_string(i) + R"(.bin","size":)" +
              std::to_string(i * 7) + "}";
    }
    return text + "]";
  };
  // The thread's own processor time: other work on a busy machine neither
  // adds to it nor takes it away.
  const auto threadSeconds = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
  };
  const auto fastestParse = [&](const std::string& text, std::size_t entries) {
    double best = std::numeric_limits<double>::max();
    // The best of three runs drops those slowed by cold caches or first allocations. The time is
    // read before `value` is destroyed, so freeing the tree is not counted.
    for (int run = 0; run < 3; ++run) {
      const double start = threadSeconds();
      const JSONValue value = parseJSON(text);
      best = std::min(best, threadSeconds() - start);
      EXPECT_EQ(value.asArray()->size(), entries);
    }
    return best;
  };
  const double small = fastestParse(listing(100'000), 100'000);
  const double large = fastestParse(listing(400'000), 400'000);
  // Four times the entries should cost about 4 times as much if growth is linear and about 16
  // times if it is quadratic; 8 lies between, with room for noise on both sides.
  EXPECT_LT(large, 8 * small) << "100,000 entries: " << small << " s, 400,000: " << large << " s";
}

TEST(JSONParse, AFaultIsSaidInOurWordsWithItsLineAndColumn) {
  struct Row {
    std::string text;
    std::string fault;
  };
  const Row rows[] = {
      {"", "no JSON value in the text at line 1, column 1"},
      {"  \n ", "no JSON value in the text at line 2, column 2"},
      {"[1,2", "the text ends before the JSON value is complete at line 1, column 5"},
      {"{\"a\":1,}", "unexpected character \u201c}\u201d at line 1, column 8"},
      {"{\"a\":1} x", "unexpected character \u201cx\u201d at line 1, column 9"},
      {"[1,\n 2,\n @]", "unexpected character \u201c@\u201d at line 3, column 2"},
      {"{\"\u00e9t\u00e9\":\u00e9}", "unexpected character \u201c\u00e9\u201d at line 1, column 8"},
      {"{\"a\":\"b\nc\"}", "unexpected control character U+000A at line 1, column 8"},
      {"\"\xff\"", "unexpected byte 0xFF, which is not UTF-8 at line 1, column 2"},
      {"[1,\n1e400]", "the number 1e400 is too large at line 2, column 1"},
      {"{\"id\": \"acme\" \"baseUrl\": 1}", "unexpected \u201c\"baseUrl\"\u201d at line 1, column 15"},
      {"[truex]", "unexpected \u201ctruex\u201d at line 1, column 2"},
      {"{\"a\" 123}", "unexpected \u201c123\u201d at line 1, column 6"},
      {"\"\\q\"", "unexpected character \u201cq\u201d at line 1, column 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      parseJSON(row.text);
      // Without this, a text that parsed by mistake would pass the row, because the expectation
      // sits in the handler.
      ADD_FAILURE() << "parsed";
    } catch (const JSONError& e) {
      EXPECT_EQ(e.description(),
                "The data couldn't be read because it isn't in the correct format. (" + row.fault + ")");
    }
  }
}

TEST(JSONValue, EqualityFollowsCaseAndPayload) {
  EXPECT_EQ(parseJSON(R"({"a":1,"b":[1,2]})"), parseJSON(R"({"b":[1,2],"a":1})"));
  EXPECT_FALSE(parseJSON("[1,2]") == parseJSON("[2,1]"));
  // The same number in two kinds: the first is an integer, the second a double.
  EXPECT_FALSE(JSONValue(1) == JSONValue(1.0));
  EXPECT_FALSE(JSONValue(std::nan("")) == JSONValue(std::nan("")));
  // Doubles compare by value, not by bits, so the sign of zero makes no difference.
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  EXPECT_EQ(JSONValue("e\xCC\x81"), JSONValue("\xC3\xA9"));  // canonically equivalent
}

// formatDouble keeps ".0" on whole numbers while formatJSONNumber drops it; both switch to the
// same exponent form at 1e20.
TEST(Numbers, PrintInTheirFixedForms) {
  struct Row {
    double value;
    const char* text;
    const char* json;
  } rows[] = {
      {2.0, "2.0", "2"},   {0.1, "0.1", "0.1"},     {-3.0, "-3.0", "-3"},
      {1e20, "1e+20", "1e+20"}, {123.456, "123.456", "123.456"}, {0.0, "0.0", "0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(formatDouble(row.value), row.text);
    EXPECT_EQ(formatJSONNumber(row.value), row.json);
  }
  // The digits must come from the float itself: widened to double, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(formatFloat(0.1f), "0.1");
  EXPECT_EQ(formatFloat(3.0f), "3.0");
  EXPECT_EQ(formatFixed(2.345, 2), "2.35");
  EXPECT_EQ(formatFixed(1.0, 3), "1.000");
}

}  // namespace
}  // namespace foundation
