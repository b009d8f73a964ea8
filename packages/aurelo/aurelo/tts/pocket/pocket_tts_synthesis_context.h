#pragma once
// PocketTtsSynthesizer::Context: the model store through which every
// synthesiser operation finds its loaded models, bound by the caller for the
// length of one call. The binding belongs to the calling thread; work the
// call starts on other threads binds the store it captured when it started,
// so two calls on different threads may use different stores at once.
//
// PocketTtsSynthesizer::AudioFrame: one decoded 80 ms frame of a stream.

#include <memory>
#include <optional>
#include <vector>

#include "aurelo/tts/pocket/pocket_tts_synthesizer.h"

namespace aurelo {

class PocketTtsModelStore;

struct PocketTtsSynthesizer::Context {
  // The store bound on this thread, or null.
  static std::shared_ptr<PocketTtsModelStore> modelStore();
  // The bound store; throws processingFailed when none is bound.
  static std::shared_ptr<PocketTtsModelStore> requireModelStore();

  // Binds a store on this thread while it lives, then restores the binding
  // it replaced. Bindings nest.
  class Binding {
   public:
    explicit Binding(std::shared_ptr<PocketTtsModelStore> store);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

   private:
    std::shared_ptr<PocketTtsModelStore> previous_;
  };
};

struct PocketTtsSynthesizer::AudioFrame {
  std::vector<float> samples;  // 24 kHz mono, one Mimi frame
  int frameIndex = 0;          // step within its chunk, from 0
  int chunkIndex = 0;
  int chunkCount = 0;
  std::optional<int> utteranceIndex;  // set by sessions only

  bool operator==(const AudioFrame&) const = default;
};

}  // namespace aurelo
