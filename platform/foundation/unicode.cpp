/*
 * Validation walks the bytes directly, while repair and normalization convert to ICU's UTF-16
 * string and back, a conversion that turns malformed sequences into U+FFFD. Both normal forms
 * share one helper and differ only in the ICU instance getter they hand it.
 */
#include "foundation/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace foundation {

bool isValidUTF8(std::string_view bytes) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT moves i past the sequence and yields a negative c when it is ill-formed. Empty input
    // skips the loop and counts as valid.
    if (c < 0) return false;
  }
  return true;
}

std::string repairUTF8(std::string_view bytes) {
  if (isValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

namespace {

std::string normalize(std::string_view utf8, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = instance(status);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // When instance() fails, normalizer may not be used, so the input comes back unnormalized.
  if (U_FAILURE(status)) return std::string(utf8);
  icu::UnicodeString normalized = normalizer->normalize(text, status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

}  // namespace

std::string normalizeNFC(std::string_view utf8) { return normalize(utf8, &icu::Normalizer2::getNFCInstance); }

std::string normalizeNFKD(std::string_view utf8) { return normalize(utf8, &icu::Normalizer2::getNFKDInstance); }

}  // namespace foundation
