/*
 * Wraps an ICU collator as a comparison object for sorting. The constructor picks and configures
 * the collator once, and compare then only reads it. When ICU cannot supply a collator or a
 * comparison fails, the order falls back to plain bytes, so a sort still completes.
 */
#include "foundation/text_collation.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "foundation/paths.h"

namespace foundation {

// Defined here so that the header needs no ICU includes.
struct LocalizedCaseInsensitiveOrder::State {
  std::unique_ptr<icu::Collator> collator;
};

LocalizedCaseInsensitiveOrder::LocalizedCaseInsensitiveOrder()
    : LocalizedCaseInsensitiveOrder(userCollationLocale()) {}

LocalizedCaseInsensitiveOrder::LocalizedCaseInsensitiveOrder(const std::string& localeId) {
  auto state = std::make_shared<State>();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = localeId.empty() ? icu::Locale::getRoot() : icu::Locale(localeId.c_str());
  state->collator.reset(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !state->collator) {
    // ICU calls return at once when handed a failed status, so it must be reset before trying the
    // root locale.
    status = U_ZERO_ERROR;
    state->collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  }
  // Secondary strength: base letters, then accents; never letter case.
  if (state->collator) state->collator->setStrength(icu::Collator::SECONDARY);
  // Published only after the strength is set, since copies of this object share the same collator.
  state_ = std::move(state);
}

int LocalizedCaseInsensitiveOrder::compare(std::string_view a, std::string_view b) const {
  // Byte order is case-sensitive, so on this path "Headset" and "headset" are no longer equal.
  if (!state_->collator) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result =
      state_->collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                    icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b);
  return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

std::string userCollationLocale() {
  // The first variable that is set decides, even when it names no language: LC_ALL=C with
  // LANG=sv_SE gives the root order.
  for (const char* name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const auto value = paths::environment(name);
    if (!value || value->empty()) continue;
    // Cuts at the first "." or "@": "de_DE.UTF-8@euro" becomes "de_DE". With neither present,
    // find_first_of returns npos and the whole value is kept.
    const std::string id = value->substr(0, value->find_first_of(".@"));
    if (id.empty() || id == "C" || id == "POSIX") return "";
    return id;
  }
  return "";
}

}  // namespace foundation
