/*
 * Checks slot filling on its own, then through a small error type built on CaseError the way real
 * ones are.
 */
#include "aurelo/shared/case_error.h"

#include <gtest/gtest.h>

namespace aurelo {
namespace {

// Slots may come in any order, and one without a payload entry leaves nothing behind. Braces
// around a letter, nothing or two digits are ordinary text, as is a lone brace at the end, where
// no room is left for a slot.
TEST(CaseErrorTest, FillsEachSlotWithItsPayloadText) {
  struct Row {
    const char* text;
    std::vector<std::string> payload;
    const char* filled;
  };
  const Row rows[] = {
      {"no slots", {"x"}, "no slots"},
      {"stage '{0}' failed: {1}", {"tail", "boom"}, "stage 'tail' failed: boom"},
      {"{1} before {0}", {"a", "b"}, "b before a"},
      {"missing {0}|{2}|", {"a"}, "missing a||"},
      {"a payload's {0} stays as it is", {"{1}"}, "a payload's {1} stays as it is"},
      {"{x} {} {12} {", {"p", "q"}, "{x} {} {12} {"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(fillCaseText(row.text, row.payload), row.filled);
  }
}

class SampleError : public CaseError<SampleError> {
 public:
  enum class Case { first, second };
  static constexpr std::string_view kDomain = "Aurelo.SampleError";

  static SampleError first(std::string text) { return SampleError(Case::first, "First: {0}", {std::move(text)}); }
  static SampleError second() { return SampleError(Case::second, "Second"); }
  // Reverses the cast made in the CaseError constructor, so the code must remain the position in
  // the enum.
  Case errorCase() const { return Case(code()); }
  // Makes the protected payload readable; it is empty for second, which carries none.
  const std::string& text() const { return payload(0); }

 private:
  using CaseError::CaseError;
};

TEST(CaseErrorTest, ATypeReadsItsTextDomainAndPosition) {
  const SampleError first = SampleError::first("x");
  EXPECT_EQ(first.description(), "First: x");
  EXPECT_STREQ(first.what(), "First: x");
  EXPECT_EQ(first.code(), 0);
  EXPECT_EQ(first.domain(), "Aurelo.SampleError");
  EXPECT_EQ(first.text(), "x");
  const SampleError second = SampleError::second();
  EXPECT_EQ(second.description(), "Second");
  EXPECT_EQ(second.errorCase(), SampleError::Case::second);
  EXPECT_EQ(second.text(), "");
}

}  // namespace
}  // namespace aurelo
