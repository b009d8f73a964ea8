/*
 * Connects to a Pulse server, finds one source by name, watches it and records from it on
 * libpulse's loop thread. Construction connects, looks the source up and subscribes, in that
 * order; start then opens a stream whose read callback copies fragments into a PCMBuffer for the
 * tap. Requests to the server are asynchronous: the caller sleeps in waitFor with the loop's lock
 * released, and callbacks record the answer in State and signal it awake. Closing detaches the
 * callbacks before anything is disconnected.
 */
#include "audio/pulse_capture.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <cstring>

#include "foundation/error.h"

namespace audio {
namespace {

foundation::PlatformError pulseError(int code, const std::string& what) {
  return foundation::PlatformError(kPulseErrorDomain, code, "pulse: " + what + ": " + pa_strerror(code));
}

// The threaded loop's lock, held for a scope.
class LoopLock {
 public:
  // libpulse forbids taking this lock on the loop's own thread, so the callbacks below go without
  // it.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace

// Everything below is touched only with the loop's lock held, or on the
// loop's own thread (which holds that lock while it runs callbacks).
struct PulseRecordStream::State {
  PulseRecordOptions options;
  std::function<void()> onChange;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  Tap tap;
  // The format given to start, which may differ from the source's own because the server converts.
  // deliver measures its frames by this one.
  AudioFormat streamFormat;
  std::optional<PCMBuffer> scratch;

  // Still invalid after a finished lookup means that no source has the name.
  uint32_t index = PA_INVALID_INDEX;
  AudioFormat format;  // the source's, invalid once it is gone
  pa_source_state_t sourceState = PA_SOURCE_INVALID_STATE;
  bool lookupDone = false;
  bool subscribed = false;

  // Also cleans up after a failed construction: state_ is complete by the time connect throws, so
  // a partly made loop or context is still released.
  ~State() { close(); }

  // Waits on the loop (lock held) until `done` holds; false when the
  // options' time ran out first.
  template <typename Done>
  bool waitFor(Done done) {
    // Lives in this stack frame, so the timer pointing at it has to be freed before returning.
    struct Expiry {
      State* state;
      bool expired = false;
    } expiry{this};
    // The default timeout of 3000 ms becomes 3000000 microseconds.
    const auto usec = static_cast<pa_usec_t>(options.timeout.count()) * PA_USEC_PER_MSEC;
    // The timer fires on the loop's thread and signals the wait below, which would otherwise sleep
    // on when the server stays silent.
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + usec,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
          auto* e = static_cast<Expiry*>(self);
          e->expired = true;
          pa_threaded_mainloop_signal(e->state->loop, 0);
        },
        &expiry);
    while (!done() && !expiry.expired) pa_threaded_mainloop_wait(loop);
    if (timer) pa_threaded_mainloop_get_api(loop)->time_free(timer);
    // Asked again instead of returning the expiry flag, so an answer that arrives together with
    // the timeout still counts.
    return done();
  }

  int contextError() const { return context ? pa_context_errno(context) : PA_ERR_UNKNOWN; }

  // Failure settles the context as well as success, so connect has to check afterwards which of
  // the two ended the wait.
  bool contextSettled() const {
    const auto s = pa_context_get_state(context);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  }

