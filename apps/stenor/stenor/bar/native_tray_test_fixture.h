/*
 * Lets a test play out the tray controller's behaviour step by step, with no real timer or display
 * behind it. The test sets the runtime's public fields and fires its stored callbacks; work handed
 * to the scheduler waits in its queues until the test calls runNextTurn() or advance(), which run
 * it on the caller's own stack. What the controller then asks of the window lands in public fields
 * for the test to read. Nothing here locks, so it all belongs on one thread, and the scheduler
 * must outlive the work handles it gives out, since each refers back to it.
 */
#pragma once
// What the bar's tests drive the controller with: a scripted runtime state,
// a scheduler whose clock the test moves, and a window that records what
// the controller asked of it. Test code only.

#include <algorithm>
#include <map>
#include <memory>

#include "stenor/bar/native_tray_controller.h"

namespace stenor::testing {

class ScriptedRuntime final : public HUDRuntime {
 public:
  std::string capture = "idle";
  std::string stage;
  std::optional<DictationReceipt> latestReceipt;
  std::optional<foundation::SystemTime> started;
  std::optional<DictationPreferences::Cleanup> activeCleanup;
  std::optional<std::string> limitNotice;
  std::optional<std::string> busyMessage;
  std::optional<foundation::SystemTime> busyUntil;
  std::optional<fs::path> statusDir;
  std::vector<float> bands = silentMeterBands();
  std::string partial;
  int partialRefreshes = 0;
  bool wantsPartials = false;
  std::string placement;
  bool vertical = false;
  bool notchAvailable = false;
  std::function<void()> onStateChange;
  std::function<void()> onReceipt;

  // Setting a field tells nobody, so several edits followed by one call arrive as a single change.
  void changed() {
    if (onStateChange) onStateChange();
  }

  std::string captureState() const override { return capture; }
  std::string pipelineStage() const override { return stage; }
  std::optional<DictationReceipt> receipt() const override { return latestReceipt; }
  std::optional<foundation::SystemTime> startedAt() const override { return started; }
  std::optional<DictationPreferences::Cleanup> activeDictationCleanup() const override { return activeCleanup; }
  std::optional<std::string> captureWarning() const override { return limitNotice; }
  // The deadline itself is already too late: with busyUntil at 10 s, a call at 9 s gives
  // busyMessage and one at 10 s gives nothing. The time is the caller's, not a clock's.
  std::optional<std::string> busyNotice(foundation::SystemTime now) const override {
    if (capture != "processing" || !busyUntil || *busyUntil <= now) return std::nullopt;
    return busyMessage;
  }
  // The raw deadline, returned even once it has passed or when capture is not "processing", unlike
  // busyNotice.
  std::optional<foundation::SystemTime> busyPressUntil() const override { return busyUntil; }
  std::optional<fs::path> statusDirectory() const override { return statusDir; }
  std::vector<float> volumeBands() const override { return bands; }
  void refreshLivePartial() override { ++partialRefreshes; }
  std::string livePartialText() const override { return partial; }
  bool wantsLivePartials() const override { return wantsPartials; }
  void setWantsLivePartials(bool wants) override { wantsPartials = wants; }
  void setHUDPlacement(const std::string& p) override { placement = p; }
  void setHUDVertical(bool v) override { vertical = v; }
  void setNotchAvailable(bool a) override { notchAvailable = a; }
  void setOnStateChange(std::function<void()> c) override { onStateChange = std::move(c); }
  void setOnReceipt(std::function<void()> c) override { onReceipt = std::move(c); }
};

// Work runs only when the test moves the clock past it (or runs the next turn).
class ManualScheduler final : public HUDScheduler {
 public:
  explicit ManualScheduler(foundation::SystemTime start) : now_(start) {}

  foundation::SystemTime now() const override { return now_; }
  std::unique_ptr<Work> after(Duration delay, std::function<void()> work) override { return add(delay, std::move(work), false); }
  // The interval must be above zero, or the entry stays due and advance() keeps running it until
  // its handle goes.
  std::unique_ptr<Work> every(Duration interval, std::function<void()> work) override {
    return add(interval, std::move(work), true);
  }
  void nextTurn(std::function<void()> work) override { turn_.push_back(std::move(work)); }

