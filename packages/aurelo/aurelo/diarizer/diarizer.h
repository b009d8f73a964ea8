#pragma once
// Diarizer: the common interface of the engine's frame-level streaming
// diarizers. A caller feeds audio in pieces and receives timeline updates,
// diarizes a whole recording at once, enrolls a named speaker from a voice
// sample and reads the resulting DiarizerTimeline, without knowing which
// model runs underneath.
//
// Conformers are shared by reference. Every operation is synchronous and may
// be called from any thread; one conformer is driven by one caller at a
// time, while other threads may read its properties and its timeline.
// Processing before a model is loaded throws the conformer's
// not-initialized error; resampling, file-reading, prediction and
// DiarizerTimelineError failures pass through unchanged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "aurelo/diarizer/diarizer_chunk_result.h"
#include "aurelo/diarizer/diarizer_speaker.h"
#include "aurelo/diarizer/diarizer_timeline.h"

namespace aurelo {

class Diarizer {
 public:
  // Samples processed so far, total samples to process, model chunks
  // processed so far; called on the calling thread after each chunk.
  using ProgressCallback = std::function<void(int64_t, int64_t, int64_t)>;

  virtual ~Diarizer() = default;

  // A model is loaded and processing calls can run.
  virtual bool isAvailable() const = 0;
  // Output frames delivered to the timeline since the last reset.
  virtual int64_t numFramesProcessed() const = 0;
  // Rate in Hz that the model consumes; none while unknown.
  virtual std::optional<int64_t> targetSampleRate() const = 0;
  // Output frames per second; none while unknown.
  virtual std::optional<double> modelFrameHz() const = 0;
  // Speaker slots of the model output; none while unknown.
  virtual std::optional<int64_t> numSpeakers() const = 0;
  // Updated by every processing call; the same object until the conformer replaces it.
  virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

  // Appends mono samples, resampled first when the source rate differs from
  // targetSampleRate (no rate: already at it). Need not run the model.
  virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
  // Runs the model over every complete chunk buffered and applies the
  // results; none when no new finalized frame resulted.
  virtual std::optional<DiarizerTimelineUpdate> process() = 0;
  // addAudio then process(), as one call.
  virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) = 0;
  // A whole recording as one fresh stream. keepingEnrolledSpeakers none
  // keeps the speakers exactly when nothing was diarized since the last reset.
  virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                            std::optional<double> sourceSampleRate,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback) = 0;
  virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback) = 0;
  // A new stream with the same model; the timeline drops its speakers.
  virtual void reset() = 0;
  // Releases the model and all stream state; isAvailable() is false afterwards.
  virtual void cleanup() = 0;
  // Names the slot in which the sample's voice is most active; none when no
  // slot can be chosen or the choice is refused.
  virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                         std::optional<double> sourceSampleRate,
                                                         std::optional<std::string> named,
                                                         bool overwritingAssignedSpeakerName) = 0;
  // Processes what can still be processed and finalizes the timeline; a
  // second call without a reset returns none and does nothing.
  virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace aurelo
