#include "input/atspi_focus.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <atspi/atspi.h>

namespace input {
namespace {

constexpr int kMaxDepth = 40;
constexpr int kMaxObjects = 4000;
constexpr int kMaxChildren = 500;  // a huge list or table is not where the focus is looked for
constexpr int kCallTimeoutMs = 250;
constexpr auto kWalkLimit = std::chrono::milliseconds(1500);
// How long a caller waits for the whole answer. The bus library can block
// beyond its own call time-outs (an event it handles in the middle of a call
// makes calls of its own), so the asking happens on a thread of its own.
constexpr auto kAnswerLimit = std::chrono::milliseconds(2500);

// Frees what AT-SPI hands out, whatever the way out of a scope.
struct Unref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

void clear(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

// The bus is joined once. It is asked for only when an address is known: with
// none, the D-Bus library would start a session bus of its own on the display.
bool busReachable() {
  static const bool reachable = [] {
    if (!std::getenv("AT_SPI_BUS_ADDRESS") && !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
    if (atspi_init() > 1) return false;
    atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    return true;
  }();
  return reachable;
}

bool isFocused(AtspiAccessible* object) {
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
  return states && atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED);
}

struct Walk {
  std::chrono::steady_clock::time_point deadline;
  int visited = 0;

  bool exhausted() const { return visited >= kMaxObjects || std::chrono::steady_clock::now() >= deadline; }

  // Depth first through the children; the focused object or none.
  Ref<AtspiAccessible> focused(AtspiAccessible* object, int depth) {
    if (exhausted() || depth > kMaxDepth) return nullptr;
    ++visited;
    if (depth > 0 && isFocused(object)) return Ref<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(object)));
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(object, &error);
    if (error) {
      clear(error);
      return nullptr;
    }
    for (int i = 0; i < count && i < kMaxChildren && !exhausted(); ++i) {
      Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(object, i, &error));
      clear(error);
      if (!child) continue;
      if (auto found = focused(child.get(), depth + 1)) return found;
    }
    return nullptr;
  }
};

Ref<AtspiAccessible> applicationOf(int pid) {
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(desktop.get(), &error);
  if (error) {
    clear(error);
    return nullptr;
  }
  for (int i = 0; i < count && i < kMaxChildren; ++i) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
    clear(error);
    if (!app) continue;
    const guint appPid = atspi_accessible_get_process_id(app.get(), &error);
    clear(error);
    if (static_cast<int>(appPid) == pid) return app;
  }
  return nullptr;
}

std::optional<std::string> firstSelection(AtspiAccessible* object) {
  Ref<AtspiText> text(atspi_accessible_get_text_iface(object));
  if (!text) return std::nullopt;
  GError* error = nullptr;
  const int selections = atspi_text_get_n_selections(text.get(), &error);
  if (error || selections <= 0) {
    clear(error);
    return std::nullopt;
  }
  AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error);
  if (error || !range) {
    clear(error);
    g_free(range);
    return std::nullopt;
  }
  const int start = range->start_offset, end = range->end_offset;
  g_free(range);
  if (end <= start) return std::nullopt;
  gchar* chars = atspi_text_get_text(text.get(), start, end, &error);
  clear(error);
  if (!chars) return std::nullopt;
  std::string selected(chars);
  g_free(chars);
  return selected;
}

std::optional<AtspiFocusedText> readFocusedText(int pid) {
  if (!busReachable()) return std::nullopt;
  Ref<AtspiAccessible> app = applicationOf(pid);
  if (!app) return std::nullopt;
  // Nothing here runs the bus's event loop, so what is cached of this
  // application may be stale: ask it afresh.
  atspi_accessible_clear_cache(app.get());
  Walk walk{.deadline = std::chrono::steady_clock::now() + kWalkLimit};
  Ref<AtspiAccessible> focused = walk.focused(app.get(), 0);
  if (!focused) return std::nullopt;
  return AtspiFocusedText{.selectedText = firstSelection(focused.get())};
}

// The one thread that talks to the bus, one question at a time. A caller
// that waited too long gets none, and so does every caller after it until
// the thread is free again. Never destroyed: the thread may outlive main.
class Reader {
 public:
  static Reader& shared() {
    static Reader* reader = new Reader;
    return *reader;
  }

  std::optional<AtspiFocusedText> ask(int pid) {
    std::unique_lock lock(mutex_);
    if (asked_ != answered_) return std::nullopt;  // still held by an earlier question
    pid_ = pid;
    const std::uint64_t asked = ++asked_;
    wake_.notify_all();
    if (!done_.wait_for(lock, kAnswerLimit, [&] { return answered_ == asked; })) return std::nullopt;
    return answer_;
  }

 private:
  Reader() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return asked_ != answered_; });
      const int pid = pid_;
      const std::uint64_t question = asked_;
      lock.unlock();
      auto answer = readFocusedText(pid);
      lock.lock();
      answer_ = std::move(answer);
      answered_ = question;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  int pid_ = 0;
  std::uint64_t asked_ = 0, answered_ = 0;
  std::optional<AtspiFocusedText> answer_;
};

}  // namespace

std::optional<AtspiFocusedText> atspiFocusedText(int pid) {
  if (pid <= 0) return std::nullopt;
  return Reader::shared().ask(pid);
}

}  // namespace input
