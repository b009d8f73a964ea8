/*
 * Owns an X selection on behalf of the process, serves its contents to other clients and reads
 * theirs. Calls that touch the contents are queued to the Owner's thread and wait for their
 * result, so contents and ownership need no lock; the mutex guards the queue and the stop flag.
 * That thread alternates between tasks and X events, and goes on serving events while a task waits
 * for an answer. In the forked server the same code runs inline, without a thread. Ownership is
 * settled from pending events before it is relied on, and the selection is taken before items are
 * added.
 */
#include "input/x11_pasteboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "foundation/unique_fd.h"
#include "input/input_error.h"
#include "input/x11_connection.h"

namespace input {

namespace {

using Steady = std::chrono::steady_clock;

// Data above this goes out in INCR steps of kIncrChunk bytes, well below
// any server's request limit.
constexpr size_t kIncrThreshold = 256 * 1024;
constexpr size_t kIncrChunk = 64 * 1024;
// How long one conversion from another owner may take before its type is
// given up (a hung owner must not hold the insertion).
constexpr std::chrono::milliseconds kFetchLimit{500};
// An INCR transfer still unfinished after this long is dropped.
constexpr std::chrono::seconds kAbandonedTransfer{60};

// Latin-1 for readers that ask for STRING; characters beyond it become "?".
std::string latin1FromUTF8(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A byte below 0xC0 is copied as it stands, which covers ASCII.
    unsigned code = c;
    size_t length = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < text.size()) {
      // Two bytes join into one code: C3 A9 gives (3 << 6) | 0x29 = 0xE9, which Latin-1 has, while
      // C4 80 gives 0x100 and becomes "?".
      code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      length = 2;
    } else if (c >= 0xE0) {
      length = c < 0xF0 ? 3 : 4;
      // Longer sequences lie beyond Latin-1, so any value from 0x100 up will do; the whole
      // sequence is skipped and leaves a single "?".
      code = 0x100;
    }
    out.push_back(code < 0x100 ? static_cast<char>(code) : '?');
    i += length;
  }
  return out;
}

// One property as read from our window. Only the member that fits the format is filled; any other
// format leaves both empty.
struct Fetched {
  Atom type = None;
  int format = 0;
  std::string bytes;                // format 8
  std::vector<unsigned long> longs;  // format 32
};

// The forked server (the one owner without a thread of its own) may start no
// thread, so it opens its display untried: its parent has just used it.
UniqueDisplay openOwnersDisplay(const std::optional<std::string>& name, bool ownThread) {
  if (ownThread) return openDisplay(name);
  UniqueDisplay display = openDisplayUntried(name ? name->c_str() : nullptr);
  // The untried open reports failure with null; the constructor's callers expect the exception
  // that openDisplay() throws.
  if (!display) throw InputError("cannot open the X display \"" + name.value_or("") + "\"");
  return display;
}

}  // namespace

// After construction one thread makes the Xlib calls on this connection: its own, or the caller's
// when it was made without one. Only lost() is asked directly from other threads.
class X11Pasteboard::Owner {
 public:
  Owner(X11Pasteboard& board, const std::optional<std::string>& displayName, const std::string& selection,
        bool ownThread);
  ~Owner();

  // Runs `f` on the owner thread and hands back its result.
  template <class F>
  auto call(F f) -> decltype(f());

  long changeCount();
  long clearContents();
  bool writeObjects(std::vector<PasteboardItem> items);
  std::vector<std::vector<Representation>> readItems();
  bool handOver(std::chrono::milliseconds limit);
  // As of the last event handled; call changeCount() first for the present state.
  bool owns() const { return owned_; }
  bool lost() const { return input::connectionLost(x_); }
  Persisted persist(std::chrono::milliseconds limit);
  void serveUntilReplaced();

 private:
  void run();
  void drainTasks();
  void drainEvents();
  void handleEvent(XEvent& event);
  bool waitForEvent(const std::function<bool(const XEvent&)>& match, XEvent& out, Steady::time_point deadline);
  Time serverTime();
  void serve(const XSelectionRequestEvent& request);
  bool answer(Window requestor, Atom target, Atom property);
  std::optional<std::string> itemData(const std::string& type);
  // The types a reader can ask for, aliases included.
  std::vector<Atom> dataTargets();
  void continueOutgoing(Window window, Atom property);
  std::optional<Fetched> readTransfer();
  std::optional<Fetched> fetch(Atom selection, Atom target, Time time);
  std::vector<std::vector<Representation>> readLocal();

