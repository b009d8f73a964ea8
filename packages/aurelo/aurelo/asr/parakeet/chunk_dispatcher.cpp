// The parallel half of ChunkProcessor: chunks dispatched to a pool of
// workers, one chunk per worker at a time, results collected by index.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "aurelo/asr/parakeet/chunk_processor.h"
#include "dispatch/cancellation_error.h"
#include "dispatch/channel.h"
#include "dispatch/task_group.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {
namespace {

constexpr std::ptrdiff_t kFrame = ChunkProcessor::kFrameSamples;

// One chunk as the dispatcher hands it to a worker.
struct ChunkJob {
  size_t index = 0;
  std::vector<float> samples;  // the samples read, zero-padded to the model window
  std::ptrdiff_t readLength = 0;
  std::ptrdiff_t contextSamples = 0;
  std::ptrdiff_t timingStart = 0;
  bool isLastChunk = false;
  std::optional<int> emitTokensAfterGlobalFrame;
};

struct TaskResult {
  size_t index = 0;
  TokenList tokens;
  size_t workerIndex = 0;
};

// Finished chunks, from the workers to the dispatcher.
class Completions {
 public:
  void push(TaskResult result) {
    {
      std::lock_guard lock(mu_);
      done_.push_back(std::move(result));
    }
    ready_.notify_one();
  }
  // The next finished chunk; absent once `stop` is requested.
  std::optional<TaskResult> next(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!ready_.wait(lock, stop, [&]() REQUIRES(mu_) { return !done_.empty(); }))
      return std::nullopt;
    TaskResult result = std::move(done_.front());
    done_.pop_front();
    return result;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<TaskResult> done_ GUARDED_BY(mu_);
};

ChunkInference inferenceFor(ChunkJob job, std::optional<Language> language) {
  ChunkInference inference;
  inference.originalLength = job.readLength;
  inference.actualAudioFrames =
      static_cast<int>((inference.originalLength - job.contextSamples + kFrame - 1) / kFrame);
  inference.samples = std::move(job.samples);
  inference.contextFrameAdjustment = static_cast<int>(job.contextSamples / kFrame);
  inference.isLastChunk = job.isLastChunk;
  inference.globalFrameOffset = static_cast<int>(job.timingStart / kFrame);
  inference.language = language;
  inference.emitTokensAfterGlobalFrame = job.emitTokensAfterGlobalFrame;
  if (job.emitTokensAfterGlobalFrame) inference.initialTimeIndexOverride = 0;
  return inference;
}

// One process() call's pool: a thread per worker slot, each decoding the
// jobs sent to its slot. Members are destroyed in reverse order, so the
// group (which joins every thread) goes before what the threads use.
class ChunkPool {
 public:
  ChunkPool(ChunkRecogniser& recogniser, std::optional<Language> language,
            std::stop_token callerStop)
      : recogniser_(recogniser),
        language_(language),
        jobs_(std::max<size_t>(recogniser.poolSize(), 1)),
        linkedStop_(callerStop, [this] { group_.cancelAll(); }) {
    for (size_t w = 0; w < jobs_.size(); ++w)
      group_.add([this, w](std::stop_token stop) { work(w, stop); });
  }

  ~ChunkPool() {
    for (auto& channel : jobs_) channel.close();
  }

  size_t size() const { return jobs_.size(); }

  void send(size_t worker, ChunkJob job) {
    throwIfStopped();
    jobs_[worker].send(std::move(job));
  }

  TaskResult collect() {
    if (auto result = completions_.next(group_.token())) return std::move(*result);
    fail();
  }

  void throwIfStopped() {
    if (group_.token().stop_requested()) fail();
  }

  // Every job is collected: the workers end and are joined.
  void finish() {
    for (auto& channel : jobs_) channel.close();
    group_.wait();
  }

