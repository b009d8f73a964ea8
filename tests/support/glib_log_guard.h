#pragma once
// A GLib warning, critical or error is a fault of ours: installGLibLogGuard()
// makes every such message fail the running test (it is still printed),
// and glibFaultLines() finds them in a child's standard error. Neither GTK
// nor the accessibility bridge emits one of its own on a bare Xvfb, so no
// message is let through.
// Header only: the test programs that link GLib include it. Test code only.

#include <glib.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace support {

// The level names GLib's default writer prints ("Gtk-CRITICAL **: ...").
inline bool isFaultLevel(GLogLevelFlags level) {
  return (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0;
}

// Lines of a child's standard error in GLib's own form that report a
// warning, critical or error; empty when none.
inline std::string glibFaultLines(const std::string& standardError) {
  std::string faults;
  std::string_view rest = standardError;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    for (std::string_view level : {"WARNING **: ", "CRITICAL **: ", "ERROR **: "}) {
      const std::size_t at = line.find(level);
      if (at == std::string_view::npos || at == 0) continue;
      // "(program:pid): Domain-LEVEL **: ...", or "** (program:pid): LEVEL **: ..."
      if (line[at - 1] == '-' || line[at - 1] == ' ') faults.append(line).append("\n");
    }
  }
  return faults;
}

inline GLogWriterOutput failingWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  if (isFaultLevel(level)) {
    std::string_view domain, text;
    for (gsize i = 0; i < count; ++i) {
      const std::string_view key = fields[i].key;
      if (fields[i].length >= 0) continue;  // only text fields name the domain and message
      if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
      if (key == "MESSAGE") text = static_cast<const char*>(fields[i].value);
    }
    ADD_FAILURE() << "GLib " << domain << " message: " << text;
  }
  return g_log_writer_standard_streams(level, fields, count, nullptr);
}

// Process-wide, once, before the toolkit starts (a static initialiser of
// the test program).
inline void installGLibLogGuard() { g_log_set_writer_func(failingWriter, nullptr, nullptr); }

}  // namespace support
