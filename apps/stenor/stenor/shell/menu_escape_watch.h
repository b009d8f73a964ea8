#pragma once
// MenuEscapeWatch: which Escape presses went to one of the agent's own menus
// (the bar's, its Cleanup chip's, the status item's where the agent shows it
// itself). An open menu holds the keyboard, so the X server hands it every
// key press and Escape closes it; the desktop's copy of the same press, which
// the Escape controller reads on a connection and a thread of its own,
// reaches the main thread before or after the menu's, even once the menu has
// closed. So each menu of the process marks the Escape it takes by the
// press's server time, before it handles it, and a press is the menu's when
// a menu is open as its copy is seen or when a menu marked its time.
//
//   MenuEscapeWatch menus;
//   CaptureEscapeController escape(cancel, keys, [&](std::uint32_t time) { return menus.tookPress(time); });
//
// Main thread only (the toolkit's), made once the toolkit runs; while it
// lives it watches the key presses of every GtkMenu of the process.

#include <array>
#include <cstddef>
#include <cstdint>

namespace stenor {

class MenuEscapeWatch {
 public:
  MenuEscapeWatch();
  ~MenuEscapeWatch();
  MenuEscapeWatch(const MenuEscapeWatch&) = delete;
  MenuEscapeWatch& operator=(const MenuEscapeWatch&) = delete;

  // Whether the key press at server time `time` (in milliseconds) went to
  // a menu of ours.
  bool tookPress(std::uint32_t time) const;

  // Records an Escape a menu took; the toolkit's hook calls it.
  void took(std::uint32_t time);

 private:
  // A copy comes within moments of its press: the last few presses suffice.
  std::array<std::uint32_t, 8> taken_{};
  std::size_t count_ = 0;  // presses recorded, the newest at (count_ - 1) % size
  void* menuClass_;
  unsigned long hook_;
};

}  // namespace stenor
