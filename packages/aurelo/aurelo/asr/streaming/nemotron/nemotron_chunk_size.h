#pragma once
// NemotronChunkSize: the three chunk lengths for which English Nemotron
// streaming model folders are published, with the repository and the folder
// name inside it of each.
//
// Immutable value; safe to share.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "aurelo/download/repo.h"

namespace aurelo {

class NemotronChunkSize {
 public:
  enum class Case : int { ms2240, ms1120, ms560 };
  using enum Case;

  constexpr NemotronChunkSize(Case c) : case_(c) {}  // NOLINT: a case is a chunk size

  // Exactly 2240, 1120 or 560; absent for any other value.
  static std::optional<NemotronChunkSize> fromRawValue(int64_t rawValue);
  static const std::array<NemotronChunkSize, 3>& allCases();

  Case value() const { return case_; }
  int64_t rawValue() const;  // milliseconds
  Repo repo() const;
  std::string subdirectory() const;  // "nemotron_coreml_" + rawValue + "ms"

  friend bool operator==(NemotronChunkSize a, NemotronChunkSize b) { return a.case_ == b.case_; }

 private:
  Case case_;
};

}  // namespace aurelo
