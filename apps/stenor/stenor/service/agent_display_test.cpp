#include "stenor/service/agent_display.h"

#include <gtest/gtest.h>

namespace stenor {
namespace {

// What `systemctl --user show-environment` may print, and the display the
// agent takes from it: only a plain name, never a value a shell or Xlib
// would read as more than one.
TEST(DisplayFromManagerEnvironment, TakesOnlyAPlainDisplayName) {
  const struct {
    const char* output;
    std::optional<std::string> display;
  } rows[] = {
      {"DISPLAY=:0\n", ":0"},
      {"HOME=/home/ana\nDISPLAY=:1.0\nXAUTHORITY=/run/user/1000/xauth\n", ":1.0"},
      {"DISPLAY=localhost:10.0", "localhost:10.0"},
      {"HOME=/home/ana\nLANG=C.UTF-8\n", std::nullopt},
      {"XDISPLAY=:3\n", std::nullopt},
      {"DISPLAY=\n", std::nullopt},
      {"DISPLAY=0\n", std::nullopt},  // no colon: not a display
      {"DISPLAY=$':0\\nrm -rf ~'\n", std::nullopt},
      {"DISPLAY=:0 :1\n", std::nullopt},
      {"DISPLAY=:0;reboot\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output);
    EXPECT_EQ(displayFromManagerEnvironment(row.output), row.display);
  }
  EXPECT_EQ(displayFromManagerEnvironment("DISPLAY=:" + std::string(300, '1') + "\n"), std::nullopt);
}

}  // namespace
}  // namespace stenor
