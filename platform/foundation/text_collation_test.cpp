/*
 * Checks the collation order per locale through std::stable_sort, then the choice of locale from
 * the environment. The sorting cases pass their locale explicitly, so they do not depend on the
 * settings of the machine running them.
 */
#include "foundation/text_collation.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace foundation {
namespace {

TEST(LocalizedCaseInsensitiveOrderTest, SortsAsTheLocaleDoesIgnoringCase) {
  struct Row {
    std::string locale;
    std::vector<std::string> input;
    std::vector<std::string> expected;
  };
  // "ärlig" sorts last in Swedish while "ärger" sorts first but one in German, which shows that
  // the locale reaches the collator. The root row shows digits compared one by one, so "Mic 10"
  // comes before "Mic 2".
  const Row rows[] = {
      // Lower-cased bytes would put "Éclair" after "zebra" and "Zoom" apart from "zoo".
      {"en_US", {"zebra", "Éclair", "apple", "eclairs", "Apple", "b"}, {"apple", "Apple", "b", "Éclair", "eclairs", "zebra"}},
      {"sv_SE", {"ärlig", "zon", "apa"}, {"apa", "zon", "ärlig"}},
      {"de_DE", {"ärger", "zorn", "apfel"}, {"apfel", "ärger", "zorn"}},
      {"", {"Mic 10", "mic 1", "Mic 2"}, {"mic 1", "Mic 10", "Mic 2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale);
    std::vector<std::string> sorted = row.input;
    // "apple" and "Apple" compare equal, so their expected order is that of the input; std::sort
    // would not guarantee it.
    std::stable_sort(sorted.begin(), sorted.end(), LocalizedCaseInsensitiveOrder(row.locale));
    EXPECT_EQ(sorted, row.expected);
  }
  const LocalizedCaseInsensitiveOrder order("en_US");
  EXPECT_EQ(order.compare("Headset", "headset"), 0);  // equal names keep their order in a stable sort
  EXPECT_LT(order.compare("a\xff", "b"), 0);           // invalid UTF-8 still compares
}

TEST(LocalizedCaseInsensitiveOrderTest, TheUsersLocaleComesFromTheSortingVariables) {
  support::TempHome home;
  // LC_ALL outranks the other two, so it has to be absent for LC_COLLATE to be seen.
  home.setEnv("LC_ALL", std::nullopt);
  home.setEnv("LC_COLLATE", "sv_SE.UTF-8");
  home.setEnv("LANG", "en_GB.UTF-8");
  EXPECT_EQ(userCollationLocale(), "sv_SE");
  // "C.UTF-8" is cut to "C" and ends the search, although LC_COLLATE still names Swedish.
  home.setEnv("LC_ALL", "C.UTF-8");
  EXPECT_EQ(userCollationLocale(), "");
  home.setEnv("LC_ALL", std::nullopt);
  home.setEnv("LC_COLLATE", std::nullopt);
  EXPECT_EQ(userCollationLocale(), "en_GB");
}

}  // namespace
}  // namespace foundation
