// Every test of this program fails on a GLib warning, critical or error
// (the guard's own tests run in the agent's test program).
#include "support/glib_log_guard.h"

namespace {

[[maybe_unused]] const bool guarded = (support::installGLibLogGuard(), true);

}  // namespace
