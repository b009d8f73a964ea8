#pragma once
// Runs the text-entry stand-in (tests/fakes/text_entry) for a test and reads
// its lines (FakeProcess).

#include <string>

#include "fakes/fake_process.h"

namespace fakes {

class TextEntryProcess : public FakeProcess {
 public:
  TextEntryProcess(const std::string& text, int selectionStart, int selectionEnd)
      : FakeProcess("text-entry", {text, std::to_string(selectionStart), std::to_string(selectionEnd)},
                    std::chrono::seconds(10)) {}
};

}  // namespace fakes
