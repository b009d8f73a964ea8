#pragma once
// LidSwitch: whether the laptop's lid is closed, in place of the platform's
// power-management clamshell state. It asks logind (LidClosed on the system
// bus) when asked to and the bus answers within half a second, else reads
// the ACPI lid switches below the root ("proc/acpi/button/lid/<LID>/state",
// "state:      closed"). No lid at all reads as open.
//
// Immutable; safe on any thread. Each call reads afresh and never throws.

#include <filesystem>

namespace host {

class LidSwitch {
 public:
  struct Options {
    std::filesystem::path root = "/";  // where proc/acpi/... is looked for
    bool askLogind = true;
  };

  LidSwitch() : LidSwitch(Options{}) {}
  explicit LidSwitch(Options options) : options_(std::move(options)) {}

  bool isClosed() const;

 private:
  Options options_;
};

}  // namespace host
