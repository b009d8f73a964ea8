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

// The cookie file's name, taken only as an absolute path the manager had
// no need to quote.
TEST(AuthorityFromManagerEnvironment, TakesOnlyAPlainAbsolutePath) {
  const struct {
    const char* output;
    std::optional<std::string> authority;
  } rows[] = {
      {"DISPLAY=:0\nXAUTHORITY=/run/user/1000/gdm/Xauthority\n", "/run/user/1000/gdm/Xauthority"},
      {"XAUTHORITY=/tmp/xauth_AbCdEf", "/tmp/xauth_AbCdEf"},
      {"XAUTHORITY=.Xauthority\n", std::nullopt},
      {"XAUTHORITY=$'/tmp/a\\nb'\n", std::nullopt},
      {"XAUTHORITY=\n", std::nullopt},
      {"MYXAUTHORITY=/tmp/x\n", std::nullopt},
      {"XAUTHORITYX=/tmp/x\n", std::nullopt},
      {"DISPLAY=:0\n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output);
    EXPECT_EQ(authorityFromManagerEnvironment(row.output), row.authority);
  }
  EXPECT_EQ(authorityFromManagerEnvironment("XAUTHORITY=/" + std::string(5000, 'a') + "\n"), std::nullopt);
}

}  // namespace
}  // namespace stenor
