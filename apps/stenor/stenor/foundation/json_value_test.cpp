/*
 * Checks the report printer's exact bytes, its repair of invalid UTF-8 and its silence on failure.
 */
#include "stenor/foundation/json_value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/captured_output.h"

namespace stenor {
namespace {

using support::capturedStdout;

TEST(PrintJSON, PrettySortedWithPlainSlashesAndANewline) {
  // The keys are listed out of order to show the sorting, and the whole-valued 2.0 prints as 2.
  const JSONValue report = JSONObject{
      {"ok", true},
      {"path", "/home/u/.local/share/Vantle/vantle.sqlite3"},
      {"removed", JSONArray{"a/b", 2}},
      {"empty", JSONObject{}},
      {"count", 2.0},
  };
  EXPECT_EQ(capturedStdout([&] { printJSON(report); }),
            "{\n"
            "  \"count\" : 2,\n"
            "  \"empty\" : {},\n"
            "  \"ok\" : true,\n"
            "  \"path\" : \"/home/u/.local/share/Vantle/vantle.sqlite3\",\n"
            "  \"removed\" : [\n"
            "    \"a/b\",\n"
            "    2\n"
            "  ]\n"
            "}\n");
}

TEST(PrintJSON, InvalidUTF8BecomesTheReplacementCharacter) {
  // A lone 0xE9 starts a sequence that never finishes; it becomes one U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(prettyJSON(JSONObject{{"name", "caf\xe9"}}), "{\n  \"name\" : \"caf\xef\xbf\xbd\"\n}");
}

TEST(PrintJSON, NonFiniteNumberPrintsNothing) {
  // "ok" sorts before "ratio", so a printer that wrote as it went would already have printed part
  // of the report.
  const JSONValue report = JSONObject{{"ok", true}, {"ratio", std::nan("")}};
  std::string printed =
      capturedStdout([&] { EXPECT_THROW(printJSON(report), foundation::JSONError); });
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace stenor
