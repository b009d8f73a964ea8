/*
 * Turns two sources into one plain bool. A failure on either path ends as an empty optional or as
 * an open lid, so callers see no error.
 */
#include "system/lid_switch.h"

#include <systemd/sd-bus.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace host {
namespace {

constexpr uint64_t kLogindTimeoutMicroseconds = 500'000;

// logind's reading, or nothing when there is no bus or no logind on it.
std::optional<bool> logindLidClosed() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  sd_bus_set_method_call_timeout(bus, kLogindTimeoutMicroseconds);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // sd-bus writes a 'b' property through an int pointer, so a bool here would be overrun.
  int closed = 0;
  const int r = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "LidClosed", &error, 'b', &closed);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (r < 0) return std::nullopt;
  return closed != 0;
}

bool acpiLidClosed(const std::filesystem::path& folder) {
  std::error_code ec;
  // A folder that cannot be opened sets ec, which ends the loop before its first pass.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream state(it->path() / "state");
    std::stringstream text;
    text << state.rdbuf();
    if (text.str().find("closed") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool LidSwitch::isClosed() const {
  if (options_.askLogind) {
    // This tests for a value, not for true: an open lid reported by logind returns false here
    // without reading ACPI.
    if (auto closed = logindLidClosed()) return *closed;
  }
  return acpiLidClosed(options_.root / "proc" / "acpi" / "button" / "lid");
}

}  // namespace host