  void runNextTurn() {
    // The batch is taken out first, so work that calls nextTurn() while running waits for the next
    // call and cannot disturb the loop below.
    auto work = std::move(turn_);
    turn_.clear();
    for (auto& w : work) w();
  }
  // Moves the clock, running due work in time order.
  void advance(Duration by) {
    const foundation::SystemTime end = now_ + std::chrono::duration_cast<foundation::SystemTime::duration>(by);
    // The earliest entry is looked up afresh each round because work may add or cancel entries.
    // From 0 s, with a repeat every 2 s and a one-shot at 3 s, advancing 5 s runs work at 2, 3 and
    // 4 s, then leaves the clock at 5 s and the repeat due at 6 s. On equal times the lower id,
    // added earlier, goes first.
    for (;;) {
      auto next = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second->due < b.second->due; });
      if (next == entries_.end() || next->second->due > end) break;
      // This shared copy keeps the function alive while it runs, even if the work drops its own
      // handle and so erases the map entry.
      auto entry = next->second;
      // An entry added with a negative delay is due in the past; the clock must not step back to
      // it.
      now_ = std::max(now_, entry->due);
      if (entry->repeating) {
        // Counted from the due time and set before the work runs, so the work sees its next due
        // time already in place.
        entry->due += entry->interval;
      } else {
        entries_.erase(next);
      }
      entry->work();
    }
    now_ = end;
  }
  // Counts repeating entries too, but not work waiting for the next turn.
  std::size_t pending() const { return entries_.size(); }
  // When the earliest one-shot work is due.
  std::optional<foundation::SystemTime> nextOneShot() const {
    std::optional<foundation::SystemTime> earliest;
    for (const auto& [id, e] : entries_)
      if (!e->repeating && (!earliest || e->due < *earliest)) earliest = e->due;
    return earliest;
  }
  std::size_t repeating() const {
    return std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.second->repeating; });
  }

 private:
  struct Entry {
    foundation::SystemTime due;
    foundation::SystemTime::duration interval{};
    bool repeating = false;
    std::function<void()> work;
  };
  class Handle final : public Work {
   public:
    Handle(ManualScheduler& s, int id) : s_(s), id_(id) {}
    // Dropping the handle cancels the work, so a caller that discards it never sees the work run.
    // After a one-shot has run, its id is gone from the map and this does nothing.
    ~Handle() override { s_.entries_.erase(id_); }

   private:
    ManualScheduler& s_;
    int id_;
  };
  std::unique_ptr<Work> add(Duration delay, std::function<void()> work, bool repeating) {
    auto entry = std::make_shared<Entry>();
    entry->interval = std::chrono::duration_cast<foundation::SystemTime::duration>(delay);
    entry->due = now_ + entry->interval;
    entry->repeating = repeating;
    entry->work = std::move(work);
    // Ids are not reused, so an old handle cannot cancel a later entry.
    const int id = nextId_++;
    entries_[id] = entry;
    return std::make_unique<Handle>(*this, id);
  }

  foundation::SystemTime now_;
  std::map<int, std::shared_ptr<Entry>> entries_;
  std::vector<std::function<void()>> turn_;
  int nextId_ = 1;
};

class RecordingWindow final : public HUDWindow {
 public:
  int fronted = 0;
  int redraws = 0;
  // Keeps each frame in order, so a test can follow a move; the input area and accessibility
  // values keep just the latest.
  std::vector<foundation::CGRect> frames;
  std::optional<foundation::CGPoint> pointer;
  std::optional<foundation::CGRect> inputArea;
  std::string accessibleName;
  std::vector<appkit::AccessibleElement> accessibleElements;
  std::vector<std::string> announcements;

  void orderFront() override { ++fronted; }
  void setFrame(const foundation::CGRect& f) override { frames.push_back(f); }
  // An empty rectangle until the first setFrame.
  foundation::CGRect frame() const override { return frames.empty() ? foundation::CGRect() : frames.back(); }
  void setNeedsDisplay() override { ++redraws; }
  void setInputArea(const foundation::CGRect& area) override { inputArea = area; }
  void setAccessibility(const std::string& name, const std::vector<appkit::AccessibleElement>& elements) override {
    accessibleName = name;
    accessibleElements = elements;
  }
  void announce(const std::string& text) override { announcements.push_back(text); }
  std::optional<foundation::CGPoint> pointerLocation() const override { return pointer; }
  bool showsTranslucency() const override { return true; }
};

inline HUDScreen screen1280x800() {
  HUDScreen screen;
  screen.id = "screen-1";
  screen.frame = foundation::CGRect(0, 0, 1280, 800);
  screen.visibleFrame = foundation::CGRect(0, 0, 1280, 800);
  return screen;
}

}  // namespace stenor::testing
