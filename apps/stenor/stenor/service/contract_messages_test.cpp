// Contract records byte for byte: which request lines decode and to what,
// which are refused as malformed, the exact response and request lines, and
// the protocol gate's refusals with their texts.
#include "stenor/service/contract_messages.h"

#include <gtest/gtest.h>

namespace stenor {
namespace {

// Catches foundation::Error by reference, so a text that does not parse and a field of the wrong
// kind both give "invalid". An exception of another type would escape and fail the test. Returning
// a word instead of a bool makes a failed comparison readable.
std::string decodeFailure(std::string_view line) {
  try {
    ContractRequest::decode(line);
  } catch (const foundation::Error&) {
    return "invalid";
  }
  return "decoded";
}

// The version is spelled out as 1 and not built from kContractProtocolVersion, so changing the
// constant makes these expectations fail until the texts are looked at again.
const std::string kMissingVersion =
    "Request is missing the protocol version. This Vantle agent speaks protocol version 1.";
// Begins with a space because the rows put the key's name in front. It has to be a std::string, as
// two string literals cannot be joined with +.
const std::string kNotAccepted = " is not accepted. The Vantle agent runs only models from its own runtime catalog.";

// Covers the lenient side of reading: unknown keys, surrounding white space, an escaped slash, and
// 1.0 taken as version 1. Null drops a field only at the record's own level; the null nested
// inside params is kept as a value.
TEST(ContractRequest, DecodesGoodLines) {
  struct Row {
    std::string line;
    ContractRequest expected;
  } rows[] = {
      {R"({"method":"getStatus"})", {.method = "getStatus"}},
      {R"({"version":1,"id":"r-1","method":"listHistory","params":{"limit":5,"a":{"b":null}}})" "\n",
       {.version = 1, .id = "r-1", .method = "listHistory",
        .params = JSONObject{{"limit", 5}, {"a", JSONObject{{"b", nullptr}}}}}},
      {R"({"version":null,"id":null,"method":"m","params":null})", {.method = "m"}},
      {R"({"version":1.0,"method":"m","params":{}})", {.version = 1, .method = "m", .params = JSONObject{}}},
      {R"({"version":2,"method":"m"})", {.version = 2, .method = "m"}},
      {R"({"method":"m","extra":[1,2],"result":true})", {.method = "m"}},
      {" \t{\"id\":\"a\\/b\",\"method\":\"m\"}  \r\n", {.id = "a/b", .method = "m"}},
  };
  for (const auto& row : rows) {
    // All rows share the same expectation line, so the trace is what tells which input failed.
    SCOPED_TRACE(row.line);
    // Compares all four fields, so a row also fails if a field it leaves out turns up engaged, for
    // example params {} where none was expected.
    EXPECT_EQ(ContractRequest::decode(row.line), row.expected);
  }
}

// Most rows break one rule each: no value at all, a value that is not an object, a missing or
// mistyped field, a second object after the first, a missing brace. A version of true must not
// pass as 1. The last row shows that a raw byte that is not UTF-8 is refused on reading, although
// writing replaces such a byte.
TEST(ContractRequest, RefusesMalformedLines) {
  const std::string lines[] = {
      "",
      "\n",
      "not json",
      "[]",
      R"("getStatus")",
      "{}",
      R"({"method":null})",
      R"({"method":5})",
      R"({"method":"m","id":5})",
      R"({"method":"m","version":"1"})",
      R"({"method":"m","version":1.5})",
      R"({"method":"m","version":true})",
      R"({"method":"m","params":[]})",
      R"({"method":"m","params":"x"})",
      R"({"method":"m"}{"method":"n"})",
      R"({"method":"m")",
      "{\"method\":\"\xff\"}",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(decodeFailure(line), "invalid");
  }
}

// The second row gives its params out of order and expects them sorted, which shows that sorting
// reaches nested objects and not just the record's own keys.
TEST(ContractRequest, EncodesSortedWithAbsentFieldsLeftOut) {
  struct Row {
    ContractRequest request;
    std::string expected;
  } rows[] = {
      {{.method = "getStatus"}, "{\"method\":\"getStatus\"}\n"},
      {{.version = 1, .id = "r/1", .method = "configureTray", .params = JSONObject{{"z", 1}, {"B", false}}},
       "{\"id\":\"r\\/1\",\"method\":\"configureTray\",\"params\":{\"B\":false,\"z\":1},\"version\":1}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(row.request.encodedLine(), row.expected);
    // Reads the expected text back, so the escaped slash in "r\/1" must decode to the plain "r/1"
    // of the request.
    EXPECT_EQ(ContractRequest::decode(row.expected), row.request);
  }
}

// Sets an engaged null result, written as "result":null, against an empty optional, which is left
// out. In the texts, the valid two-byte character passes through unescaped, while the lone 0xff
// becomes the three bytes ef bf bd.
TEST(ContractResponse, EncodesByteForByte) {
  struct Row {
    ContractResponse response;
    std::string expected;
  } rows[] = {
      {{.ok = true}, "{\"ok\":true,\"version\":1}\n"},
      {{.id = "r1", .ok = true, .result = JSONObject{{"status", "saved"}, {"recordId", nullptr}, {"count", 2.5}}},
       "{\"id\":\"r1\",\"ok\":true,\"result\":{\"count\":2.5,\"recordId\":null,\"status\":\"saved\"},\"version\":1}\n"},
      {{.ok = true, .result = JSONValue(nullptr)}, "{\"ok\":true,\"result\":null,\"version\":1}\n"},
      {{.ok = true, .result = JSONArray{1, "a", true}}, "{\"ok\":true,\"result\":[1,\"a\",true],\"version\":1}\n"},
      {ContractResponse::failure("Can't open /tmp/a \"b\"\n\xc3\xa9", "x"),
       "{\"error\":\"Can't open \\/tmp\\/a \\\"b\\\"\\n\xc3\xa9\",\"id\":\"x\",\"ok\":false,\"version\":1}\n"},
      {ContractResponse::failure("bad \xff byte"), "{\"error\":\"bad \xef\xbf\xbd byte\",\"ok\":false,\"version\":1}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    // Checks writing only; the row with the null result would not compare equal after decoding.
    EXPECT_EQ(row.response.encodedLine(), row.expected);
  }
}

// Version 3 decodes without complaint, because fromJSON() checks that a version is there and not
// which one it is. Expected records that name no version rely on the default of 1.
TEST(ContractResponse, DecodesWithVersionAndOkRequired) {
  struct Row {
    std::string line;
    std::optional<ContractResponse> expected;  // none: invalid
  } rows[] = {
      {"{\"id\":\"r1\",\"ok\":true,\"result\":{\"a\":[1]},\"version\":1}\n",
       ContractResponse{.id = "r1", .ok = true, .result = JSONObject{{"a", JSONArray{1}}}}},
      {R"({"error":"no","ok":false,"version":3})", ContractResponse{.version = 3, .error = "no"}},
      {R"({"ok":true,"result":null,"version":1})", ContractResponse{.ok = true}},
      {R"({"ok":true})", std::nullopt},
      {R"({"version":1})", std::nullopt},
      {R"({"ok":"true","version":1})", std::nullopt},
      {R"({"ok":true,"version":1,"error":7})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // Declared outside the try so that a throw leaves it empty, which is what the rows expecting
    // none compare against.
    std::optional<ContractResponse> decoded;
    try {
      decoded = ContractResponse::decode(row.line);
    } catch (const foundation::Error&) {
    }
    EXPECT_EQ(decoded, row.expected);
  }
}

// Several rows fix the order of the checks. A forbidden key without a version still gets the
// version text, and of two forbidden keys "commandTemplate" is named although it comes second in
// the line, since c sorts before r. Nested keys and keys in other letter case pass.
TEST(ProtocolGate, RefusesWithTheExactTexts) {
  struct Row {
    std::string line;
    std::optional<std::string> refusal;  // none: may proceed
  } rows[] = {
      {R"({"method":"getStatus"})", kMissingVersion},
      {R"({"method":"getStatus","params":{"commandTemplate":"rm"}})", kMissingVersion},
      {R"({"version":2,"method":"getStatus"})",
       "Unsupported protocol version 2. This Vantle agent speaks protocol version 1; update Vantle so the app "
       "and agent match."},
      {R"({"version":-7,"method":"getStatus"})",
       "Unsupported protocol version -7. This Vantle agent speaks protocol version 1; update Vantle so the app "
       "and agent match."},
      {R"({"version":1,"method":"m","params":{"commandTemplate":"x"}})", "commandTemplate" + kNotAccepted},
      {R"({"version":1,"method":"m","params":{"cleanupCommandTemplate":"x"}})",
       "cleanupCommandTemplate" + kNotAccepted},
      {R"({"version":1,"method":"m","params":{"modelCommandTemplates":{}}})", "modelCommandTemplates" + kNotAccepted},
      {R"({"version":1,"method":"m","params":{"rewriteCommandTemplate":null}})",
       "rewriteCommandTemplate" + kNotAccepted},
      {R"({"version":1,"method":"m","params":{"rewriteCommandTemplate":1,"commandTemplate":1}})",
       "commandTemplate" + kNotAccepted},
      {R"({"version":1,"method":"m","params":{"options":{"commandTemplate":"x"}}})", std::nullopt},
      {R"({"version":1,"method":"m","params":{"CommandTemplate":"x"}})", std::nullopt},
      {R"({"version":1,"method":"m","params":{}})", std::nullopt},
      {R"({"version":1,"method":"subscribe"})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const auto rejection = protocolRejection(ContractRequest::decode(row.line));
    // A mismatch ends the whole test here, so the rows after it are not run.
    ASSERT_EQ(rejection.has_value(), row.refusal.has_value());
    if (rejection) {
      EXPECT_EQ(rejection->error, row.refusal);
      EXPECT_FALSE(rejection->ok);
      EXPECT_FALSE(rejection->result.has_value());
      // The refusal carries the agent's own version, also when the request asked for 2 or -7.
      EXPECT_EQ(rejection->version, 1);
    }
  }
}

// Both requests are sure to be refused, the first for lacking a version and the second for stating
// 2, which the direct -> on the optional depends on. The second has no id, so its answer has no
// "id" key at all.
TEST(ProtocolGate, RefusalEchoesTheRequestId) {
  EXPECT_EQ(protocolRejection(ContractRequest::decode(R"({"id":"q-9","method":"getStatus"})"))->encodedLine(),
            "{\"error\":\"" + kMissingVersion + "\",\"id\":\"q-9\",\"ok\":false,\"version\":1}\n");
  EXPECT_EQ(protocolRejection(ContractRequest::decode(R"({"version":2,"method":"getStatus"})"))->encodedLine(),
            "{\"error\":\"Unsupported protocol version 2. This Vantle agent speaks protocol version 1; update "
            "Vantle so the app and agent match.\",\"ok\":false,\"version\":1}\n");
}

}  // namespace
}  // namespace stenor
