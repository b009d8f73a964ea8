// The strict parameter readers: every reader against values of every JSON
// kind, and the model choice a request carries.
#include "stenor/service/contract_parameters.h"

#include <gtest/gtest.h>

#include "foundation/json.h"

namespace stenor {
namespace {

// The text must be a JSON object, since the pointer from asObject() is dereferenced without a
// check. The object is copied into the returned optional before the parsed value goes away at the
// end of the statement.
ContractParams params(const std::string& json) { return *foundation::parseJSON(json).asObject(); }

TEST(ContractParameters, ReadOnlyTheirOwnKind) {
  // One request holds values that could pass for another kind: digits in quotes, an integer 1
  // beside true, a key that is present but null. A reader that converted between kinds would fail
  // one of the checks below.
  const ContractParams p = params(R"({
    "text": "  spaced  ", "number": 7, "fraction": 3.9, "negative": -3.9, "digits": "12",
    "yes": true, "no": false, "one": 1, "object": {"a": "x", "b": 2, "c": "y"},
    "list": ["a", 3, "b", null], "huge": 1e300, "nothing": null})");
  EXPECT_EQ(stringParam(p, "text"), "  spaced  ");
  EXPECT_EQ(stringParam(p, "number"), std::nullopt);
  EXPECT_EQ(stringParam(p, "nothing"), std::nullopt);
  EXPECT_EQ(stringParam(p, "missing"), std::nullopt);
  // No parameters at all is a different input from an object that lacks the key, and both must
  // read as absent.
  EXPECT_EQ(stringParam(std::nullopt, "text"), std::nullopt);

  EXPECT_TRUE(boolParam(p, "yes"));
  EXPECT_FALSE(boolParam(p, "no"));
  EXPECT_FALSE(boolParam(p, "one"));
  EXPECT_FALSE(boolParam(p, "text"));
  EXPECT_EQ(optionalBoolParam(p, "no"), false);
  // Here false and "not a boolean" stay apart, which boolParam folds into one false.
  EXPECT_EQ(optionalBoolParam(p, "one"), std::nullopt);

  EXPECT_EQ(intParam(p, "number"), 7);
  EXPECT_EQ(intParam(p, "fraction"), 3);
  EXPECT_EQ(intParam(p, "negative"), -3);
  EXPECT_EQ(intParam(p, "digits"), std::nullopt);
  EXPECT_EQ(intParam(p, "yes"), std::nullopt);
  // 1e300 is finite but far outside 64 bits, and C++ leaves such a cast undefined, so the range
  // has to be checked before the conversion.
  EXPECT_EQ(intParam(p, "huge"), std::nullopt);

  EXPECT_EQ(doubleParam(p, "number"), 7.0);
  EXPECT_EQ(doubleParam(p, "fraction"), 3.9);
  EXPECT_EQ(doubleParam(p, "digits"), std::nullopt);

  EXPECT_EQ(objectParam(p, "object").size(), 3u);
  EXPECT_TRUE(objectParam(p, "list").empty());
  EXPECT_EQ(stringMapParam(p, "object"), (std::map<std::string, std::string>{{"a", "x"}, {"c", "y"}}));
  EXPECT_EQ(stringArrayParam(p, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(stringArrayParam(p, "text").empty());
  // A null value still counts as present here, although stringParam reads the same key as absent.
  EXPECT_TRUE(hasParam(p, "nothing"));
  EXPECT_FALSE(hasParam(p, "missing"));
}

TEST(ContractParameters, IntegerEdgesOfTheSignedRange) {
  // Both numbers are exact doubles: -2^63 is the lowest 64-bit integer, 2^63 is one past the
  // highest. INT64_MAX itself rounds up to 2^63 as a double, so the upper bound must exclude that
  // value; a "not greater than INT64_MAX" test would let it in.
  const ContractParams p = params(R"({"low": -9223372036854775808.0, "high": 9223372036854775808.0})");
  EXPECT_EQ(intParam(p, "low"), INT64_MIN);
  EXPECT_EQ(intParam(p, "high"), std::nullopt);
}

TEST(ContractParameters, SessionIdFallsBackToItemId) {
  // The number 4 under "sessionId" does not block the fallback, because only a text counts as a
  // session id.
  EXPECT_EQ(sessionIdParam(params(R"({"sessionId": 4, "itemId": "s-2"})")), "s-2");
  EXPECT_EQ(sessionIdParam(params(R"({"sessionId": "s-1", "itemId": "s-2"})")), "s-1");
  EXPECT_EQ(sessionIdParam(params(R"({})")), std::nullopt);
}

TEST(RuntimeSelection, ReadsTheChoiceOfARequest) {
  // Fields that a row's initializer does not name keep their defaults, so comparing whole
  // selections also shows that nothing else was filled in.
  struct Row {
    std::string json;
    std::optional<RuntimeModelSelection> expected;
  } rows[] = {
      {"{}", std::nullopt},
      {R"({"asrRuntimeId": "aurelo"})", std::nullopt},
      {R"({"modelId": "parakeet", "asrRuntimeId": "aurelo", "asrFamily": "NVIDIA Parakeet",
           "modelArtifactPaths": {"parakeet": "/m/p", "other": "/m/o"}})",
       RuntimeModelSelection{.asrModelId = "parakeet", .asrRuntimeId = "aurelo", .asrFamily = "NVIDIA Parakeet",
                             .asrArtifactPath = "/m/p"}},
      // An empty installed list drops the id, and with it its artifact path.
      {R"({"modelId": "parakeet", "installedModelIds": [], "modelArtifactPaths": {"parakeet": "/m/p"}})",
       RuntimeModelSelection{}},
      {R"({"modelId": "parakeet", "cleanupModelId": "qwen", "installedModelIds": ["qwen", 3],
           "modelArtifactPaths": {"parakeet": "/m/p", "qwen": "/m/q"}, "cleanupRuntimeId": "llama.cpp",
           "cleanupFamily": "Qwen3", "cleanupTemplate": "qwen3"})",
       RuntimeModelSelection{.cleanupModelId = "qwen", .cleanupRuntimeId = "llama.cpp", .cleanupFamily = "Qwen3",
                             .cleanupArtifactPath = "/m/q", .cleanupTemplate = "qwen3"}},
      // Any kind of "installedModelIds" makes a selection; a non-list filters everything.
      {R"({"installedModelIds": "parakeet", "modelId": "parakeet"})", RuntimeModelSelection{}},
      // A path for another id is not taken, nor one that is not a text.
      {R"({"modelId": "a", "modelArtifactPaths": {"b": "/m/b", "a": 5}})", RuntimeModelSelection{.asrModelId = "a"}},
      {R"({"modelId": 5})", RuntimeModelSelection{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(runtimeSelection(params(row.json)), row.expected);
  }
  // No parameters gives no selection, which is not the same as the empty RuntimeModelSelection{}
  // that some rows expect.
  EXPECT_EQ(runtimeSelection(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace stenor
