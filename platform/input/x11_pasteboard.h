#pragma once
// The X11 CLIPBOARD selection as a Pasteboard.
//
// X11 keeps no clipboard contents in the server: the owning client serves
// every request itself. So the pasteboard runs a small owner thread with its
// own connection and a hidden window; while this process owns the selection
// that thread answers TARGETS, TIMESTAMP and each item type (large data in
// INCR steps), calling a promised item's provider on the owner thread. The
// change count moves with every owner change that XFixes reports, ours and
// other clients' alike, and each reading first syncs with the server so that
// a change another client made before the call is counted.
//
// Thread-safe: every operation is carried out on the owner thread; the
// caller's thread waits for it. The selection is released when the object
// goes (its connection closes), unless handOver() found a taker first.
// Throws InputError from the constructor when the display cannot be opened
// or lacks the XFixes extension.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "input/pasteboard.h"

namespace input {

class X11Pasteboard final : public Pasteboard {
 public:
  explicit X11Pasteboard(const std::optional<std::string>& displayName = std::nullopt,
                         const std::string& selection = "CLIPBOARD");
  ~X11Pasteboard() override;
  X11Pasteboard(const X11Pasteboard&) = delete;
  X11Pasteboard& operator=(const X11Pasteboard&) = delete;

  long changeCount() override;
  long clearContents() override;
  bool writeObjects(std::vector<PasteboardItem> items) override;
  std::vector<std::vector<Representation>> readItems() override;
  // Both in one step, so no reader's request falls between the take and
  // the items.
  bool setString(const std::string& text) override;
  bool replaceContents(std::vector<PasteboardItem> items);

  // Before this process ends while it still owns the selection: asks the
  // desktop's clipboard manager (CLIPBOARD_MANAGER, SAVE_TARGETS) to take
  // the contents, serving its requests for at most `limit`. True when a
  // manager confirmed; false when none runs, it refused, or time ran out.
  bool handOver(std::chrono::milliseconds limit);
  // Whether this process owns the selection now.
  bool ownsSelection();
  // Whether the server went away: every operation then fails at once (no
  // copy lands, nothing is read) and a new pasteboard is needed. Any thread.
  bool connectionLost() override;

  // Keeps what this process owns available after it ends: the clipboard
  // manager takes it (handOver with `handOverLimit`), or else a forked
  // background process with a connection of its own serves a copy until
  // another client takes the selection, and then ends; persist() returns
  // once that process has taken over (at most two seconds). The copy
  // resolves promised types once, now.
  struct Persisted {
    enum class How { notOwned, handedOver, served, failed };
    How how = How::notOwned;
    int server = 0;  // the serving process for `served`
  };
  Persisted persist(std::chrono::milliseconds handOverLimit);
  // Serves until another client takes the selection (or it was not ours).
  void serveUntilReplaced();

 private:
  class Owner;
  // Without a thread of its own: every call runs on the caller's thread
  // (the forked server, which must not start threads).
  X11Pasteboard(const std::optional<std::string>& displayName, const std::string& selection, bool ownThread);
  [[noreturn]] static void serveDetached(const std::string& displayName, const std::string& selection,
                                         const std::vector<std::vector<Representation>>& items);

  std::unique_ptr<Owner> owner_;
};

// The process's CLIPBOARD on $DISPLAY (process-wide), opened on first use
// and again after its server went away. Throws InputError when the display
// cannot be opened; the next call tries again.
std::shared_ptr<X11Pasteboard> generalPasteboard();

}  // namespace input
