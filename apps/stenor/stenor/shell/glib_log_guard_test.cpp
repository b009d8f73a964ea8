// Every test of this program fails on a GLib warning, critical or error.
#include "support/glib_log_guard.h"

#include <gtest/gtest-spi.h>

namespace {

// Set while the program's globals are initialised, before main runs a test. The comma expression
// turns the call into a value that a global can hold.
const bool guarded = (support::installGLibLogGuard(), true);

TEST(GLibLogGuard, FailsTheTestOnAWarningOrCritical) {
  ASSERT_TRUE(guarded);
  // The macro catches the failure that the guard raises and passes if there is exactly one with
  // this text.
  EXPECT_NONFATAL_FAILURE(g_critical("a critical of ours"), "a critical of ours");
  EXPECT_NONFATAL_FAILURE(g_log("Gtk", G_LOG_LEVEL_WARNING, "a warning of ours"), "a warning of ours");
  g_message("a message is no fault");
}

TEST(GLibLogGuard, FindsFaultLinesInAChildsStandardError) {
  struct Case {
    const char* err;
    bool fault;
  };
  const Case cases[] = {
      {"(stenor:42): GLib-GObject-CRITICAL **: 13:01:02.345: instance with invalid (NULL) class pointer\n", true},
      {"(stenor:42): Gtk-WARNING **: 13:01:02.345: a warning\n", true},
      {"** (stenor:42): CRITICAL **: 13:01:02.345: a critical without a domain\n", true},
      {"(stenor:42): dbind-WARNING **: 13:01:02.345: Couldn't connect to accessibility bus: Failed\n", true},
      {"contract server listening at agent.sock\n** Message: 13:01:02.345: hello\n", false},
  };
  // The cases cover lines with and without a log domain; ordinary output and plain messages must
  // not count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(!support::glibFaultLines(c.err).empty(), c.fault);
  }
}

}  // namespace
