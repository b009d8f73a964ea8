/*
 * Checks the pasteboard on a live X server from the side of other clients. Reader requests
 * selections over a connection of its own, further X11Pasteboard objects act as rival owners, and
 * FakeClipboardManager answers a hand-over. A board serves from its owner thread, so a test can
 * block in Reader on the thread that created the board. Waits are bounded at about five seconds,
 * so a missing answer ends in a failed expectation instead of a hang.
 */
#include "input/x11_pasteboard.h"

#include "input/input_error.h"

// gtest before Xlib, whose None macro clashes with a gtest name.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>

namespace input {
namespace {

// Each test gets a selection of its own, so tests running side by side on
// one display do not take each other's contents; one test uses CLIPBOARD.
std::string privateSelection() {
  // The pid separates test processes and the counter separates calls within one: process 4242 gets
  // names ending in 4242_0, then 4242_1.
  static std::atomic<int> counter{0};
  return "VANTLE_TEST_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// GTEST_SKIP returns from the enclosing function, so this belongs in the test body itself, ahead
// of the first board or Reader, which open the display at once.
#define REQUIRE_DISPLAY() \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)"

// A second client, as a paste target is: asks the owner of `selection` for
// `target` and reads the answer, following INCR transfers.
struct Reply {
  // The type the owner delivered, which can differ from the target asked for: TEXT comes back as
  // UTF8_STRING.
  std::string type;
  std::string data;
};

class Reader {
 public:
  Reader() : x_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    // INCR pieces are announced by PropertyNotify, which arrives only with this mask.
    // SelectionNotify needs none, because the owner sends it straight to the requesting window.
    XSelectInput(x_, window_, PropertyChangeMask);
  }
  ~Reader() { XCloseDisplay(x_); }

  // Gives no value when the owner refuses (property None) or a wait times out; an empty answer is
  // still a Reply. The window and property are reused, so one read has to finish before the next
  // starts.
  std::optional<Reply> read(const std::string& selection, const std::string& target) {
    const Atom property = XInternAtom(x_, "READER_DATA", False);
    XConvertSelection(x_, XInternAtom(x_, selection.c_str(), False), XInternAtom(x_, target.c_str(), False), property,
                      window_, CurrentTime);
    XEvent event;
    if (!next(SelectionNotify, event)) return std::nullopt;
    if (event.xselection.property == None) return std::nullopt;
    auto first = take(property);
    // An INCR answer is only a marker. take() has already deleted it, and that deletion tells the
    // owner to write the first piece.
    if (first.type != "INCR") return first;
    Reply whole;
    for (;;) {
      // Each deletion by take() also raises a PropertyNotify, with state PropertyDelete, so those
      // are skipped. The event for the marker itself was queued before SelectionNotify and dropped
      // by next(); taken for a piece, it would read as empty and end the transfer early.
      do
        if (!next(PropertyNotify, event)) return std::nullopt;
      while (event.xproperty.state != PropertyNewValue);
      Reply piece = take(property);
      // A zero-length piece marks the end of an INCR transfer. The type comes from the pieces,
      // since the first answer's type was INCR.
      if (piece.data.empty()) return whole;
      whole.type = piece.type;
      whole.data += piece.data;
    }
  }

  std::vector<std::string> targets(const std::string& selection) {
    std::vector<std::string> out;
    const auto reply = read(selection, "TARGETS");
    if (!reply) return out;
    // Xlib returns format 32 data as an array of long, the size of an Atom, so with 8-byte longs a
    // 32-byte answer holds four atoms.
    const auto* atoms = reinterpret_cast<const Atom*>(reply->data.data());
    for (size_t i = 0; i < reply->data.size() / sizeof(Atom); ++i) {
      char* name = XGetAtomName(x_, atoms[i]);
      out.emplace_back(name);
      XFree(name);
    }
    return out;
  }

 private:
  // Discards events of other types while it looks for the wanted one. The deadline is set anew per
  // call, so a long INCR transfer has five seconds for each step, not in total. XPending also
  // flushes the output buffer, which sends the request that read() has queued.
  bool next(int type, XEvent& event) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      while (XPending(x_)) {
        XNextEvent(x_, &event);
        if (event.type == type) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd fd{ConnectionNumber(x_), POLLIN, 0};
      poll(&fd, 1, 100);
    }
  }
  Reply take(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so even a large property arrives in one call. Delete is True
    // because removing the property is what asks an INCR owner for its next piece.
    XGetWindowProperty(x_, window_, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &count, &after,
                       &data);
    Reply out;
    if (type != None) {
      char* name = XGetAtomName(x_, type);
      out.type = name;
      XFree(name);
    }
    // Format 32 means one long per item in client memory, even where long is 8 bytes: three atoms
    // then take 24 bytes, not 12.
    const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    if (data) out.data.assign(reinterpret_cast<const char*>(data), count * unit);
    if (data) XFree(data);
    return out;
  }

