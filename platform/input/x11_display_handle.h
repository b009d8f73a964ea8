#pragma once
// The owner of one X display connection, declared without Xlib's headers
// (whose macros, None and Bool among them, must not leak into callers).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace input {

struct DisplayCloser {
  void operator()(Display* display) const noexcept;
};
using UniqueDisplay = std::unique_ptr<Display, DisplayCloser>;

// Opens `name` (none: $DISPLAY). Throws InputError naming the display.
UniqueDisplay openDisplay(const std::optional<std::string>& name);

// Opens `name` (null: $DISPLAY), or null when it cannot be opened.
UniqueDisplay openDisplayIfAvailable(const char* name);

// Opens `name` as openDisplayIfAvailable does, but what the X library
// writes to standard error meanwhile (a server's refusal, such as
// "Authorization required, but no authorization protocol specified") is
// handed back in `libraryOutput` instead (up to 64 KiB), for a caller that
// looks again and again to tell once. Standard error is the process's: what
// another thread writes there while the connection opens lands in
// `libraryOutput` too, so the caller passes on what it does not expect.
UniqueDisplay openDisplayKeepingLibraryOutput(const char* name, std::string& libraryOutput);

// Whether the server behind `display` has gone (Xlib met an I/O error on
// it). Only the thread that met the loss may still call Xlib on it (every
// call answers at once with nothing); any other would wait for ever. Any
// thread may ask.
bool connectionLost(Display* display);
// How many connections of this process were lost so far: an owner of
// several compares it between passes. Any thread.
std::uint64_t lostConnections();
// Lets a connection opened elsewhere (the toolkit's) be lost as the layer's
// own are instead of ending the process, and takes the process-wide I/O
// error handler back from whoever replaced it. Call on the thread that
// owns `display`.
void keepAfterLoss(Display* display);
// The descriptor of `display`'s connection, for a loop to watch.
int connectionDescriptor(Display* display);

}  // namespace input
