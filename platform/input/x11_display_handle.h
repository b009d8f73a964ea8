#pragma once
// The owner of one X display connection, declared without Xlib's headers
// (whose macros, None and Bool among them, must not leak into callers).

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

}  // namespace input