  X11Pasteboard& board_;
  UniqueDisplay display_;
  // Set from display_, so it must stay declared after it. It never changes afterwards, which lets
  // lost() read it from any thread.
  Display* x_;
  Window window_ = None;
  int fixesEventBase_ = 0;
  Atom selection_, targets_, timestamp_, multiple_, incr_, utf8_, text_, string_, transfer_, clock_, manager_,
      saveTargets_;

  // Owner thread only.
  bool owned_ = false;
  // Server time of our last take. Requests and change notices stamped earlier belong to a previous
  // owner.
  Time ownedSince_ = CurrentTime;
  long changeCount_ = 0;
  // Order matters: the first item that yields a type supplies it to readers.
  std::vector<PasteboardItem> items_;
  // A large answer under way, found again by requestor and property. It holds its own copy of the
  // data, so it can finish after the contents were replaced.
  struct Outgoing {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    size_t offset = 0;
    Steady::time_point started = Steady::now();
  };
  std::vector<Outgoing> outgoing_;

  std::mutex mu_;
  // Entries refer to a task on the waiting caller's stack, not to a copy.
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  foundation::UniqueFd wake_;
  std::thread thread_;
};

X11Pasteboard::Owner::Owner(X11Pasteboard& board, const std::optional<std::string>& displayName,
                            const std::string& selection, bool ownThread)
    : board_(board), display_(openOwnersDisplay(displayName, ownThread)), x_(display_.get()), wake_(eventfd(0, EFD_CLOEXEC)) {
  int errorBase = 0;
  // This check and the next come before the thread starts, so a throw leaves no thread to stop.
  if (!XFixesQueryExtension(x_, &fixesEventBase_, &errorBase))
    throw InputError("the X display has no XFixes extension");
  if (wake_.get() < 0) throw InputError("cannot create the clipboard thread's wake-up descriptor");
  selection_ = internAtom(x_, selection.c_str());
  targets_ = internAtom(x_, "TARGETS");
  timestamp_ = internAtom(x_, "TIMESTAMP");
  multiple_ = internAtom(x_, "MULTIPLE");
  incr_ = internAtom(x_, "INCR");
  utf8_ = internAtom(x_, "UTF8_STRING");
  text_ = internAtom(x_, "TEXT");
  string_ = XA_STRING;
  transfer_ = internAtom(x_, "_VANTLE_SELECTION");
  clock_ = internAtom(x_, "_VANTLE_CLOCK");
  manager_ = internAtom(x_, "CLIPBOARD_MANAGER");
  saveTargets_ = internAtom(x_, "SAVE_TARGETS");
  // Never mapped, so never seen: it exists to own the selection and to receive converted data.
  window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), -10, -10, 1, 1, 0, 0, 0);
  // serverTime() and the stepwise reads in fetch() wait for PropertyNotify on this window and
  // would time out without this mask.
  XSelectInput(x_, window_, PropertyChangeMask);
  // SelectionClear reaches only an owner that lost the selection. These notices also tell of
  // changes between other clients, which changeCount() has to count.
  XFixesSelectSelectionInput(x_, window_, selection_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // The server has handled the subscriptions when this returns, so a change made after
  // construction is not missed.
  XSync(x_, False);
  // Last, because run() uses the fields set above.
  if (ownThread) thread_ = std::thread([this] { run(); });
}

X11Pasteboard::Owner::~Owner() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  // Joined before the members are destroyed, so the connection is not closed while the loop still
  // uses it.
  thread_.join();
}

template <class F>
auto X11Pasteboard::Owner::call(F f) -> decltype(f()) {
  // Inline, or a provider calling back from the owner thread.
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return f();
  // An exception from f is stored in the task and thrown again by get() in the calling thread.
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  {
    std::lock_guard lock(mu_);
    tasks_.push_back([&task] { task(); });
  }
  // The counter stays readable until it is read, so a wake-up sent while the loop is busy still
  // ends its next poll.
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  return result.get();
}

