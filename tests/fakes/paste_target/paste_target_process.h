#pragma once
// Runs the paste-target stand-in (tests/fakes/paste_target) for a test and
// reads its lines (FakeProcess).

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_process.h"

namespace fakes {

class PasteTargetProcess : public FakeProcess {
 public:
  explicit PasteTargetProcess(const std::vector<std::string>& arguments = {})
      : FakeProcess("paste-target", arguments, std::chrono::seconds(5)) {}

  // "pasted <hex>" decoded, or none.
  static std::optional<std::string> pastedText(const std::optional<std::string>& line) {
    if (!line || line->rfind("pasted ", 0) != 0) return std::nullopt;
    std::string out;
    for (size_t i = 7; i + 1 < line->size(); i += 2) out.push_back(static_cast<char>(std::stoi(line->substr(i, 2), nullptr, 16)));
    return out;
  }
};

}  // namespace fakes
