#include "foundation/text_units.h"

#include <gtest/gtest.h>

namespace foundation {
namespace {

TEST(TextUnits, CapitalizedTitleCasesEachWordsFirstLetterAndLowersTheRest) {
  struct Row {
    const char* text;
    const char* expected;
  };
  for (const Row& row : {Row{"élan vital", "Élan Vital"}, Row{"RECORDING", "Recording"}, Row{"ready", "Ready"},
                         Row{"  two\tWORDS\n", "  Two\tWords\n"}, Row{"ǆungla", "ǅungla"},
                         Row{"straße ÖL", "Straße Öl"}, Row{"", ""}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(capitalized(row.text), row.expected);
  }
}

}  // namespace
}  // namespace foundation