void X11Pasteboard::Owner::run() {
  for (;;) {
    drainTasks();
    {
      // Looked at after the queue is drained, so tasks queued before the stop still get their
      // results.
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    // Must come right before the poll: Xlib may already have read events into its own queue, and
    // the socket does not show those as readable.
    drainEvents();
    // A lost connection stays readable for ever; only the callers wake us then.
    const bool lost = input::connectionLost(x_);
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {ConnectionNumber(x_), POLLIN, 0}};
    if (poll(fds, lost ? 1 : 2, -1) < 0 && errno != EINTR) return;
    // One read resets the counter however many callers wrote; drainTasks() then empties the whole
    // queue.
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      (void)!read(wake_.get(), &count, sizeof count);
    }
  }
}

void X11Pasteboard::Owner::drainTasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run without the lock, so other threads can queue work meanwhile.
    task();
  }
}

void X11Pasteboard::Owner::drainEvents() {
  // XPending also sends buffered requests, and a count above 0 means XNextEvent will not block.
  while (XPending(x_) > 0) {
    XEvent event;
    XNextEvent(x_, &event);
    handleEvent(event);
  }
}

void X11Pasteboard::Owner::handleEvent(XEvent& event) {
  // The extension's event numbers start at a base the server assigns, so this cannot be a case of
  // the switch below.
  if (event.type == fixesEventBase_ + XFixesSelectionNotify) {
    const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    // Our own takes were counted when made, and a notice of a change that
    // our later take already replaced is stale. Any other owner change (a
    // new owner, or the owner gone) replaced the contents. Ownership itself
    // ends only with SelectionClear.
    if (notice.selection != selection_ || notice.owner == window_) return;
    // After our take at 500, a notice stamped 480 is skipped and one stamped 510 counts.
    if (owned_ && notice.selection_timestamp < ownedSince_) return;
    ++changeCount_;
    return;
  }
  switch (event.type) {
    case SelectionRequest:
      serve(event.xselectionrequest);
      break;
    case SelectionClear:
      if (event.xselectionclear.selection == selection_) {
        // Transfers in outgoing_ are left alone and run to their end.
        owned_ = false;
        items_.clear();
      }
      break;
    case PropertyNotify:
      // Deletions on our own window arrive here as well; continueOutgoing() ignores pairs it does
      // not know.
      if (event.xproperty.state == PropertyDelete) continueOutgoing(event.xproperty.window, event.xproperty.atom);
      break;
    default:
      break;
  }
}

// Returns the first event that `match` accepts, or false at the deadline or on a lost connection.
// Other events go through handleEvent(), so ownership and contents may have changed by the time it
// returns.
bool X11Pasteboard::Owner::waitForEvent(const std::function<bool(const XEvent&)>& match, XEvent& out,
                                        Steady::time_point deadline) {
  for (;;) {
    while (XPending(x_) > 0) {
      XNextEvent(x_, &out);
      // The accepted event is not passed to handleEvent(); whoever matches one that changes state
      // must apply the change itself, as persist() does.
      if (match(out)) return true;
      handleEvent(out);  // keep serving while we wait
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0 || input::connectionLost(x_)) return false;
    pollfd fd{ConnectionNumber(x_), POLLIN, 0};
    // Sleeps in slices, so a loss is noticed about once a second: 500 ms left polls for 501, and
    // 5000 ms left polls for 1001.
    poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)) + 1);
  }
}

