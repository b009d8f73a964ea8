/*
 * Checks that parseJSON stops at its nesting limit with a JSONError, for arrays and objects alike,
 * at the exact boundary and far beyond it.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/json.h"

namespace foundation {
namespace {

std::string nested(int depth, char open, char close, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), open) + inner +
         std::string(static_cast<size_t>(depth), close);
}

TEST(JSONDepth, DeepNestingIsAnErrorNotACrash) {
  const struct {
    std::string text;
    bool parses;
  } rows[] = {
      {nested(512, '[', ']', ""), true},
      {nested(513, '[', ']', ""), false},
      {nested(200000, '[', ']', ""), false},
      {nested(200000, '[', ']', "").substr(0, 200000), false},  // unclosed
  };
  for (const auto& row : rows) {
    // Traces the length, since the texts run to 400,000 characters.
    SCOPED_TRACE(row.text.size());
    if (row.parses) {
      EXPECT_NO_THROW(parseJSON(row.text));
    } else {
      EXPECT_THROW(parseJSON(row.text), JSONError);
    }
  }
  // Objects reach the limit through start_object rather than start_array, with a pending key at
  // each level.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  EXPECT_THROW(parseJSON(objects), JSONError);
}

}  // namespace
}  // namespace foundation
