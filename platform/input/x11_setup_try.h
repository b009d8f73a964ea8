#pragma once
// A try of an X display's connection setup, made before Xlib opens the
// display. Xlib is not asked first for two reasons: on a server that accepts
// the connection and never answers it waits for ever, holding its
// process-wide lock (so every later open, and every change of error handler,
// in the whole process waits behind it); and a server's refusal goes
// straight from the library to descriptor 2, raw and followed by a blank
// line, however often it is the same.
//
// The try connects through XCB, which is what Xlib connects through (the
// same display names, the same cookie files), on a thread of its own with a
// file table of its own, whose descriptor 2 is a capture: so a silent server
// holds that one thread and no lock, and a refusal comes back as text while
// the process's standard error, and what other threads write there, stay as
// they are.
//
// Any thread; the tries' threads are named "x-setup-try". The try reads
// XAUTHORITY and HOME from the environment as it connects; a try still
// waiting on a connection that nobody refuses (an address that never
// answers) reads them when the connection is made, and so could race with a
// change of them.

#include <string>

#include "input/x11_display_handle.h"

namespace input {

struct SetupAnswer {
  bool accepted = false;
  // Why not, when not: the X library's words (trimmed), kDisplayDidNotAnswer,
  // or nothing (no server there, or a name the library cannot read).
  std::string cause;
};

// Whether the server behind `name` (a display name, not empty) accepts a
// connection now, as far as it answers within a few seconds. Tries of one
// name that overlap share one connection: a server that never answers keeps
// one thread waiting, and each try of it meanwhile waits only for what is
// left of the first one's time.
SetupAnswer trySetup(const std::string& name);

}  // namespace input
