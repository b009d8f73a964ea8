/*
 * Lists a Pulse server's sources with its default one, and separately watches for changes to them.
 * A listing drives a plain main loop on the calling thread, so it needs no lock and ends by its
 * deadline. The monitor keeps a threaded loop running for its whole life: its constructor connects
 * and subscribes under the loop's lock, and later events call onChange on the loop's thread
 * without saying what changed. The two use separate connections.
 */
#include "audio/pulse_devices.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include "foundation/error.h"

namespace audio {
namespace {

constexpr const char* kPulseDomain = "PulseAudio";
constexpr const char* kApplicationName = "Vantle";

foundation::PlatformError pulseError(pa_context* context, const std::string& what) {
  // The context is null when it could not be created, and then there is no error to read from it.
  const int code = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
  return foundation::PlatformError(kPulseDomain, code, "pulse: " + what + ": " + pa_strerror(code));
}

PulseSourceInfo sourceInfo(const pa_source_info& info) {
  PulseSourceInfo source;
  source.index = info.index;
  // A std::string cannot be built from a null pointer, so a missing text becomes an empty one.
  source.name = info.name ? info.name : "";
  source.description = info.description ? info.description : "";
  // Set only for a source that monitors a sink; a microphone leaves it absent.
  if (info.monitor_of_sink != PA_INVALID_INDEX) source.monitorOfSink = info.monitor_of_sink;
  if (const char* factor = pa_proplist_gets(info.proplist, "device.form_factor")) source.formFactor = factor;
  if (info.active_port && info.active_port->name) source.activePort = std::string(info.active_port->name);
  return source;
}

// One listing: a private main loop driven on the calling thread.
class Listing {
 public:
  // A failure is only noted here and thrown by run. Throwing from the constructor would skip the
  // destructor and leak the loop and context.
  explicit Listing(const std::optional<std::string>& server) {
    loop_ = pa_mainloop_new();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), kApplicationName);
    if (!context_ || pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                                        nullptr) < 0)
      fail_ = true;
  }
  ~Listing() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_mainloop_free(loop_);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  PulseSourceList run(std::chrono::milliseconds timeout) {
    // One deadline covers the whole run: if connecting takes 2 of 3 seconds, 1 second is left for
    // both answers.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (fail_) throw pulseError(context_, "cannot connect");
    waitFor(deadline, [this] { return ready(); });
    // Both requests go out before the wait, so their answers share one. Dropping the operations
    // does not cancel them; the callbacks set the done flags.
    pa_operation* server = pa_context_get_server_info(context_, &Listing::onServer, this);
    if (!server) throw pulseError(context_, "cannot read the server");
    pa_operation_unref(server);
    pa_operation* sources = pa_context_get_source_info_list(context_, &Listing::onSource, this);
    if (!sources) throw pulseError(context_, "cannot list the sources");
    pa_operation_unref(sources);
    waitFor(deadline, [this] { return serverDone_ && sourcesDone_; });
    // A member is not moved implicitly on return. The move empties the list, so a Listing serves
    // one run.
    return std::move(list_);
  }

 private:
  // Throws on a dead connection instead of returning false, so waiting for readiness does not use
  // up the deadline on it.
  bool ready() {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) throw pulseError(context_, "cannot connect");
    return state == PA_CONTEXT_READY;
  }

  template <typename Done>
  void waitFor(std::chrono::steady_clock::time_point deadline, Done done) {
    // Done is asked before the clock, so an answer already in counts even past the deadline.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw foundation::PlatformError(kPulseDomain, PA_ERR_TIMEOUT, "pulse: the server did not answer in time");
      // Wake at least every 50 ms to look at the deadline.
      if (pa_mainloop_prepare(loop_, 50000) < 0 || pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
        throw pulseError(context_, "main loop failed");
      // A connection lost while waiting for answers would never set the done flags; ready throws
      // for it here.
      if (pa_context_get_state(context_) != PA_CONTEXT_READY) ready();
    }
  }

  static void onServer(pa_context*, const pa_server_info* info, void* self) {
    auto* listing = static_cast<Listing*>(self);
    if (info && info->default_source_name) listing->list_.defaultSourceName = std::string(info->default_source_name);
    listing->serverDone_ = true;
  }

  static void onSource(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* listing = static_cast<Listing*>(self);
    // Each source comes with eol zero; the last call has a nonzero eol and no source to add.
    if (eol != 0 || !info) {
      listing->sourcesDone_ = true;
      return;
    }
    listing->list_.sources.push_back(sourceInfo(*info));
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool fail_ = false;
  bool serverDone_ = false;
  bool sourcesDone_ = false;
  PulseSourceList list_;
};

}  // namespace

