/*
 * Runs the bar's timers as GLib sources on the default main context. Each request moves its
 * closure into a heap Callback, which the source owns and frees through freeCallback when it is
 * removed. For delayed and repeating work the caller gets a GLibWork that knows the source only by
 * id, and dropping it stops the work.
 */
#include "stenor/bar/hud_scheduler.h"

#include <algorithm>
#include <cmath>

#include <glib.h>

namespace stenor {

namespace {

struct Callback {
  std::function<void()> work;
  bool repeating = false;
};

gboolean runCallback(gpointer data) {
  auto* callback = static_cast<Callback*>(data);
  callback->work();
  return callback->repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void freeCallback(gpointer data) { delete static_cast<Callback*>(data); }

class GLibWork final : public HUDScheduler::Work {
 public:
  explicit GLibWork(guint source) : source_(source) {}
  ~GLibWork() override {
    // A one-shot source that already ran is gone from the context; looking it
    // up first keeps GLib from warning about an unknown id.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, source_)) g_source_destroy(source);
  }

 private:
  guint source_;
};

guint schedule(HUDScheduler::Duration delay, std::function<void()> work, bool repeating) {
  // Rounds up to whole milliseconds so work does not run before its delay: 0.0161 s becomes 17 ms.
  // A negative delay becomes 0.
  const guint ms = static_cast<guint>(std::max(0.0, std::ceil(delay.count() * 1000)));
  return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, runCallback, new Callback{std::move(work), repeating},
                            freeCallback);
}

class GLibScheduler final : public HUDScheduler {
 public:
  foundation::SystemTime now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Work> after(Duration delay, std::function<void()> work) override {
    return std::make_unique<GLibWork>(schedule(delay, std::move(work), false));
  }
  std::unique_ptr<Work> every(Duration interval, std::function<void()> work) override {
    return std::make_unique<GLibWork>(schedule(interval, std::move(work), true));
  }
  void nextTurn(std::function<void()> work) override {
    // Gives back no handle, so the caller cannot cancel: whatever the closure captures must live
    // until it has run. Default priority puts it level with the timers instead of behind them.
    g_idle_add_full(G_PRIORITY_DEFAULT, runCallback, new Callback{std::move(work), false}, freeCallback);
  }
};

}  // namespace

std::unique_ptr<HUDScheduler> HUDScheduler::mainLoop() { return std::make_unique<GLibScheduler>(); }

}  // namespace stenor
