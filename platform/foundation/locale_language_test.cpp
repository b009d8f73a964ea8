/*
 * Checks language extraction against a table of identifiers, with both separators, upper case and
 * missing languages among them.
 */
#include "foundation/locale_language.h"

#include <gtest/gtest.h>

namespace foundation {
namespace {

TEST(LocaleLanguage, TakesTheLanguagePartOnly) {
  struct Row {
    const char* identifier;
    std::optional<std::string> code;
  };
  const Row rows[] = {
      {"de-AT", "de"},  {"de_AT", "de"},        {"zh-Hans-CN", "zh"}, {"pt_BR.UTF-8", "pt"},
      {"en", "en"},     {"FR-ca", "fr"},        {"", std::nullopt},   {"_US", std::nullopt},
  };
  for (const Row& row : rows) {
    // The rows share one EXPECT_EQ, so the trace tells which identifier failed.
    SCOPED_TRACE(row.identifier);
    EXPECT_EQ(localeLanguageCode(row.identifier), row.code);
  }
}

}  // namespace
}  // namespace foundation
