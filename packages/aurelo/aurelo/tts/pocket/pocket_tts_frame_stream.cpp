#include "aurelo/tts/pocket/pocket_tts_frame_stream.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "dispatch/channel.h"

namespace aurelo {

struct PocketTtsFrameStream::State {
  dispatch::Channel<Frame> channel;
  std::atomic<bool> stopped = false;
  std::jthread producer;
};

PocketTtsFrameStream::PocketTtsFrameStream(Producer producer) : state_(std::make_unique<State>()) {
  State* state = state_.get();
  state->producer = std::jthread([state, work = std::move(producer),
                                  store = PocketTtsSynthesizer::Context::modelStore()](std::stop_token stop) {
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
  state_->producer.request_stop();
  if (state_->producer.joinable() && state_->producer.get_id() != std::this_thread::get_id()) state_->producer.join();
}

}  // namespace aurelo