  void connect() {
    loop = pa_threaded_mainloop_new();
    if (!loop) throw pulseError(PA_ERR_INTERNAL, "cannot make a main loop");
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), options.applicationName.c_str());
    if (!context) throw pulseError(PA_ERR_INTERNAL, "cannot make a context");
    pa_context_set_state_callback(
        context, [](pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<State*>(self)->loop, 0); },
        this);
    // No lock is needed yet, because the loop's thread only starts below. NOAUTOSPAWN makes this
    // fail when no server runs, instead of launching one.
    if (pa_context_connect(context, options.server ? options.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
      throw pulseError(contextError(), "cannot connect");
    if (pa_threaded_mainloop_start(loop) < 0) throw pulseError(PA_ERR_INTERNAL, "cannot start the main loop");
    LoopLock lock(loop);
    if (!waitFor([this] { return contextSettled(); })) throw pulseError(PA_ERR_TIMEOUT, "cannot connect");
    if (pa_context_get_state(context) != PA_CONTEXT_READY) throw pulseError(contextError(), "cannot connect");
    lookUpSource();
    subscribe();
  }

  // A name that exists brings two callbacks, one with the info and a closing one with a positive
  // eol. An unknown name brings a single one with a negative eol and no info, so lookupDone is set
  // while index stays invalid.
  void lookUpSource() {
    pa_operation* op = pa_context_get_source_info_by_name(
        context, options.source.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* self) {
          auto* state = static_cast<State*>(self);
          if (info) state->take(*info);
          if (eol != 0) {
            state->lookupDone = true;
            pa_threaded_mainloop_signal(state->loop, 0);
          }
        },
        this);
    if (!op) throw pulseError(contextError(), "cannot look up " + options.source);
    const bool answered = waitFor([this] { return lookupDone; });
    pa_operation_unref(op);
    if (!answered) throw pulseError(PA_ERR_TIMEOUT, "cannot look up " + options.source);
    if (index == PA_INVALID_INDEX) throw pulseError(PA_ERR_NOENTITY, "no source named " + options.source);
  }

  void take(const pa_source_info& info) {
    index = info.index;
    // Describes the source as float32 whatever its hardware sample type, since the server
    // converts; only the rate and channel count are its own.
    format = {static_cast<double>(info.sample_spec.rate), info.sample_spec.channels, CommonFormat::float32, true};
    sourceState = info.state;
  }

  // Needs the index from lookUpSource, which onEvent compares with. The callback is installed
  // before the request, so that the first event finds it in place.
  void subscribe() {
    pa_context_set_subscribe_callback(context, &State::onEvent, this);
    pa_operation* op = pa_context_subscribe(
        context, PA_SUBSCRIPTION_MASK_SOURCE,
        [](pa_context*, int, void* self) {
          auto* state = static_cast<State*>(self);
          state->subscribed = true;
          pa_threaded_mainloop_signal(state->loop, 0);
        },
        this);
    if (!op) throw pulseError(contextError(), "cannot watch " + options.source);
    const bool answered = waitFor([this] { return subscribed; });
    pa_operation_unref(op);
    if (!answered) throw pulseError(PA_ERR_TIMEOUT, "cannot watch " + options.source);
  }

  // An event carries only a kind and an index, not the new values. Removal can be acted on at
  // once, while a change needs a second request to learn what is different.
  static void onEvent(pa_context* context, pa_subscription_event_type_t event, uint32_t index, void* self) {
    auto* state = static_cast<State*>(self);
    if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE || index != state->index)
      return;
    if ((event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      // Cleared before notify, so an owner woken by the callback finds the format already invalid.
      state->format = {};
      state->notify();
      return;
    }
    // A change may be the format or the suspension; volume changes come this
    // way too and are filtered out by comparing.
    pa_operation* op = pa_context_get_source_info_by_index(
        context, index,
        [](pa_context*, const pa_source_info* info, int, void* self) {
          auto* state = static_cast<State*>(self);
          // The closing call of the reply has no info.
          if (!info) return;
          // Copied first, because take overwrites both. A switch from 48000 to 44100 Hz then
          // compares unequal and is reported.
          const AudioFormat before = state->format;
          const pa_source_state_t stateBefore = state->sourceState;
          state->take(*info);
          if (!(before == state->format) || stateBefore != state->sourceState) state->notify();
        },
        state);
    // Letting go of the operation does not cancel it. Waiting for it here would block the very
    // thread that has to process the reply.
    if (op) pa_operation_unref(op);
  }

  void notify() {
    if (onChange) onChange();
  }

  // Runs with the lock held and returns only once the stream is ready, so a refusal by the server
  // is thrown from start. A stream that failed later still fills the slot until closeStream runs.
  void openStream(const AudioFormat& wanted, Tap newTap) {
    if (stream) throw pulseError(PA_ERR_EXIST, "the stream of " + options.source + " is already open");
    if (!wanted.valid() || !wanted.interleaved || wanted.commonFormat != CommonFormat::float32 ||
        wanted.channelCount > PA_CHANNELS_MAX)
      throw pulseError(PA_ERR_INVALID, "cannot record " + wanted.description());
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = static_cast<uint32_t>(wanted.sampleRate);
    spec.channels = static_cast<uint8_t>(wanted.channelCount);
    stream = pa_stream_new(context, options.streamName.c_str(), &spec, nullptr);
    if (!stream) throw pulseError(contextError(), "cannot make a stream");
    // In place before connecting, because waitFor releases the lock and the first read callback
    // may run before it returns.
    tap = std::move(newTap);
    streamFormat = wanted;
    pa_stream_set_state_callback(stream, &State::onStreamState, this);
    pa_stream_set_read_callback(stream, &State::onRead, this);
    pa_stream_set_suspended_callback(
        stream, [](pa_stream*, void* self) { static_cast<State*>(self)->notify(); }, this);
    pa_buffer_attr attributes{};
    // All ones leaves a value to the server. tlength, prebuf and minreq concern playback only.
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    // Counted in bytes: 1024 frames of stereo float are 1024 * 8 = 8192.
    attributes.fragsize = options.framesPerBuffer * static_cast<uint32_t>(pa_frame_size(&spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream, options.source.c_str(), &attributes, flags) < 0) {
      // Read before closeStream, whose disconnect may change the context's last error.
      const int code = contextError();
      closeStream();
      throw pulseError(code, "cannot record " + options.source);
    }
    const bool settled = waitFor([this] {
      const auto s = pa_stream_get_state(stream);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled || pa_stream_get_state(stream) != PA_STREAM_READY) {
      // Running out of time sets no error on the context, so the code is supplied here.
      const int code = settled ? contextError() : PA_ERR_TIMEOUT;
      closeStream();
      throw pulseError(code, "cannot record " + options.source);
    }
  }

  // Signals on each state change for the wait in openStream, but reports only the two final states
  // to the owner. A requested stop is not reported, since closeStream removes this callback first.
  static void onStreamState(pa_stream* s, void* self) {
    auto* state = static_cast<State*>(self);
    pa_threaded_mainloop_signal(state->loop, 0);
    const auto now = pa_stream_get_state(s);
    if (now == PA_STREAM_FAILED || now == PA_STREAM_TERMINATED) state->notify();
  }

  static void onRead(pa_stream* s, size_t, void* self) {
    auto* state = static_cast<State*>(self);
    // One callback can stand for several fragments, so the queue is drained.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      // Zero bytes means the queue is empty, and then there is nothing to drop.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // No data with a size is a hole the server left; nothing to hand on.
      if (data) state->deliver(data, bytes);
      // Needed for holes too: peek keeps returning the same fragment until it is dropped, and the
      // loop would not advance.
      pa_stream_drop(s);
    }
  }

  void deliver(const void* data, size_t bytes) {
    const size_t frameBytes = sizeof(float) * streamFormat.channelCount;
    // 8192 bytes of stereo float make 1024 frames; a partial frame at the end would be left out.
    const auto frames = static_cast<uint32_t>(bytes / frameBytes);
    if (frames == 0 || !tap) return;
    if (!scratch || scratch->frameCapacity() < frames) {
      scratch = PCMBuffer::make(streamFormat, frames);
      if (!scratch) return;
    }
    std::memcpy(scratch->floatChannelData(0), data, frames * frameBytes);
    scratch->setFrameLength(frames);
    // The tap sees scratch itself, which the next fragment overwrites, so a tap that wants to keep
    // samples has to copy them.
    tap(*scratch);
  }

  void closeStream() {
    if (!stream) return;
    // Detached first, so the disconnect below does not come back as a change to report.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
    // Releases whatever the tap captured. With stream null again, start may open a new one.
    tap = nullptr;
  }

  // The order matters. Callbacks are detached under the lock, which is then released because
  // stopping joins the loop's thread, and that thread needs the lock to finish. After the join
  // nothing else touches the context, so it is released without the lock, and the loop it was
  // built on goes last.
  void close() {
    if (!loop) return;
    {
      LoopLock lock(loop);
      closeStream();
      onChange = nullptr;
      if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
      }
    }
    pa_threaded_mainloop_stop(loop);
    if (context) pa_context_unref(context);
    pa_threaded_mainloop_free(loop);
    context = nullptr;
    loop = nullptr;
  }
};

PulseRecordStream::PulseRecordStream(PulseRecordOptions options, std::function<void()> onChange)
    : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->onChange = std::move(onChange);
  state_->connect();
}

PulseRecordStream::~PulseRecordStream() = default;

uint32_t PulseRecordStream::sourceIndex() const { return state_->index; }

AudioFormat PulseRecordStream::sourceFormat() const {
  LoopLock lock(state_->loop);
  return state_->format;
}

void PulseRecordStream::start(const AudioFormat& format, Tap tap) {
  LoopLock lock(state_->loop);
  state_->openStream(format, std::move(tap));
}

bool PulseRecordStream::isRunning() const {
  LoopLock lock(state_->loop);
  return state_->stream && pa_stream_get_state(state_->stream) == PA_STREAM_READY;
}

void PulseRecordStream::stop() {
  LoopLock lock(state_->loop);
  state_->closeStream();
}

}  // namespace audio
