#pragma once
// CaseError: the one form of the engine's error enumerations. An error type
// derives from CaseError<Itself>, declares its cases as an `enum class`
// (code() is a case's position) and gives two constants:
//
//   kDomain  its domain, "Aurelo.<Type>"
//   kTexts   one CaseText per case, in declaration order: the case and its
//            user-facing text, in which "{0}", "{1}", ... stand for the
//            error's payload texts in the order its factory gives them
//
// description() is the case's text with the payload filled in; a table out
// of declaration order does not compile. A type that callers ask for a
// typed payload (a count, a path) keeps that copy beside the texts.
//
//   class VadError : public CaseError<VadError> {
//    public:
//     enum class Case { modelProcessingFailed, notInitialized };
//     static constexpr std::string_view kDomain = "Aurelo.VadError";
//     static constexpr CaseText<Case> kTexts[] = {
//         {Case::modelProcessingFailed, "Model processing failed: {0}"},
//         {Case::notInitialized, "VAD system not initialized"}};
//     static VadError notInitialized() { return VadError(Case::notInitialized); }
//     ...
//    private:
//     using CaseError::CaseError;
//   };
//
// Immutable value; safe to share.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace aurelo {

template <typename Case>
struct CaseText {
  Case errorCase;
  std::string_view text;
};

// `text` with each "{n}" (n a single digit) replaced by payload[n], or by
// nothing where the payload has no such entry.
std::string fillCaseText(std::string_view text, const std::vector<std::string>& payload);

template <typename Derived>
class CaseError : public foundation::Error {
 public:
  std::string description() const override {
    static_assert(inDeclarationOrder(), "kTexts must give the cases in declaration order");
    if (code_ < 0 || static_cast<std::size_t>(code_) >= std::size(Derived::kTexts)) return {};
    return fillCaseText(Derived::kTexts[static_cast<std::size_t>(code_)].text, payload_);
  }
  std::string domain() const override { return std::string(Derived::kDomain); }
  int code() const override { return code_; }

 protected:
  template <typename Case>
  explicit CaseError(Case errorCase, std::vector<std::string> payload = {})
      : code_(static_cast<int>(errorCase)), payload_(std::move(payload)) {}

  // Payload text `index`; empty past the end.
  const std::string& payload(std::size_t index) const {
    static const std::string none;
    return index < payload_.size() ? payload_[index] : none;
  }

 private:
  static constexpr bool inDeclarationOrder() {
    int position = 0;
    for (const auto& row : Derived::kTexts)
      if (static_cast<int>(row.errorCase) != position++) return false;
    return true;
  }

  int code_;
  std::vector<std::string> payload_;
};

}  // namespace aurelo