// The server's time now, as ICCCM asks owners to use: a zero-length append
// to our own window comes back as a PropertyNotify carrying it.
Time X11Pasteboard::Owner::serverTime() {
  XChangeProperty(x_, window_, clock_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  XFlush(x_);
  XEvent event;
  // Bounded, unlike XIfEvent, which waits for ever on a lost connection.
  const bool answered = waitForEvent(
      [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == clock_;
      },
      event, Steady::now() + kFetchLimit);
  // CurrentTime is 0. A take made with it sets ownedSince_ to 0, and serve() then refuses no
  // request for its age.
  return answered ? event.xproperty.time : CurrentTime;
}

long X11Pasteboard::Owner::changeCount() {
  // Events the server sent before this round trip are queued once it returns.
  XSync(x_, False);
  drainEvents();
  return changeCount_;
}

long X11Pasteboard::Owner::clearContents() {
  changeCount();  // earlier changes by others are counted before our take
  const Time now = serverTime();
  XSetSelectionOwner(x_, selection_, window_, now);
  // The server ignores a take stamped earlier than the last owner change, so the outcome has to be
  // asked for.
  owned_ = XGetSelectionOwner(x_, selection_) == window_;
  if (owned_) ownedSince_ = now;
  items_.clear();
  // Counted even when the take failed, since the local items are gone. With a count of 4 and one
  // unseen change by another client, the call above makes it 5 and this returns 6. The server's
  // notice of our own take is not counted again.
  return ++changeCount_;
}

bool X11Pasteboard::Owner::writeObjects(std::vector<PasteboardItem> items) {
  // Items are appended while we own the selection. Without ownership a take comes first, and it
  // empties the list.
  if (!owned_) clearContents();
  if (!owned_) return false;
  for (auto& item : items) items_.push_back(std::move(item));
  return true;
}

std::vector<Atom> X11Pasteboard::Owner::dataTargets() {
  std::vector<Atom> atoms;
  auto add = [&](const std::string& name) {
    const Atom atom = internAtom(x_, name.c_str());
    // Two items can offer the same type; readers see each target once, in order of first
    // appearance.
    if (std::find(atoms.begin(), atoms.end(), atom) == atoms.end()) atoms.push_back(atom);
  };
  for (const PasteboardItem& item : items_) {
    const auto types = item.types();
    for (const std::string& type : types) add(type);
    if (std::find(types.begin(), types.end(), kPlainTextType) != types.end())
      for (const std::string& alias : plainTextAliases()) add(alias);
  }
  return atoms;
}

std::optional<std::string> X11Pasteboard::Owner::itemData(const std::string& type) {
  for (const PasteboardItem& item : items_) {
    auto data = resolveItemData(board_, item, type);
    if (!data) continue;
    const auto types = item.types();
    // STRING as an alias of plain text needs converting; an item that declares STRING itself has
    // its bytes passed on unchanged.
    if (type == "STRING" && std::find(types.begin(), types.end(), "STRING") == types.end())
      return latin1FromUTF8(*data);
    return data;
  }
  return std::nullopt;
}

// Writes the answer into the requestor's property. False means nothing was written and serve()
// refuses the request.
bool X11Pasteboard::Owner::answer(Window requestor, Atom target, Atom property) {
  if (target == targets_) {
    std::vector<Atom> atoms{targets_, timestamp_};
    for (Atom atom : dataTargets())
      if (std::find(atoms.begin(), atoms.end(), atom) == atoms.end()) atoms.push_back(atom);
    XChangeProperty(x_, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    return true;
  }
  if (target == timestamp_) {
    // Xlib reads format 32 data as an array of long, whatever the width of long, so the value
    // needs a variable of that type.
    const long time = static_cast<long>(ownedSince_);
    XChangeProperty(x_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
    return true;
  }
  if (target == multiple_) return false;  // not offered in TARGETS
  auto data = itemData(atomName(x_, target));
  if (!data) return false;
  // With TEXT the owner picks the encoding, and the property's type tells the reader which one it
  // got.
  const Atom type = target == text_ ? utf8_ : target;
  if (data->size() <= kIncrThreshold) {
    XChangeProperty(x_, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
    return true;
  }
  // Selected before the INCR property is written: the reader's deletion of it starts the transfer
  // and would go unseen otherwise.
  XSelectInput(x_, requestor, PropertyChangeMask);
  const long size = static_cast<long>(data->size());
  XChangeProperty(x_, requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                  1);
  // A requestor that vanished mid-transfer never asks for the rest.
  std::erase_if(outgoing_, [](const Outgoing& o) { return Steady::now() - o.started > kAbandonedTransfer; });
  // Keeps the real type for the pieces; the property written above has the type INCR.
  outgoing_.push_back({requestor, property, type, std::move(*data)});
  return true;
}

void X11Pasteboard::Owner::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = x_;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Obsolete clients name no property: the target doubles as it.
  const Atom property = request.property == None ? request.target : request.property;
  X11ErrorTrap trap;  // the requestor may be gone by now
  // With ownership since 500, a request stamped 450 is refused, while 510 or CurrentTime is
  // answered.
  const bool current = request.time == CurrentTime || request.time >= ownedSince_;
  if (owned_ && request.selection == selection_ && current && answer(request.requestor, request.target, property))
    reply.property = property;
  // Sent for refusals too, with property None, so the reader need not wait for a timeout. On
  // success the data is already in place.
  XSendEvent(x_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(x_);
}

// One INCR step: the requestor deleted the property, so the next piece (an
// empty one at the end) goes in.
void X11Pasteboard::Owner::continueOutgoing(Window window, Atom property) {
  auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                         [&](const Outgoing& o) { return o.requestor == window && o.property == property; });
  if (it == outgoing_.end()) return;
  X11ErrorTrap trap;
  // 300000 bytes go out as four pieces of 65536, one of 37856 and an empty one that marks the end.
  const size_t chunk = std::min(kIncrChunk, it->data.size() - it->offset);
  XChangeProperty(x_, window, property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(chunk));
  it->offset += chunk;
  if (chunk == 0) {
    // Deletions on that window no longer matter once the empty piece is written.
    XSelectInput(x_, window, NoEventMask);
    outgoing_.erase(it);
  }
  XFlush(x_);
}

std::optional<Fetched> X11Pasteboard::Owner::readTransfer() {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The True argument deletes the property once it is read, which is also the signal an INCR
  // sender waits for before its next piece.
  if (XGetWindowProperty(x_, window_, transfer_, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success)
    return std::nullopt;
  // A property that does not exist comes back with type None and format 0, not as a failure.
  Fetched out{type, format, {}, {}};
  if (format == 8) out.bytes.assign(reinterpret_cast<const char*>(data), count);
  if (format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.longs.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<Fetched> X11Pasteboard::Owner::fetch(Atom selection, Atom target, Time time) {
  const auto deadline = Steady::now() + kFetchLimit;
  // Clears what an earlier transfer may have left, so that it is not read as the new answer.
  XDeleteProperty(x_, window_, transfer_);
  XConvertSelection(x_, selection, target, transfer_, window_, time);
  XEvent event;
  const bool answered = waitForEvent(
      [&](const XEvent& e) {
        // Matching the target as well keeps a late answer to an earlier, given-up type from being
        // taken for this one.
        return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == selection &&
               e.xselection.target == target;
      },
      event, deadline);
  if (!answered || event.xselection.property == None) return std::nullopt;
  // When the type is INCR, this read deletes the marker and so asks for the first piece.
  auto first = readTransfer();
  if (!first || first->type != incr_) return first;
  Fetched whole;
  for (;;) {
    const bool more = waitForEvent(
        [&](const XEvent& e) {
          // Our own reads delete the property and raise PropertyNotify too; only a new value means
          // another piece is there.
          return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == transfer_ &&
                 e.xproperty.state == PropertyNewValue;
        },
        event, Steady::now() + kFetchLimit);
    // Each piece gets a fresh limit, so a long transfer may take longer than kFetchLimit as long
    // as it keeps moving.
    if (!more) return std::nullopt;
    auto piece = readTransfer();
    if (!piece) return std::nullopt;
    if (piece->bytes.empty() && piece->longs.empty()) return whole;
    whole.type = piece->type;
    whole.format = piece->format;
    whole.bytes += piece->bytes;
  }
}

// Keeps the items separate. Types that yield no data are left out, and so is an item left with
// none.
std::vector<std::vector<Pasteboard::Representation>> X11Pasteboard::Owner::readLocal() {
  std::vector<std::vector<Representation>> out;
  for (const PasteboardItem& item : items_) {
    std::vector<Representation> representations;
    for (const std::string& type : item.types())
      if (auto data = resolveItemData(board_, item, type)) representations.push_back({type, std::move(*data)});
    if (!representations.empty()) out.push_back(std::move(representations));
  }
  return out;
}

std::vector<std::vector<Pasteboard::Representation>> X11Pasteboard::Owner::readItems() {
  changeCount();  // settles who owns the selection now
  // Read directly, because a read through the selection would flatten several items into one.
  if (owned_) return readLocal();
  if (XGetSelectionOwner(x_, selection_) == None) return {};
  const auto targets = fetch(selection_, targets_, CurrentTime);
  // An owner that hangs ends the read here after one limit of 500 ms, before any single type is
  // asked for.
  if (!targets || targets->format != 32) return {};
  // Targets that describe the selection or act on it instead of carrying contents. Converting
  // DELETE, for one, would ask the owner to remove its data.
  const std::vector<Atom> meta{targets_,
                               timestamp_,
                               multiple_,
                               saveTargets_,
                               internAtom(x_, "DELETE"),
                               internAtom(x_, "INSERT_SELECTION"),
                               internAtom(x_, "INSERT_PROPERTY")};
  std::vector<Atom> seen;
  std::vector<Representation> representations;
  for (unsigned long value : targets->longs) {
    const Atom target = static_cast<Atom>(value);
    if (std::find(meta.begin(), meta.end(), target) != meta.end()) continue;
    if (std::find(seen.begin(), seen.end(), target) != seen.end()) continue;
    seen.push_back(target);
    // Only byte data round-trips; lists of atoms or numbers are left out.
    const auto data = fetch(selection_, target, CurrentTime);
    // A type that was refused or timed out is skipped, and the others are still returned.
    if (data && data->format == 8) representations.push_back({atomName(x_, target), data->bytes});
  }
  if (representations.empty()) return {};
  return {representations};
}

bool X11Pasteboard::Owner::handOver(std::chrono::milliseconds limit) {
  changeCount();
  if (!owned_ || XGetSelectionOwner(x_, manager_) == None) return false;
  // The manager reads which targets to keep from this property.
  const std::vector<Atom> keep = dataTargets();
  XChangeProperty(x_, window_, transfer_, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(keep.data()), static_cast<int>(keep.size()));
  XConvertSelection(x_, manager_, saveTargets_, transfer_, window_, ownedSince_);
  XEvent event;
  // The manager fetches the contents by ordinary requests before it answers, and this wait serves
  // them.
  const bool answered = waitForEvent(
      [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == manager_;
      },
      event, Steady::now() + limit);
  // Property None is the manager's refusal; the caller then still has to keep the contents alive
  // itself.
  return answered && event.xselection.property != None;
}

void X11Pasteboard::Owner::serveUntilReplaced() {
  // Handles events Xlib has already queued; the first poll below would not see them and could
  // sleep on.
  changeCount();
  while (owned_ && !input::connectionLost(x_)) {
    pollfd fd{ConnectionNumber(x_), POLLIN, 0};
    poll(&fd, 1, -1);
    drainEvents();
  }
}

// Tries the cheapest way first: nothing to do without ownership, then the clipboard manager, and a
// forked server last.
X11Pasteboard::Persisted X11Pasteboard::Owner::persist(std::chrono::milliseconds limit) {
  changeCount();
  if (!owned_) return {};
  if (handOver(limit)) return {Persisted::How::handedOver, 0};
  // Resolved before the fork, so the child receives finished bytes and calls no provider of the
  // parent.
  const auto items = readLocal();
  const std::string displayName = DisplayString(x_);
  const std::string selection = atomName(x_, selection_);
  // Forked from this thread between Xlib calls, so no Xlib lock is held;
  // the child opens its own connection.
  const pid_t child = fork();
  if (child < 0) return {Persisted::How::failed, 0};
  // serveDetached() ends in _exit, so the child never runs the code below.
  if (child == 0) X11Pasteboard::serveDetached(displayName, selection, items);
  // Returns once the server has taken over, so the selection is never
  // without an owner after this process ends.
  XEvent event;
  const bool taken = waitForEvent(
      [&](const XEvent& e) { return e.type == SelectionClear && e.xselectionclear.selection == selection_; }, event,
      Steady::now() + std::chrono::seconds(2));
  // The wait took the SelectionClear for itself, so the change handleEvent() would have made is
  // made here.
  if (taken) {
    owned_ = false;
    items_.clear();
  }
  return {Persisted::How::served, static_cast<int>(child)};
}

X11Pasteboard::X11Pasteboard(const std::optional<std::string>& displayName, const std::string& selection)
    : X11Pasteboard(displayName, selection, true) {}

X11Pasteboard::X11Pasteboard(const std::optional<std::string>& displayName, const std::string& selection,
                             bool ownThread)
    : owner_(std::make_unique<Owner>(*this, displayName, selection, ownThread)) {}

// The forked server's whole life: nothing of the parent but this code runs,
// it starts no thread (the parent had several), and none of the parent's
// descriptors stay open (its X connections least of all, on which a byte
// from here would corrupt the parent's stream).
void X11Pasteboard::serveDetached(const std::string& displayName, const std::string& selection,
                                  const std::vector<std::vector<Representation>>& items) {
  // Descriptors 0 to 2 are not closed but pointed at /dev/null below, so a later open cannot land
  // on a standard stream.
  close_range(3, ~0U, 0);
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  try {
    // Without a thread of its own, so each call on this board runs inline.
    X11Pasteboard board(displayName, selection, false);
    std::vector<PasteboardItem> copies;
    for (const auto& item : items) {
      PasteboardItem copy;
      for (const auto& representation : item) copy.setData(representation.type, representation.data);
      copies.push_back(std::move(copy));
    }
    // Taking the selection sends the parent the SelectionClear that persist() waits for.
    board.replaceContents(std::move(copies));
    board.serveUntilReplaced();
  } catch (...) {
    // Nobody to tell: the contents are simply gone, as with no server.
  }
  // Also reached after an exception; skips the exit handlers and static destructors copied from
  // the parent.
  _exit(0);
}

// Defined here because unique_ptr needs the complete Owner to destroy it.
X11Pasteboard::~X11Pasteboard() = default;

long X11Pasteboard::changeCount() {
  return owner_->call([this] { return owner_->changeCount(); });
}

long X11Pasteboard::clearContents() {
  return owner_->call([this] { return owner_->clearContents(); });
}

bool X11Pasteboard::writeObjects(std::vector<PasteboardItem> items) {
  return owner_->call([this, &items] { return owner_->writeObjects(std::move(items)); });
}

std::vector<std::vector<Pasteboard::Representation>> X11Pasteboard::readItems() {
  return owner_->call([this] { return owner_->readItems(); });
}

bool X11Pasteboard::replaceContents(std::vector<PasteboardItem> items) {
  // Clearing and writing form one task, so no other caller's task can come between them.
  return owner_->call([this, &items] {
    owner_->clearContents();
    return owner_->writeObjects(std::move(items));
  });
}

bool X11Pasteboard::setString(const std::string& text) {
  PasteboardItem item;
  item.setString(text);
  std::vector<PasteboardItem> items;
  items.push_back(std::move(item));
  return replaceContents(std::move(items));
}

bool X11Pasteboard::handOver(std::chrono::milliseconds limit) {
  return owner_->call([this, limit] { return owner_->handOver(limit); });
}

// Not queued, so it answers at once even while the owner thread is busy with a long task.
bool X11Pasteboard::connectionLost() { return owner_->lost(); }

bool X11Pasteboard::ownsSelection() {
  return owner_->call([this] {
    owner_->changeCount();
    return owner_->owns();
  });
}

X11Pasteboard::Persisted X11Pasteboard::persist(std::chrono::milliseconds handOverLimit) {
  return owner_->call([this, handOverLimit] { return owner_->persist(handOverLimit); });
}

void X11Pasteboard::serveUntilReplaced() {
  // On a clipboard with its own thread this occupies that thread, and calls queued by others wait
  // until the contents are replaced or the connection is lost.
  owner_->call([this] { owner_->serveUntilReplaced(); });
}

std::shared_ptr<X11Pasteboard> generalPasteboard() {
  static std::mutex mu;
  static std::shared_ptr<X11Pasteboard> general;
  // Held through creation, so two first callers get the same clipboard. If creation throws,
  // `general` is unchanged and the next call tries again.
  std::lock_guard lock(mu);
  // A clipboard whose server went away is replaced once one answers again.
  if (!general || general->connectionLost()) general = std::make_shared<X11Pasteboard>();
  // Callers that still hold a replaced clipboard keep it alive until they let go of it.
  return general;
}

}  // namespace input
