/*
 * Records a microphone to a file, with a level meter and an optional live feed, while the engine
 * may hang, vanish or change its format. start() and stop() post their work to the capture's own
 * queue and wait a bounded time for it. Audio buffers bypass that queue and go straight into the
 * shared Recording, whose stateLock also guards what the readers return. A periodic tick and the
 * engine's change notices both lead to refreshRoute(), which keeps the engine, rebuilds it or
 * gives up; the file stays open across rebuilds.
 */
#include "stenor/dictation/live_audio_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "foundation/file_io.h"
#include "foundation/text_units.h"
#include "foundation/uuid.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/status_events.h"

namespace stenor {
namespace {

constexpr const char* kDisconnectedMessage =
    "Microphone disconnected or stopped responding. Recording stopped; audio already recorded remains in history. "
    "Connect a microphone and start again.";

// Case does not matter, and the last form is a prefix: "OpenAI-Compatible:x" passes, while
// "openai-compatible" without the colon does not.
bool isSupportedRuntime(const std::string& runtimeId) {
  const std::string id = foundation::lowercased(runtimeId);
  return id == "aurelo" || id == "whisper.cpp" || id == "llama.cpp" || id.rfind("openai-compatible:", 0) == 0;
}

// What a writer error adds to the "could not be saved" message: the file
// system's own words, or the text of the writer's own failure.
std::string writeFailureText(const foundation::Error& error) {
  if (const auto* spike = dynamic_cast<const SpikeError*>(&error);
      spike && spike->errorCase() == SpikeError::Case::socketFailed)
    return spike->text();
  return error.description();
}

// The recordings' folder, made (with any missing parent) for the owner
// alone; one an earlier run left open to others is closed to them.
void ownerOnlyFolder(const std::filesystem::path& folder) {
  foundation::createDirectories(folder, foundation::kPrivateFolderMode);
  struct stat info {};
  // Mask 077 picks the group and other bits: mode 0755 leaves 055, so the folder is closed; mode
  // 0700 leaves 0 and needs no change. A folder owned by another user is left as it is.
  if (::stat(folder.c_str(), &info) == 0 && info.st_uid == ::getuid() && (info.st_mode & 077) != 0)
    ::chmod(folder.c_str(), foundation::kPrivateFolderMode);
}

}  // namespace

std::shared_ptr<LiveAudioCapture> LiveAudioCapture::create(const std::filesystem::path& output, const std::string&,
                                                           const std::string& runtimeId,
                                                           const std::optional<std::string>&,
                                                           const std::optional<std::filesystem::path>& statusDir,
                                                           const LiveAudioCaptureServices& services) {
  // Checked first, so a refused runtime leaves no folder or file behind.
  if (!isSupportedRuntime(runtimeId))
    throw SpikeError::socketFailed("Selected runtime " + runtimeId + " is not supported for desktop dictation");
  if (output.has_parent_path()) ownerOnlyFolder(output.parent_path());
  std::shared_ptr<LiveAudioCapture> capture(new LiveAudioCapture(output, statusDir, services));
  std::lock_guard lock(capture->recording_->stateLock);
  // The writer exists before start(), so frameCount() and closeRecording() also work on a capture
  // that never started.
  capture->recording_->writer.emplace(output);
  return capture;
}

CaptureFactory LiveAudioCapture::factory(const LiveAudioCaptureServices& services) {
  // The services are captured by value, so the factory does not depend on the caller's object
  // staying around.
  return [services](const CaptureRequest& request) -> std::shared_ptr<RuntimeCapture> {
    return create(request.output, request.modelId, request.runtimeId, request.artifactPath, request.statusDir,
                  services);
  };
}

LiveAudioCapture::LiveAudioCapture(std::filesystem::path output, std::optional<std::filesystem::path> statusDir,
                                   const LiveAudioCaptureServices& services)
    : output_(std::move(output)),
      statusDir_(std::move(statusDir)),
      backend_(services.backend ? *services.backend : systemCaptureBackend()),
      clock_(services.clock ? *services.clock : dispatch::systemClock()) {}

LiveAudioCapture::~LiveAudioCapture() {
  // Nothing else runs now: every queued call holds the capture, and the
  // timers, the engine's notices and the tap never do.
  timer_.reset();
  configurationCheck_.reset();
  if (engine_) engine_->stop();
  engine_.reset();
  {
    // Released without stop() (a start that failed after recording began):
    // the file is finished all the same.
    std::lock_guard lock(recording_->stateLock);
    recording_->closeRecording();
  }
  // The last holder may be a call on the capture's own queue, which cannot
  // join itself: another thread lets the queue finish that call and end.
  if (queue_->isCurrent()) std::thread([queue = std::move(queue_)] {}).detach();
}

// --- Bounded calls.

std::optional<BoundedCaptureCall::Outcome> LiveAudioCapture::bounded(dispatch::Duration timeout,
                                                                     void (LiveAudioCapture::*operation)(),
                                                                     bool undoLateSuccess) {
  // Shared by the waiter and the queued job: after a timeout the job still has a valid object to
  // finish, and its strong reference keeps the capture alive until then.
  auto call = std::make_shared<BoundedCaptureCall>();
  const std::string key = foundation::newUUIDString();
  CaptureStall::begin(key, clock_.wallNow());
  queue_->async([self = shared_from_this(), call, key, operation, undoLateSuccess] {
    BoundedCaptureCall::Outcome outcome;
    try {
      (self.get()->*operation)();
    } catch (...) {
      // Carried to the waiting thread as data. start() rethrows it there; stop() ignores it and
      // closes the file anyway.
      outcome.error = std::current_exception();
    }
    const bool delivered = call->finish(outcome);
    // The waiter has given up, so nobody will stop a microphone that came up late: after a
    // timed-out start() its caller already holds CaptureStartupStalled. A late failure needs no
    // undoing, because startOnQueue() tears down before it throws.
    if (!delivered && !outcome.error && undoLateSuccess) self->stopOnQueue();
    // Ended by the job and not by the waiter, so the entry stays open for as long as the call
    // really hangs.
    CaptureStall::end(key);
  });
  return call->wait(timeout, clock_);
}

void LiveAudioCapture::emitStalled(const std::string& message) const {
  try {
    emitStatus("capture-stalled", message, statusDir_, newSessionId());
  } catch (const std::exception&) {
    // The stall itself is what the caller reports; a status file that cannot
    // be written must not hide it.
  }
}

void LiveAudioCapture::start() {
  const auto outcome = bounded(kStartTimeout, &LiveAudioCapture::startOnQueue, true);
  if (!outcome) {
    emitStalled("Microphone startup didn't return within 6 s; abandoned it and kept Vantle running.");
    throw CaptureStartupStalled();
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
}

void LiveAudioCapture::stop() {
  if (!bounded(kStopTimeout, &LiveAudioCapture::stopOnQueue, false))
    emitStalled("Microphone shutdown didn't return within 3 s; closed the recording and kept Vantle running.");
  // Whether or not the queue answered, the file is complete when stop returns.
  std::lock_guard lock(recording_->stateLock);
  // After a normal stop this is the second close, so closeRecording() has to bear being repeated.
  // When the queue hangs, it is the close that finishes the file.
  recording_->closeRecording();
}

// --- On the queue.

void LiveAudioCapture::startOnQueue() {
  // Starting a running capture changes nothing.
  if (running_) return;
  const AudioInputResolution resolution = microphone::resolveAudioInput(statusDir_, backend_.inputs());
  if (!resolution.device)
    throw SpikeError::socketFailed(resolution.unavailableReason.value_or("No microphone is available."));
  try {
    startEngine(*resolution.device);
  } catch (...) {
    // startEngine() may throw after it has set engine_, for example on an unusable format, so the
    // half-started engine is removed here.
    tearDownEngine();
    throw;
  }
  running_ = true;
  {
    std::lock_guard lock(recording_->stateLock);
    // running_ belongs to the queue; this is its counterpart for readers on other threads, behind
    // the lock.
    recording_->liveRunning = true;
  }
  // The timer only posts: it never holds the capture, so it never outlives it.
  timer_ = std::make_unique<dispatch::Timer>(
      clock_, kWatchdogInterval, [weak = weak_from_this(), queue = queue_] {
        queue->async([weak] {
          if (auto self = weak.lock()) self->refreshRoute();
        });
      });
}

void LiveAudioCapture::startEngine(const AudioInputDeviceRecord& device) {
  // Ties each notice to the engine that sent it. If this engine is made under 3, its teardown
  // moves the counter to 4 and a check still carrying 3 does nothing.
  const std::uint64_t generation = generation_.load();
  try {
    engine_ = backend_.makeEngine(device, [weak = weak_from_this(), queue = queue_, generation] {
      queue->async([weak, generation] {
        if (auto self = weak.lock()) self->configurationChanged(generation);
      });
    });
  } catch (const MicrophoneActivationError& e) {
    throw SpikeError::socketFailed(e.description());
  }
  if (!engine_) throw SpikeError::recorderCreationFailed();
  const audio::AudioFormat format = engine_->inputFormat();
  // Written as a negation so that a NaN rate is refused too; a plain "<= 0" test would let it
  // through.
  if (!(format.sampleRate > 0) || format.channelCount == 0) throw SpikeError::recorderCreationFailed();
  tapFormat_ = format;
  // The callback holds the recording and not the capture, and does not pass through the queue, so
  // audio is still written while the queue is busy.
  engine_->start(format, [recording = recording_, clock = &clock_](const audio::PCMBuffer& buffer) {
    recording->tap(buffer, clock->now());
  });
  deviceId_ = device.audioObjectId;
  {
    std::lock_guard lock(recording_->stateLock);
    recording_->activeInputId = device.id;
    recording_->lastActiveInputName = device.name;
  }
  // Taken after the engine's start returned, so the time spent starting does not count as silence.
  lastStart_ = clock_.now();
}

// Each notice replaces the timer of the one before, so the settling time counts from the last
// notice.
void LiveAudioCapture::configurationChanged(std::uint64_t generation) {
  // A short wait lets a burst of changes settle into one check.
  configurationCheck_ = std::make_unique<dispatch::Timer>(
      clock_, kConfigurationSettle,
      [weak = weak_from_this(), queue = queue_, generation] {
        queue->async([weak, generation] {
          auto self = weak.lock();
          // Checked after the wait, since the capture may have stopped or changed engines
          // meanwhile.
          if (self && self->running_ && self->generation_.load() == generation) self->refreshRoute();
        });
      },
      false);
}

void LiveAudioCapture::tearDownEngine() {
  // Raised before the engine stops, so notices from the engine going away are already out of date.
  ++generation_;
  if (engine_) engine_->stop();
  engine_.reset();
  tapFormat_.reset();
  deviceId_.reset();
  // Taken only after the engine has stopped: its callback needs this lock, and an engine that
  // waits for a running callback would otherwise never finish. lastActiveInputName and the writer
  // are left alone, so a rebuilt engine continues the same file.
  std::lock_guard lock(recording_->stateLock);
  recording_->activeInputId.reset();
  recording_->normalizedLevel = 0;
  recording_->meterBands = {};
}

void LiveAudioCapture::stopOnQueue() {
  // Cleared first: a tick already queued then returns at the top of refreshRoute().
  running_ = false;
  timer_.reset();
  configurationCheck_.reset();
  tearDownEngine();
  std::lock_guard lock(recording_->stateLock);
  recording_->closeRecording();
}

void LiveAudioCapture::refreshRoute() {
  if (!running_) return;
  const dispatch::SteadyTime now = clock_.now();
  dispatch::SteadyTime lastBuffer;
  {
    std::lock_guard lock(recording_->stateLock);
    // Copied so that the lock is free during the device lookup below, which would otherwise hold
    // up the audio callback.
    lastBuffer = recording_->lastBuffer;
  }
  const AudioInputResolution resolution = microphone::resolveAudioInput(statusDir_, backend_.inputs());
  // The input is resolved anew each time, so choosing another microphone makes a working engine
  // count as unhealthy and leads to a switch.
  const bool deviceMatches = (!deviceId_ && !resolution.device) ||
                             (deviceId_ && resolution.device && *deviceId_ == resolution.device->audioObjectId);
  // Silence counts from the later of last buffer and last start. With a last buffer at 12 s and a
  // restart at 20 s it counts from 20 s, so a new engine gets the full limit to deliver its first
  // buffer.
  const bool healthy = engine_ && engine_->isRunning() && tapFormat_ && engine_->inputFormat() == *tapFormat_ &&
                       deviceMatches && now - std::max(lastBuffer, lastStart_) <= kSilenceLimit;
  if (healthy) {
    // Recovered only once audio flows again, not merely restarted.
    if (lastBuffer > lastStart_) recoveryStarted_.reset();
    return;
  }
  // Set once per outage and kept across rebuilds, so engines that restart but deliver no audio
  // cannot extend the recovery time.
  if (!recoveryStarted_) recoveryStarted_ = now;
  if (now - *recoveryStarted_ >= kRecoveryLimit) {
    giveUp();
    return;
  }
  tearDownEngine();
  // With no device the capture stays running without an engine, and the next tick looks again.
  if (!resolution.device) return;
  try {
    startEngine(*resolution.device);
  } catch (const std::exception&) {
    // The next tick tries again until the recovery time runs out.
    tearDownEngine();
  }
}

void LiveAudioCapture::giveUp() {
  running_ = false;
  timer_.reset();
  configurationCheck_.reset();
  tearDownEngine();
  std::lock_guard lock(recording_->stateLock);
  recording_->closeRecording();
  // Set in the same lock hold that clears liveRunning, so a reader that sees the recording end
  // this way then finds the reason.
  recording_->failure = kDisconnectedMessage;
}

// --- The recording, under its lock.

void LiveAudioCapture::Recording::tap(const audio::PCMBuffer& buffer, dispatch::SteadyTime now) {
  std::lock_guard lock(stateLock);
  if (writer) {
    try {
      writer->write(buffer);
    } catch (const foundation::Error& e) {
      // The writer is kept after an error, so the next buffer is tried as well, and the message
      // stays for failure() to return.
      failure = "Microphone recording could not be saved: " + writeFailureText(e) +
                ". Audio already recorded remains in history.";
    }
  }
  // Updated even when the write failed: a full disk must not look like a silent microphone and set
  // off a rebuild.
  lastBuffer = now;
  updateLevel(buffer);
  if (feed) feed->append(buffer);
}

void LiveAudioCapture::Recording::updateLevel(const audio::PCMBuffer& buffer) {
  const float* samples = buffer.floatChannelData(0);
  const uint32_t frames = buffer.frameLength();
  if (!samples || frames == 0) return;
  float sum = 0;
  const uint32_t stride = buffer.stride();
  // Measures channel 0 alone. With two interleaved channels the stride is 2 and the samples read
  // are 0, 2, 4 and so on. Samples 0.5 and -0.5 sum to 0.5 when squared, which gives an RMS of
  // 0.5.
  for (uint32_t i = 0; i < frames; ++i) sum += samples[static_cast<size_t>(i) * stride] * samples[static_cast<size_t>(i) * stride];
  const float rms = std::sqrt(sum / static_cast<float>(frames));
  const float level = meter.update(rms, frames / buffer.format().sampleRate);
  // A level of 0.426 becomes 43.
  normalizedLevel = static_cast<int>(std::lround(level * 100.0f));
  // Moves the oldest band to the end, where the new level overwrites it: a, b, c becomes b, c, a
  // and then b, c, new.
  std::rotate(meterBands.begin(), meterBands.begin() + 1, meterBands.end());
  meterBands.back() = level;
}

// The caller holds stateLock. The writer is closed but not removed, so frameCount() still answers
// afterwards.
void LiveAudioCapture::Recording::closeRecording() {
  liveRunning = false;
  if (writer) {
    // What the converter still holds belongs in the file; a failure here
    // loses only that tail, and the header already counts the rest.
    try {
      writer->drain();
    } catch (const foundation::Error&) {
    }
    // Guarded apart from the drain, so a failed drain does not keep the file from being closed.
    try {
      writer->close();
    } catch (const foundation::Error&) {
    }
  }
  normalizedLevel = 0;
  meterBands = {};
  if (feed) feed->finishInput();
}

// --- Readers.

void LiveAudioCapture::setPartials(std::shared_ptr<PartialTextSource> partials) {
  std::lock_guard lock(recording_->stateLock);
  // Null when the source is of another type: its text can still be read through partials(), but it
  // is fed no audio. The cast comes first because the next line moves the pointer away.
  recording_->feed = std::dynamic_pointer_cast<LivePartialTranscriber>(partials);
  recording_->partials = std::move(partials);
}

std::int64_t LiveAudioCapture::normalizedLevel() const {
  std::lock_guard lock(recording_->stateLock);
  return recording_->normalizedLevel;
}

std::vector<float> LiveAudioCapture::meterBands() const {
  std::lock_guard lock(recording_->stateLock);
  // Copied out under the lock, so the caller never sees a half-shifted set of bands.
  return {recording_->meterBands.begin(), recording_->meterBands.end()};
}

std::optional<std::string> LiveAudioCapture::failure() const {
  std::lock_guard lock(recording_->stateLock);
  return recording_->failure;
}

bool LiveAudioCapture::liveRunning() const {
  std::lock_guard lock(recording_->stateLock);
  return recording_->liveRunning;
}

std::optional<std::string> LiveAudioCapture::activeInputId() const {
  std::lock_guard lock(recording_->stateLock);
  return recording_->activeInputId;
}

std::optional<std::string> LiveAudioCapture::lastActiveInputName() const {
  std::lock_guard lock(recording_->stateLock);
  return recording_->lastActiveInputName;
}

std::shared_ptr<PartialTextSource> LiveAudioCapture::partials() const {
  std::lock_guard lock(recording_->stateLock);
  return recording_->partials;
}

std::int64_t LiveAudioCapture::frameCount() const {
  std::lock_guard lock(recording_->stateLock);
  return recording_->writer ? recording_->writer->frameCount() : 0;
}

}  // namespace stenor
