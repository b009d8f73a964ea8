#pragma once
// SlidingWindowAsrSession: one Parakeet model bundle loaded once and shared
// by live recognisers, one per audio source; and, separately, one streaming
// engine per source built from a streaming model variant. Asking again for
// a source gives back what it already holds.
//
//   SlidingWindowAsrSession session;
//   auto microphone = session.createStream(AudioSource::microphone, config);
//   auto system = session.createStream(AudioSource::system, config);  // same bundle
//   ...
//   session.cleanup();  // cancels the recognisers, resets the engines
//
// Threads: an actor; every operation may be called from any thread. Model
// loading and the creation of a recogniser or engine run outside the
// session's lock, and at most one of each runs per source: a caller that
// asks for a source while it is being created waits for that creation and
// gets its result, so one source never ends up with two recognisers.
//
// What it hands out is shared: a recogniser or engine removed from the
// session keeps running until its owner stops it.

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_config.h"
#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_manager.h"
#include "aurelo/asr/streaming/streaming_asr_manager.h"
#include "aurelo/asr/streaming/streaming_model_variant.h"
#include "aurelo/audio/audio_sample_source.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

// What the session needs of a streaming model variant: its readable name
// for the log, and a factory that makes a new recogniser with no models
// loaded (no configuration: a default one) and never fails.
struct StreamingEngineVariant {
  std::string displayName;
  std::function<std::shared_ptr<StreamingAsrManager>(
      const std::optional<coreml::MLModelConfiguration>&)>
      createManager;
};

class SlidingWindowAsrSession {
 public:
  using Streams = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;
  using Engines = std::map<AudioSource, std::shared_ptr<StreamingAsrManager>>;

  // Models come through `store` (default: the model hub), which must outlive the session.
  explicit SlidingWindowAsrSession(AsrModelStore* store = nullptr);
  SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
  SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

  // Fetches (when missing) and loads the v3 int8 bundle from the default
  // models folder, once; the store's error passes on.
  void loadModels();

  // The source's recogniser, started; the configuration is used only when
  // the recogniser is new. Loads the models first when needed. Throws the
  // loading error, modelsNotLoaded, or the recogniser's own error (then
  // nothing is kept for the source).
  std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source,
                                                        const SlidingWindowAsrConfig& config);
  std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
  void removeStream(AudioSource source);
  Streams activeStreams() const;

  // The source's engine, models loaded; the variant is used only when the
  // engine is new. An error of the engine's loadModels() passes on.
  std::shared_ptr<StreamingAsrManager> createEngine(const StreamingEngineVariant& variant,
                                                    AudioSource source);
  // The same for one of the catalogue's streaming engines.
  std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant,
                                                    AudioSource source);
  std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
  void removeEngine(AudioSource source);

  // Cancels every recogniser, resets every engine (errors ignored), forgets
  // them and the bundle. Never throws.
  void cleanup();

 private:
  // One creation in flight; a second caller for the same key waits on it.
  template <typename T>
  using Pending = std::shared_future<std::shared_ptr<T>>;

  // Runs `create` as the one creation for `source` in `pending`, or waits
  // for the creation already running there; stores the result in `held`.
  template <typename T, typename Create>
  std::shared_ptr<T> createOnce(AudioSource source, std::map<AudioSource, std::shared_ptr<T>>& held,
                                std::map<AudioSource, Pending<T>>& pending, const char* title,
                                const char* noun, Create&& create);
  std::shared_ptr<const AsrModels> loadedModels();

  const AppLogger logger_{"SlidingWindowSession"};
  AsrModelStore* const store_;

  mutable std::mutex mu_;
  std::shared_ptr<const AsrModels> loadedModels_ GUARDED_BY(mu_);
  std::optional<std::shared_future<std::shared_ptr<const AsrModels>>> loading_ GUARDED_BY(mu_);
  Streams streams_ GUARDED_BY(mu_);
  Engines engines_ GUARDED_BY(mu_);
  std::map<AudioSource, Pending<SlidingWindowAsrManager>> pendingStreams_ GUARDED_BY(mu_);
  std::map<AudioSource, Pending<StreamingAsrManager>> pendingEngines_ GUARDED_BY(mu_);
};

}  // namespace aurelo