  Display* x_;
  Window window_;
};

TEST(X11Pasteboard, AnotherClientReadsTheClipboardText) {
  REQUIRE_DISPLAY();
  X11Pasteboard board;
  ASSERT_TRUE(board.setString("h\xc3\xa9llo"));
  Reader reader;
  const auto targets = reader.targets("CLIPBOARD");
  for (const char* t : {"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "STRING"})
    EXPECT_NE(std::find(targets.begin(), targets.end(), t), targets.end()) << t;
  struct Row {
    const char* target;
    const char* type;
    std::string data;
  };
  // The accented letter is the two bytes C3 A9 in UTF-8 but the single byte E9 in Latin-1, the
  // encoding of STRING, so that row shows a real conversion.
  for (const Row& row : {Row{"UTF8_STRING", "UTF8_STRING", "h\xc3\xa9llo"}, Row{"TEXT", "UTF8_STRING", "h\xc3\xa9llo"},
                         Row{"STRING", "STRING", "h\xe9llo"}}) {
    SCOPED_TRACE(row.target);
    const auto reply = reader.read("CLIPBOARD", row.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, row.type);
    EXPECT_EQ(reply->data, row.data);
  }
  EXPECT_FALSE(reader.read("CLIPBOARD", "image/png"));
}

TEST(X11Pasteboard, LargeDataGoesOutAndComesBackInSteps) {
  REQUIRE_DISPLAY();
  const std::string selection = privateSelection();
  std::string big(700 * 1024, '\0');
  // The pattern repeats every 251 bytes, a prime, so pieces of a power-of-two size never line up
  // with it and swapped or repeated ones show up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  X11Pasteboard owner(std::nullopt, selection);
  owner.clearContents();
  PasteboardItem item;
  item.setData("image/png", big);
  std::vector<PasteboardItem> items;
  items.push_back(std::move(item));
  ASSERT_TRUE(owner.writeObjects(std::move(items)));

  Reader reader;
  const auto reply = reader.read(selection, "image/png");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data.size(), big.size());
  // Compared as a bool, so a mismatch does not print both buffers.
  EXPECT_TRUE(reply->data == big);

  X11Pasteboard other(std::nullopt, selection);
  const auto read = other.readItems();
  ASSERT_EQ(read.size(), 1u);
  ASSERT_EQ(read[0].size(), 1u);
  EXPECT_EQ(read[0][0].type, "image/png");
  EXPECT_TRUE(read[0][0].data == big);
}

TEST(X11Pasteboard, ChangeCountMovesOnceForEachReplacementByAnyone) {
  REQUIRE_DISPLAY();
  const std::string selection = privateSelection();
  X11Pasteboard ours(std::nullopt, selection);
  X11Pasteboard theirs(std::nullopt, selection);
  // Later counts are checked relative to this one, so the starting value does not matter.
  const long start = ours.changeCount();
  EXPECT_EQ(ours.clearContents(), start + 1);
  EXPECT_EQ(ours.changeCount(), start + 1);  // our own take is not counted twice
  EXPECT_TRUE(ours.ownsSelection());
  theirs.setString("theirs");
  EXPECT_EQ(ours.changeCount(), start + 2);
  EXPECT_FALSE(ours.ownsSelection());
  EXPECT_EQ(ours.readItems()[0][0], (Pasteboard::Representation{"UTF8_STRING", "theirs"}));
}

TEST(X11Pasteboard, CapturesAnotherOwnersTypesAndServesThemBack) {
  REQUIRE_DISPLAY();
  const std::string selection = privateSelection();
  X11Pasteboard ours(std::nullopt, selection);
  {
    X11Pasteboard theirs(std::nullopt, selection);
    theirs.clearContents();
    PasteboardItem item;
    item.setString("plain");
    item.setData("text/html", "<i>rich</i>");
    std::vector<PasteboardItem> items;
    items.push_back(std::move(item));
    theirs.writeObjects(std::move(items));
    const auto captured = ours.readItems();
    ASSERT_EQ(captured.size(), 1u);
    // Only the first two are compared, in the order written, because a text item is also offered
    // under further names that may follow.
    const std::vector<Pasteboard::Representation> leading(captured[0].begin(), captured[0].begin() + 2);
    EXPECT_EQ(leading, (std::vector<Pasteboard::Representation>{{"UTF8_STRING", "plain"},
                                                                {"text/html", "<i>rich</i>"}}));
    // Writing the capture back makes us the owner of the same contents.
    ours.clearContents();
    PasteboardItem copy;
    for (const auto& r : captured[0]) copy.setData(r.type, r.data);
    std::vector<PasteboardItem> back;
    back.push_back(std::move(copy));
    ours.writeObjects(std::move(back));
  }
  // The other board is gone by now, so these answers can come only from the contents written back.
  Reader reader;
  EXPECT_EQ(reader.read(selection, "text/html")->data, "<i>rich</i>");
  EXPECT_EQ(reader.read(selection, "UTF8_STRING")->data, "plain");
}

class CountingProvider final : public PasteboardDataProvider {
 public:
  // Atomic because the provider runs on the board's owner thread while the test thread reads the
  // count.
  std::atomic<int> calls{0};
  void pasteboard(Pasteboard&, PasteboardItem& item, const std::string& type) override {
    ++calls;
    item.setString("promised", type);
  }
};

TEST(X11Pasteboard, APromisedTypeIsAskedForOnEveryRequest) {
  REQUIRE_DISPLAY();
  const std::string selection = privateSelection();
  X11Pasteboard board(std::nullopt, selection);
  auto provider = std::make_shared<CountingProvider>();
  board.clearContents();
  PasteboardItem item;
  item.setDataProvider(provider, {kPlainTextType});
  std::vector<PasteboardItem> items;
  items.push_back(std::move(item));
  board.writeObjects(std::move(items));
  Reader reader;
  // Writing a promise must not resolve it. Each of the two reads below then costs one call, the
  // second through another name for the same text.
  EXPECT_EQ(provider->calls, 0);
  EXPECT_EQ(reader.read(selection, "UTF8_STRING")->data, "promised");
  EXPECT_EQ(reader.read(selection, "text/plain;charset=utf-8")->data, "promised");
  EXPECT_EQ(provider->calls, 2);
}

TEST(X11Pasteboard, AnUnownedSelectionReadsAsEmpty) {
  REQUIRE_DISPLAY();
  X11Pasteboard board(std::nullopt, privateSelection());
  EXPECT_TRUE(board.readItems().empty());
  EXPECT_FALSE(board.handOver(std::chrono::milliseconds(10)));
}

// Ends when `pid` has exited (true) or five seconds passed (false).
bool reaped(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Only a normal exit with status 0 counts as success; death by a signal or another status
    // gives false. waitpid can see the server because it is a child of this process.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    usleep(10'000);
  }
  // A server still running is killed and then waited for, so it neither keeps the selection nor
  // stays behind as a zombie.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

TEST(X11Pasteboard, PersistedContentsOutliveTheirOwnerUntilReplaced) {
  REQUIRE_DISPLAY();
  const std::string selection = privateSelection();
  int server = 0;
  {
    X11Pasteboard owner(std::nullopt, selection);
    EXPECT_EQ(owner.persist(std::chrono::milliseconds(10)).how, X11Pasteboard::Persisted::How::notOwned);
    owner.setString("kept");
    const auto persisted = owner.persist(std::chrono::milliseconds(10));  // no clipboard manager here
    ASSERT_EQ(persisted.how, X11Pasteboard::Persisted::How::served);
    server = persisted.server;
  }
  // The owner has been destroyed, so only the serving process can answer now.
  Reader reader;
  const auto reply = reader.read(selection, "UTF8_STRING");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "kept");
  X11Pasteboard taker(std::nullopt, selection);
  taker.setString("new");
  EXPECT_TRUE(reaped(server));
}

// A clipboard manager for one request: owns CLIPBOARD_MANAGER, and on
// SAVE_TARGETS reads the listed targets from `selection` before it answers.
class FakeClipboardManager {
 public:
  explicit FakeClipboardManager(std::string selection) : selection_(std::move(selection)) {
    x_ = XOpenDisplay(nullptr);
    window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x_, XInternAtom(x_, "CLIPBOARD_MANAGER", False), window_, CurrentTime);
    // The server must have recorded the ownership before the constructor returns, or a hand-over
    // started right after would find no manager. From here until the join, only the thread uses
    // this connection.
    XSync(x_, False);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~FakeClipboardManager() {
    thread_.join();
    XCloseDisplay(x_);
  }
  // Filled on the manager's thread before it sends the answer that persist() waits for.
  std::vector<std::string> listed;
  std::string saved;

