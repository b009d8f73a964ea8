#include "aurelo/tts/pocket/pocket_tts_frame_stream.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "dispatch/channel.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {
namespace {

// The stream whose producer runs on this thread: a producer that stops its
// own stream can ask itself to stop but cannot wait for itself.
thread_local const void* producingFor = nullptr;

}  // namespace

struct PocketTtsFrameStream::State {
  dispatch::Channel<Frame> channel;
  std::atomic<bool> stopped = false;
  std::stop_source stopSource;  // thread-safe by itself
  // The first stop joins; a stop from another thread meanwhile waits here
  // until the producer has ended, so every stop returns after it.
  std::mutex joinMutex;
  std::thread producer GUARDED_BY(joinMutex);
};

PocketTtsFrameStream::PocketTtsFrameStream(Producer producer) : state_(std::make_unique<State>()) {
  State* state = state_.get();
  // Set before the stream is handed to anyone; the producer itself never
  // touches the thread object.
  state->producer = std::thread([state, work = std::move(producer), stop = state->stopSource.get_token(),
                                 store = PocketTtsSynthesizer::Context::modelStore()] {
    producingFor = state;
    const PocketTtsSynthesizer::Context::Binding binding(store);
    try {
      work(stop, [state](Frame frame) { state->channel.send(std::move(frame)); });
      state->channel.close();
    } catch (...) {
      state->channel.fail(std::current_exception());
    }
  });
}

PocketTtsFrameStream::PocketTtsFrameStream(PocketTtsFrameStream&&) noexcept = default;

PocketTtsFrameStream::~PocketTtsFrameStream() { stop(); }

std::optional<PocketTtsFrameStream::Frame> PocketTtsFrameStream::next() {
  if (!state_ || state_->stopped) return std::nullopt;
  return state_->channel.receive();
}

void PocketTtsFrameStream::stop() {
  if (!state_) return;
  state_->stopped = true;
  state_->channel.close();
  stopProducer();
}

void PocketTtsFrameStream::stopProducer() {
  if (!state_) return;
  state_->stopSource.request_stop();
  if (producingFor == state_.get()) return;
  std::lock_guard lock(state_->joinMutex);
  if (state_->producer.joinable()) state_->producer.join();
}

}  // namespace aurelo
