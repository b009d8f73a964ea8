#pragma once
// LocalizedCaseInsensitiveOrder: texts in the order people of a locale sort
// them, letter case ignored (an ICU collator at secondary strength). Accents
// still count after the letters: "apple" < "Éclair" < "eclairs" < "zebra" in
// English, while Swedish sorts "ä" as a letter of its own after "z".
//
//   std::stable_sort(names.begin(), names.end(), foundation::LocalizedCaseInsensitiveOrder());
//
// Immutable once made; copies share one collator, and comparisons from
// several threads at once are safe (ICU's const compare).

#include <memory>
#include <string>
#include <string_view>

namespace foundation {

class LocalizedCaseInsensitiveOrder {
 public:
  // In the user's sorting locale (userCollationLocale()).
  LocalizedCaseInsensitiveOrder();
  // In the locale `localeId` ("sv_SE", "de-AT"; "" for the root order).
  explicit LocalizedCaseInsensitiveOrder(const std::string& localeId);

  // Negative, zero or positive as `a` sorts before, with or after `b`.
  // Invalid UTF-8 compares as replacement characters.
  int compare(std::string_view a, std::string_view b) const;
  bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

// The user's sorting locale from LC_ALL, else LC_COLLATE, else LANG (without
// character set and modifier); "" (the root order) when none names one, or
// for "C" and "POSIX". Reads the environment on every call.
std::string userCollationLocale();

}  // namespace foundation
