/*
 * Hands out one live recogniser and one streaming engine per audio source, and loads the model
 * bundle that the recognisers share. createStream and both createEngine overloads end in
 * createOnce, which looks in the map of finished objects, then in the map of creations in flight,
 * and otherwise creates the object itself. The bundle goes through the same three steps in
 * loadedModels. mu_ guards the maps and the bundle but is released around loading, creating,
 * waiting, cancelling and resetting. Results travel to waiting callers through shared futures.
 */
#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_session.h"

#include <utility>

namespace aurelo {

SlidingWindowAsrSession::SlidingWindowAsrSession(AsrModelStore* store) : store_(store) {
  logger_.info("Created new SlidingWindowAsrSession");
}

// The check here serves the log line and the early return. loadedModels() looks again under its
// own lock, so a load that another thread finishes in between is reused, not repeated.
void SlidingWindowAsrSession::loadModels() {
  {
    std::lock_guard lock(mu_);
    if (loadedModels_) {
      logger_.info("Models already loaded, skipping initialization");
      return;
    }
  }
  loadedModels();
}

// The shared bundle, loaded by the first caller that needs it; callers that
// come while it loads wait for that load and share its result or error.
std::shared_ptr<const AsrModels> SlidingWindowAsrSession::loadedModels() {
  std::unique_lock lock(mu_);
  if (loadedModels_) return loadedModels_;
  if (loading_) {
    // The future is copied while mu_ is held because the loading thread clears loading_ when it is
    // done. get() then returns the loader's bundle or rethrows its error.
    auto running = *loading_;
    lock.unlock();
    return running.get();
  }
  std::promise<std::shared_ptr<const AsrModels>> promise;
  loading_ = promise.get_future().share();
  lock.unlock();
  try {
    logger_.info("Loading ASR models for session...");
    const std::filesystem::path folder = AsrModels::download(
        std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, {}, store_);
    auto bundle = std::make_shared<const AsrModels>(
        AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                        std::nullopt, {}, store_));
    lock.lock();
    // The bundle is stored and loading_ cleared in one locked step, so a caller arriving at any
    // moment finds either the running load or its result and never starts a second one.
    loadedModels_ = bundle;
    loading_.reset();
    lock.unlock();
    logger_.info("ASR models loaded successfully");
    promise.set_value(bundle);
    return bundle;
  } catch (...) {
    lock.lock();
    // A failed load leaves no trace in the session: callers already waiting receive this error,
    // while the next one to arrive starts a new load.
    loading_.reset();
    lock.unlock();
    promise.set_exception(std::current_exception());
    throw;
  }
}

