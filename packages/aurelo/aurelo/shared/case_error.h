#pragma once
// CaseError: the one form of the engine's error enumerations. An error type
// derives from CaseError<Itself>, declares its cases as an `enum class`
// (code() is a case's position) and its domain as `kDomain`
// ("Aurelo.<Type>"), and has one factory per case that names the case and
// gives its user-facing text, in which "{0}", "{1}", ... stand for the
// payload texts in the order the factory passes them:
//
//   class VadError : public CaseError<VadError> {
//    public:
//     enum class Case { modelProcessingFailed, notInitialized };
//     static constexpr std::string_view kDomain = "Aurelo.VadError";
//     static VadError modelProcessingFailed(std::string text) {
//       return VadError(Case::modelProcessingFailed, "Model processing failed: {0}", {std::move(text)});
//     }
//     static VadError notInitialized() { return VadError(Case::notInitialized, "VAD system not initialized"); }
//    private:
//     using CaseError::CaseError;
//   };
//
// description() is that text with the payload filled in. A type that
// callers ask for a typed payload (a count, a path) keeps that copy beside
// the texts.
//
// Immutable value; safe to share.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace aurelo {

// `text` with each "{n}" (n a single digit) replaced by payload[n], or by
// nothing where the payload has no such entry.
std::string fillCaseText(std::string_view text, const std::vector<std::string>& payload);

template <typename Derived>
class CaseError : public foundation::Error {
 public:
  std::string description() const override { return fillCaseText(text_, payload_); }
  std::string domain() const override { return std::string(Derived::kDomain); }
  int code() const override { return code_; }

 protected:
  // `text` is kept as a view: it must be a literal (or live as long).
  template <typename Case>
  CaseError(Case errorCase, std::string_view text, std::vector<std::string> payload = {})
      : code_(static_cast<int>(errorCase)), text_(text), payload_(std::move(payload)) {}

  // Payload text `index`; empty past the end.
  const std::string& payload(std::size_t index) const {
    static const std::string none;
    return index < payload_.size() ? payload_[index] : none;
  }

 private:
  int code_;
  std::string_view text_;
  std::vector<std::string> payload_;
};

}  // namespace aurelo
