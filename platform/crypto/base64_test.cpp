/*
 * Runs a table of texts through base64Decode, in strict and in skipping mode, and compares each
 * result with the expected bytes or with no value.
 */
#include "crypto/base64.h"

#include <gtest/gtest.h>

namespace crypto {
namespace {

TEST(Base64, DecodesKnownTextAndRefusesBrokenText) {
  struct Row {
    const char* text;
    Base64Characters mode;
    std::optional<std::string> bytes;
  };
  // The row with zero bytes passes its length explicitly, since a string built from the bare
  // literal would end at the first zero.
  const Row rows[] = {
      {"", Base64Characters::strict, ""},
      {"TWFu", Base64Characters::strict, "Man"},
      {"TWE=", Base64Characters::strict, "Ma"},
      {"TQ==", Base64Characters::strict, "M"},
      {"AAAAgD8=", Base64Characters::strict, std::string("\0\0\0\x80\x3f", 5)},
      {"TW\nFu", Base64Characters::strict, std::nullopt},
      {"TW\nF u", Base64Characters::ignoreUnknown, "Man"},
      {"TWF", Base64Characters::strict, std::nullopt},
      {"TQ==TWFu", Base64Characters::strict, std::nullopt},
      {"T===", Base64Characters::strict, std::nullopt},
      {"TW=u", Base64Characters::strict, std::nullopt},
  };
  for (const Row& row : rows) {
    // Adds the row's text to a failure message.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(base64Decode(row.text, row.mode), row.bytes);
  }
}

}  // namespace
}  // namespace crypto