 private:
  void serveOne() {
    XEvent event;
    pollfd fd{ConnectionNumber(x_), POLLIN, 0};
    // At most fifty waits of 100 ms, so the join in the destructor ends even when no request
    // comes.
    for (int waited = 0; waited < 50; ++waited) {
      while (XPending(x_)) {
        XNextEvent(x_, &event);
        if (event.type == SelectionRequest) return answer(event.xselectionrequest);
      }
      poll(&fd, 1, 100);
    }
  }
  void answer(const XSelectionRequestEvent& request) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The requestor's property lists the targets to save as atoms. It is left in place, and a
    // property of another type yields a count of zero.
    XGetWindowProperty(x_, request.requestor, request.property, 0, 1024, False, XA_ATOM, &type, &format, &count,
                       &after, &data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(x_, reinterpret_cast<const Atom*>(data)[i]);
      listed.emplace_back(name);
      XFree(name);
    }
    if (data) XFree(data);
    // The board has to serve this read while its own handOver() is still waiting for the answer
    // below.
    Reader reader;  // saving reads the contents like any other client
    if (auto reply = reader.read(selection_, "UTF8_STRING")) saved = reply->data;
    XSelectionEvent done{};
    done.type = SelectionNotify;
    done.requestor = request.requestor;
    done.selection = request.selection;
    done.target = request.target;
    // Returning the request's property reports success; None would mean refusal.
    done.property = request.property;
    done.time = request.time;
    XSendEvent(x_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&done));
    // The thread ends here, so without the flush the answer could stay in the buffer until the
    // display closes, after persist() had given up.
    XFlush(x_);
  }

  std::string selection_;
  Display* x_;
  Window window_;
  std::thread thread_;
};

TEST(X11Pasteboard, TheClipboardManagerTakesTheContentsOnHandOver) {
  REQUIRE_DISPLAY();
  const std::string selection = privateSelection();
  X11Pasteboard board(std::nullopt, selection);
  board.setString("saved for later");
  FakeClipboardManager manager(selection);
  EXPECT_EQ(board.persist(std::chrono::seconds(5)).how, X11Pasteboard::Persisted::How::handedOver);
  EXPECT_NE(std::find(manager.listed.begin(), manager.listed.end(), "UTF8_STRING"), manager.listed.end());
  EXPECT_EQ(manager.saved, "saved for later");
}

// Needs no display: the connection must fail, and the constructor has to report that by throwing.
TEST(X11Pasteboard, AnUnreachableDisplayIsAnError) {
  EXPECT_THROW(X11Pasteboard(std::string("/nonexistent/display:0")), InputError);
}

}  // namespace
}  // namespace input