 private:
  void work(size_t worker, std::stop_token stop) {
    while (auto job = jobs_[worker].receive(stop)) {
      if (stop.stop_requested()) return;
      const size_t index = job->index;
      TokenList tokens =
          recogniser_.decodeChunk(worker, inferenceFor(std::move(*job), language_), stop);
      completions_.push({index, std::move(tokens), worker});
    }
  }

  // A worker failed or the caller cancelled: stop the rest, join them all,
  // and throw the first worker error, else the cancellation.
  [[noreturn]] void fail() {
    group_.cancelAll();
    for (auto& channel : jobs_) channel.close();
    group_.wait();
    throw dispatch::CancellationError();
  }

  ChunkRecogniser& recogniser_;
  const std::optional<Language> language_;
  std::vector<dispatch::Channel<ChunkJob>> jobs_;
  Completions completions_;
  dispatch::TaskGroup group_;
  std::stop_callback<std::function<void()>> linkedStop_;
};

}  // namespace

std::vector<TokenList> ChunkProcessor::decodeChunks(
    ChunkRecogniser& recogniser, const ChunkLayout& layout,
    const std::vector<ChunkStartDecision>& decisions, const ChunkProgressHandler& progressHandler,
    std::optional<Language> language, std::stop_token stop) const {
  ChunkPool pool(recogniser, language, stop);
  std::vector<std::optional<TokenList>> results;
  std::deque<size_t> freeSlots;
  for (size_t w = 0; w < pool.size(); ++w) freeSlots.push_back(w);
  size_t inFlight = 0;
  auto collectNextResult = [&] {
    if (inFlight == 0) return;
    TaskResult result = pool.collect();
    results[result.index] = std::move(result.tokens);
    freeSlots.push_back(result.workerIndex);
    --inFlight;
  };

  const std::ptrdiff_t total = totalSamples;
  ChunkStartDecision decision = decisions.front();
  for (size_t i = 0; decision.start < total; ++i) {
    pool.throwIfStopped();
    const std::ptrdiff_t prefix = i > 0 && decision.useWarmupPrefix
                                      ? std::min(decision.start, layout.warmupPrefixSamples)
                                      : 0;
    const std::ptrdiff_t end = decision.start + std::max(layout.chunkSamples - prefix, kFrame);
    const std::ptrdiff_t windowEnd = std::min(end, total);
    if (decision.start >= windowEnd) break;
    const std::ptrdiff_t context = i > 0 && prefix == 0 ? layout.melContextSamples : 0;
    const std::ptrdiff_t readStart = decision.start - std::max(prefix, context);

    // One buffer of the model window's size per chunk, read into and padded
    // in place: no second copy of it is ever made.
    ChunkJob job{i,
                 {},
                 windowEnd - readStart,
                 context,
                 prefix > 0 ? readStart : decision.start,
                 end >= total,
                 std::nullopt};
    job.samples.assign(static_cast<size_t>(std::max(job.readLength, kMaxModelSamples)), 0.0f);
    sampleSource.copySamples(job.samples.data(), readStart, job.readLength);
    if (prefix > 0) job.emitTokensAfterGlobalFrame = static_cast<int>(decision.start / kFrame);
    if (freeSlots.empty()) collectNextResult();
    if (freeSlots.empty()) freeSlots.push_back(0);
    const size_t worker = freeSlots.front();
    freeSlots.pop_front();
    results.emplace_back();
    pool.send(worker, std::move(job));
    ++inFlight;

    if (progressHandler && end < total)
      progressHandler(
          std::clamp(static_cast<double>(windowEnd) / static_cast<double>(total), 0.0, 1.0));
    if (end >= total) break;
    decision = i + 1 < decisions.size()
                   ? decisions[i + 1]
                   : ChunkStartDecision{decision.start + layout.strideSamples, false};
    if (freeSlots.empty() && inFlight > 0) collectNextResult();
  }
  while (inFlight > 0) {
    pool.throwIfStopped();
    collectNextResult();
  }
  pool.finish();

  std::vector<TokenList> chunks;
  for (auto& result : results)
    if (result) chunks.push_back(std::move(*result));
  return chunks;
}

}  // namespace aurelo
