#pragma once
// The owner of one X display connection, declared without Xlib's headers
// (whose macros, None and Bool among them, must not leak into callers).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _XDisplay Display;

namespace input {

struct DisplayCloser {
  void operator()(Display* display) const noexcept;
};
using UniqueDisplay = std::unique_ptr<Display, DisplayCloser>;

// Every open below first tries the display's connection setup apart
// (x11_setup_try.h): a server that accepts the connection and does not
// answer within a few seconds counts as one that cannot be opened, and what
// the X library says of a refusal never reaches standard error raw; it goes
// to the display refusal log, at most once per display and text until that
// display opens again. A server that goes away while the connection opens
// makes the open fail (no cause) and counts in lostConnections(). Any thread.

// Opens `name` (none: $DISPLAY). Throws InputError naming the display.
UniqueDisplay openDisplay(const std::optional<std::string>& name);

// Opens `name` (null or empty: $DISPLAY), or null when it cannot be opened.
UniqueDisplay openDisplayIfAvailable(const char* name);

// As above; when the display does not open, `cause` says why as far as
// anyone told: the X library's words (a server's refusal, such as
// "Authorization required, but no authorization protocol specified"),
// kDisplayDidNotAnswer, or nothing (no server there).
UniqueDisplay openDisplayIfAvailable(const char* name, std::string& cause);

inline constexpr std::string_view kDisplayDidNotAnswer = "the display did not answer";

// Where the X library's words on a display that does not open go, one line
// at a time without its line end. Process-wide; the default (and `log`
// none) writes the line to standard error. Any thread; calls may come from
// any thread.
void setDisplayRefusalLog(std::function<void(std::string_view line)> log);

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
