#pragma once
// The focused text element of an application, read from the accessibility
// bus (AT-SPI). Without a reachable bus every answer is "none".
//
//   if (auto focused = input::atspiFocusedText(pid)) use(focused->selectedText);
//
// Any thread: the questions go, one at a time, to the one thread that holds
// the process's bus connection.

#include <optional>
#include <string>

namespace input {

struct AtspiFocusedText {
  std::optional<std::string> selectedText;  // the first selection, as shown
};

// The focused accessible of the application whose process is `pid`, found
// by a bounded walk of its windows (depth, count and a short time limit, so a
// stuck application cannot hold the caller for more than a few seconds).
// None when there is no bus, no such application or no focused object, or
// when the bus did not answer in time.
std::optional<AtspiFocusedText> atspiFocusedText(int pid);

}  // namespace input