PulseSourceList listPulseSources(const std::optional<std::string>& server, std::chrono::milliseconds timeout) {
  Listing listing(server);
  return listing.run(timeout);
}

// The monitor's loop thread owns the context; every touch of it from
// another thread happens under the threaded main loop's lock.
struct PulseDeviceMonitor::State {
  std::function<void()> onChange;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  static void onState(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<State*>(self)->loop, 0); }
  static void onSubscribed(pa_context*, int, void* self) {
    pa_threaded_mainloop_signal(static_cast<State*>(self)->loop, 0);
  }

  // Under the loop's lock: connected, then subscribed, before the
  // constructor returns, so no change after it goes unreported.
  bool connect(const std::optional<std::string>& server) {
    if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop) < 0)
      return false;
    // The state is checked with the lock held and the wait gives the lock up only while asleep, so
    // no change slips in between. A wake-up for another reason just goes round again.
    for (;;) {
      const pa_context_state_t now = pa_context_get_state(context);
      if (now == PA_CONTEXT_READY) break;
      if (now == PA_CONTEXT_FAILED || now == PA_CONTEXT_TERMINATED) return false;
      pa_threaded_mainloop_wait(loop);
    }
    pa_context_set_subscribe_callback(context, &State::onEvent, this);
    pa_operation* op = pa_context_subscribe(
        context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
        &State::onSubscribed, this);
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    // An operation also leaves the running state when it is cancelled, as happens when the
    // connection drops. That does not count as subscribed.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  static void onEvent(pa_context*, pa_subscription_event_type_t event, uint32_t, void* self) {
    // Facility and type are packed into one value, and the masks take them apart.
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A source's own changes (volume, levels) come often and change no choice.
    const bool sourceListChanged =
        facility == PA_SUBSCRIPTION_EVENT_SOURCE && type != PA_SUBSCRIPTION_EVENT_CHANGE;
    // A new default source arrives as a server event, so those pass whatever their type.
    if (sourceListChanged || facility == PA_SUBSCRIPTION_EVENT_SERVER) static_cast<State*>(self)->onChange();
  }

  void close() {
    if (!loop) return;
    // Called without the lock, because it waits for the loop's thread to end. With that thread
    // gone the context needs no lock, but disconnecting can still call onState on this thread, so
    // the loop is freed only afterwards.
    pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_free(loop);
    // Makes a second close do nothing.
    loop = nullptr;
  }
};

PulseDeviceMonitor::PulseDeviceMonitor(std::function<void()> onChange, const std::optional<std::string>& server)
    : state_(std::make_unique<State>()) {
  state_->onChange = std::move(onChange);
  state_->loop = pa_threaded_mainloop_new();
  state_->context = pa_context_new(pa_threaded_mainloop_get_api(state_->loop), kApplicationName);
  // Installed before connecting, since connect sleeps until this callback signals a state change.
  pa_context_set_state_callback(state_->context, &State::onState, state_.get());
  pa_threaded_mainloop_lock(state_->loop);
  const bool connected = state_->connect(server);
  pa_threaded_mainloop_unlock(state_->loop);
  if (!connected) {
    // Built before close, which releases the context that the error code is read from.
    const auto error = pulseError(state_->context, "cannot watch the devices");
    // The destructor does not run for an object whose constructor throws, so the loop and context
    // are released here.
    state_->close();
    throw error;
  }
}

PulseDeviceMonitor::~PulseDeviceMonitor() { state_->close(); }

// Nothing here reconnects, so once the connection is lost this stays false and a new monitor is
// needed.
bool PulseDeviceMonitor::connected() const {
  pa_threaded_mainloop_lock(state_->loop);
  const bool ready = pa_context_get_state(state_->context) == PA_CONTEXT_READY;
  pa_threaded_mainloop_unlock(state_->loop);
  return ready;
}

}  // namespace audio
