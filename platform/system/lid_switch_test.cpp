/*
 * Exercises the ACPI reading alone, with logind switched off so the host's real lid cannot change
 * the result.
 */
#include "system/lid_switch.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace host {
namespace {

TEST(LidSwitchTest, ReadsTheAcpiSwitchesBelowTheRoot) {
  support::TempHome home;
  const LidSwitch lid({.root = home.root(), .askLogind = false});
  EXPECT_FALSE(lid.isClosed());  // no switch at all: a desktop
  const auto folder = home.root() / "proc" / "acpi" / "button" / "lid";
  support::writeText(folder / "LID0" / "state", "state:      open\n");
  EXPECT_FALSE(lid.isClosed());
  // LID0 still reads open, so one closed switch among several must be enough.
  support::writeText(folder / "LID1" / "state", "state:      closed\n");
  EXPECT_TRUE(lid.isClosed());
}

}  // namespace
}  // namespace host