// Each pass of the loop ends in one of three ways: the held object is returned, a running creation
// is waited for, or this caller registers its own promise and creates. Only a failed wait leads to
// another pass, which takes the lock and checks both maps again.
template <typename T, typename Create>
std::shared_ptr<T> SlidingWindowAsrSession::createOnce(
    AudioSource source, std::map<AudioSource, std::shared_ptr<T>>& held,
    std::map<AudioSource, Pending<T>>& pending, const char* title, const char* noun,
    Create&& create) {
  const std::string name = caseName(source);
  const std::string existing = std::string(title) + " already exists for source: " + name +
                               ". Returning existing " + noun + ".";
  while (true) {
    std::unique_lock lock(mu_);
    if (auto found = held.find(source); found != held.end()) {
      logger_.warning(existing);
      return found->second;
    }
    if (auto found = pending.find(source); found != pending.end()) {
      // Two creations for one source would leave one of them running
      // unowned; this caller takes the one being made instead.
      Pending<T> running = found->second;
      // Waiting with mu_ held would deadlock, since the creator needs the lock to store its
      // result.
      lock.unlock();
      logger_.debug(std::string("Waiting for the ") + noun + " being created for source: " + name);
      try {
        std::shared_ptr<T> made = running.get();
        logger_.warning(existing);
        return made;
      } catch (...) {
        // Its creator has the error; this caller makes its own attempt.
        continue;
      }
    }
    std::promise<std::shared_ptr<T>> promise;
    pending.emplace(source, promise.get_future().share());
    // create() must run unlocked: for a stream it calls loadedModels(), which locks mu_ itself,
    // and std::mutex is not recursive.
    lock.unlock();
    try {
      std::shared_ptr<T> made = create();
      lock.lock();
      // Both maps change under one lock, so no caller can see the source in neither of them and
      // start a second creation.
      held[source] = made;
      pending.erase(source);
      lock.unlock();
      promise.set_value(made);
      return made;
    } catch (...) {
      lock.lock();
      // The entry goes before the exception is published. A waiter woken by the error would
      // otherwise find the same failed future again on its next pass.
      pending.erase(source);
      lock.unlock();
      promise.set_exception(std::current_exception());
      throw;
    }
  }
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(
    AudioSource source, const SlidingWindowAsrConfig& config) {
  // The recogniser reaches streams_ only after startStreaming() has returned. If any step throws,
  // the source stays free, but a bundle that was loaded on the way is kept for the next attempt.
  return createOnce(source, streams_, pendingStreams_, "Stream", "stream", [&] {
    std::shared_ptr<const AsrModels> bundle = loadedModels();
    if (!bundle) throw SlidingWindowAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + caseName(source));
    auto manager = std::make_shared<SlidingWindowAsrManager>(config);
    manager->loadModels(*bundle);
    manager->startStreaming(source);
    return manager;
  });
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(
    AudioSource source) const {
  std::lock_guard lock(mu_);
  auto found = streams_.find(source);
  return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
  std::lock_guard lock(mu_);
  if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + caseName(source));
}

SlidingWindowAsrSession::Streams SlidingWindowAsrSession::activeStreams() const {
  std::lock_guard lock(mu_);
  // The caller gets a copy of the map, so later additions and removals do not show in it, though
  // the recognisers themselves are shared.
  return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(
    const StreamingEngineVariant& variant, AudioSource source) {
  return createOnce(source, engines_, pendingEngines_, "Engine", "engine", [&] {
    logger_.info("Creating " + variant.displayName + " engine for source: " + caseName(source));
    // Engines bring their own models; the shared Parakeet bundle is not theirs.
    std::shared_ptr<StreamingAsrManager> engine = variant.createManager(std::nullopt);
    engine->loadModels();
    return engine;
  });
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(
    StreamingModelVariant variant, AudioSource source) {
  // Delegating keeps both overloads on the same engines_ map, so a source holds one engine
  // whichever way it was asked for.
  return createEngine(
      StreamingEngineVariant{
          variant.displayName(),
          [variant](const std::optional<coreml::MLModelConfiguration>& configuration) {
            return variant.createManager(configuration);
          }},
      source);
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
  std::lock_guard lock(mu_);
  auto found = engines_.find(source);
  return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
  std::lock_guard lock(mu_);
  if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + caseName(source));
}

void SlidingWindowAsrSession::cleanup() {
  logger_.info("Cleaning up SlidingWindowAsrSession...");
  Streams streams;
  Engines engines;
  {
    std::lock_guard lock(mu_);
    // Swapping the maps out empties the session in one step and lets the cancels and resets below
    // run without mu_, so other calls are not held up by them.
    streams.swap(streams_);
    engines.swap(engines_);
    loadedModels_.reset();
  }
  for (const auto& [source, stream] : streams) {
    stream->cancel();
    logger_.info("Cancelled stream for source: " + caseName(source));
  }
  for (const auto& [source, engine] : engines) {
    try {
      engine->reset();
    } catch (...) {
      // The engine is forgotten either way; a failed reset changes nothing here.
    }
    logger_.info("Reset engine for source: " + caseName(source));
  }
  logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace aurelo
