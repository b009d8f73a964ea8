/*
 * Turns queued samples into model inputs through two overlapping queues. Audio leaves the first
 * queue in whole chunks, becomes mel frames, has the running mean taken off and enters the second
 * queue, from which emitNextChunk cuts one window per model chunk. Both queues start with zeros as
 * left context and keep their last context unread, so windows join without gaps however the audio
 * was cut. The queues, the mean and the mask cursor all depend on how much of the stream has
 * passed, so they are saved, restored and reset together.
 */
#include "aurelo/diarizer/lseend/lseend_feature_provider.h"

#include <algorithm>

#include "aurelo/diarizer/lseend/lseend_error.h"
#include "aurelo/shared/finite_samples.h"

namespace aurelo {
namespace {

// 1 / ln(10): turns a natural logarithm into base 10, for example ln(100) = 4.605 into 2.
constexpr float kLog10Scale = 0.43429446f;

// convDelay zeros followed by chunkSize ones. emitNextChunk slides a window of one chunk over it
// and stays on the ones at the end.
std::vector<float> decoderMaskOf(const LSEENDMetadata& m) {
  std::vector<float> mask(static_cast<size_t>(std::max<int64_t>(m.convDelay, 0)), 0.0f);
  mask.resize(mask.size() + static_cast<size_t>(std::max<int64_t>(m.chunkSize, 0)), 1.0f);
  return mask;
}

// Counts in mel frames. With chunks of 10, subsampling 10 and context 10, a window is 10 + 100 + 1
// = 111 frames.
StreamingChunkQueue melQueueOf(const LSEENDMetadata& m) {
  return StreamingChunkQueue(m.chunkSize * m.subsampling, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

// Counts in samples. The two contexts add up to nFFT - hopLength, so a window of n chunks holds
// exactly the frames of n chunks: with 512 and 80, 8000 + 432 = 99 * 80 + 512 samples make 100
// frames, and the next window goes on at the next hop.
StreamingChunkQueue audioQueueOf(const LSEENDMetadata& m) {
  return StreamingChunkQueue(m.chunkSize * m.subsampling * m.hopLength, m.nFFT() / 2, m.nFFT() / 2 - m.hopLength, 1);
}

}  // namespace

StreamingChunkQueue::StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength,
                                         int64_t stride)
    : stride_(stride),
      contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride),
      paddedChunkFloats_(chunkLength * stride + (leftContextLength + rightContextLength) * stride),
      leftContextFloats_(leftContextLength * stride) {
  // Room for two windows lets small appends reuse the same memory, with makeRoom shifting out what
  // was read.
  buffer_.reserve(static_cast<size_t>(std::max<int64_t>(2 * paddedChunkFloats_, 0)));
  buffer_.resize(static_cast<size_t>(std::max<int64_t>(leftContextFloats_, 0)), 0.0f);
}

int64_t StreamingChunkQueue::readyChunks() const {
  // Also keeps the division below from dividing by zero.
  if (chunkFloats_ <= 0) return 0;
  return std::max<int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

void StreamingChunkQueue::makeRoom(size_t count) {
  // Drop what was read only when the buffer would grow anyway.
  if (buffer_.capacity() < buffer_.size() + count && head_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
    head_ = 0;
  }
}

// The values must not point into this queue's own buffer, which makeRoom may shift.
void StreamingChunkQueue::append(std::span<const float> values) {
  makeRoom(values.size());
  buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::appendZeros(int64_t count) {
  if (count <= 0) return;
  makeRoom(static_cast<size_t>(count));
  buffer_.resize(buffer_.size() + static_cast<size_t>(count), 0.0f);
}

std::optional<std::vector<float>> StreamingChunkQueue::popNextChunk() {
  if (unreadFloats() < paddedChunkFloats_ || paddedChunkFloats_ <= 0) return std::nullopt;
  std::vector<float> window(buffer_.begin() + head_, buffer_.begin() + head_ + paddedChunkFloats_);
  // Moves by the chunk only, so the last contextFloats_ of this window are the first of the next.
  head_ += chunkFloats_;
  return window;
}

std::optional<std::vector<float>> StreamingChunkQueue::popAllChunks() {
  if (unreadFloats() < paddedChunkFloats_ || chunkFloats_ <= 0) return std::nullopt;
  // At least 1 after the check above. With 24 unread floats, chunks of 6 and context 6, this gives
  // 3 chunks and a span of 24, and leaves 6 unread.
  const int64_t chunks = (unreadFloats() - contextFloats_) / chunkFloats_;
  const int64_t length = chunks * chunkFloats_ + contextFloats_;
  std::vector<float> span(buffer_.begin() + head_, buffer_.begin() + head_ + length);
  head_ += chunks * chunkFloats_;
  return span;
}

void StreamingChunkQueue::reset() {
  head_ = 0;
  buffer_.clear();
  buffer_.resize(static_cast<size_t>(std::max<int64_t>(leftContextFloats_, 0)), 0.0f);
}

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& m, const std::optional<Snapshot>& restoringFrom)
    : metadata_(m),
      samplesPerChunk_(m.chunkSize * m.subsampling * m.hopLength),
      flushSampleCount_(m.hopLength * (m.contextSize + m.convDelay * m.subsampling) + m.nFFT() / 2),
      decoderMask_(decoderMaskOf(m)),
      converter_(static_cast<double>(m.sampleRate), false),
      melSpectrogram_(static_cast<int>(m.sampleRate), static_cast<int>(m.nMels), static_cast<int>(m.nFFT()),
                      static_cast<int>(m.hopLength), static_cast<int>(m.winLength), 0.0f, 1, 1e-10f,
                      LogFloorMode::clamped, true),
      input_(m, restoringFrom ? std::optional<LSEENDState>(restoringFrom->state) : std::nullopt),
      melQueue_(restoringFrom ? restoringFrom->melQueue : melQueueOf(m)),
      audioQueue_(restoringFrom ? restoringFrom->audioQueue : audioQueueOf(m)),
      cmnMean_(restoringFrom ? restoringFrom->cmnMean : std::vector<float>(static_cast<size_t>(m.nMels), 0.0f)),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0) {
  // A right context below zero would make windows shorter than their chunk.
  if (m.contextSize < m.subsampling - 1 || m.chunkSize < 1 || m.subsampling < 1 || m.hopLength < 1 || m.nMels < 1 ||
      m.sampleRate < 1 || m.convDelay < 0) {
    throw LSEENDError::initializationFailed("Unsupported LS-EEND model configuration");
  }
}

// Frames every whole chunk of queued audio and passes it on to the mel queue; a shorter rest stays
// queued. The caller holds the lock.
void LSEENDFeatureProvider::processAudioQueueLocked() {
  const auto span = audioQueue_.popAllChunks();
  if (!span) return;
  auto flat = melSpectrogram_.computeFlatTransposed(*span, 0, PaddingMode::prePadded);
  const auto nMels = static_cast<size_t>(metadata_.nMels);
  const auto frames = static_cast<size_t>(flat.melLength);
  std::vector<float>& mel = flat.mel;
  mel.resize(frames * nMels);
  for (float& value : mel) value *= kLog10Scale;
  // Frames must be taken in stream order, because each one updates the mean before it is
  // normalised by it. For a band with values 2 and 4 the means are 2 and 3, and the results 0 and
  // 1.
  for (size_t f = 0; f < frames; ++f) {
    ++cmnCount_;
    const float count = static_cast<float>(cmnCount_);
    float* frame = mel.data() + f * nMels;
    for (size_t b = 0; b < nMels; ++b) {
      cmnMean_[b] += (frame[b] - cmnMean_[b]) / count;
      frame[b] -= cmnMean_[b];
    }
  }
  melQueue_.append(mel);
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
  // Comes before the lock and the queue, so refused audio leaves no trace.
  requireFiniteSamples(samples, &LSEENDError::invalidInputSize);
  std::lock_guard guard(lock_);
  if (!sampleRate) {
    audioQueue_.append(samples);
  } else if (!samples.empty()) {
    const auto target = static_cast<double>(metadata_.sampleRate);
    if (*sampleRate == target) {
      audioQueue_.append(samples);
    } else {
      // The conversion finishes before append starts; if it throws, the queue is untouched.
      audioQueue_.append(converter_.resampleWithAVAudio({samples.begin(), samples.end()}, *sampleRate, target));
    }
  }
  if (eagerPreprocessing) processAudioQueueLocked();
}

int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& url) {
  // Runs without the lock, which appendProcessed takes itself: std::mutex cannot be locked twice
  // by one thread.
  const auto samples = converter_.resampleAudioFile(url);
  appendProcessed(samples);
  return static_cast<int64_t>(samples.size());
}

void LSEENDFeatureProvider::appendProcessed(std::span<const float> samples) {
  requireFiniteSamples(samples, &LSEENDError::invalidInputSize);
  std::lock_guard guard(lock_);
  audioQueue_.append(samples);
  processAudioQueueLocked();
}

int64_t LSEENDFeatureProvider::readyChunks() const {
  std::lock_guard guard(lock_);
  return melQueue_.readyChunks();
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
  std::lock_guard guard(lock_);
  processAudioQueueLocked();
  const auto window = melQueue_.popNextChunk();
  if (!window) return nullptr;
  const auto maskCount = static_cast<int64_t>(decoderMask_.size());
  const int64_t chunk = metadata_.chunkSize;
  // With a delay of 2 and chunks of 10 the end goes 10, 12, 12 and the warmup 2, 0, 0. A delay of
  // 25 gives ends 10, 20, 30, 35 and warmups 10, 10, 5, 0, which add up to the delay.
  const int64_t end = std::min(maskCount, decoderMaskEnd_ + chunk);
  decoderMaskEnd_ = end;
  const int64_t warmup = std::min(chunk, maskCount - end);
  const std::span<const float> mask = std::span(decoderMask_).subspan(static_cast<size_t>(end - chunk),
                                                                      static_cast<size_t>(chunk));
  input_.loadInputs(*window, mask, warmup);
  return &input_;
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
  std::lock_guard guard(lock_);
  audioQueue_.appendZeros(flushSampleCount_);
  const int64_t chunkFloats = audioQueue_.chunkFloats();
  const int64_t r = std::max<int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunkFloats;
  // The outer remainder turns a full chunk of padding into none when the audio already ends on a
  // boundary. For 10480 samples beyond the context, r is 2480 and 5520 zeros follow.
  audioQueue_.appendZeros((chunkFloats - r) % chunkFloats);
  if (flush) processAudioQueueLocked();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
  std::lock_guard guard(lock_);
  // The state is copied explicitly so that later predictions on the live state do not change the
  // snapshot.
  return Snapshot{input_.state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(const Snapshot& snapshot, bool keepingState) {
  std::lock_guard guard(lock_);
  // Copied again, so one snapshot can serve for several rollbacks.
  if (!keepingState) input_.setState(snapshot.state.copy());
  melQueue_ = snapshot.melQueue;
  audioQueue_ = snapshot.audioQueue;
  cmnMean_ = snapshot.cmnMean;
  cmnCount_ = snapshot.cmnCount;
  decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
  std::lock_guard guard(lock_);
  std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
  cmnCount_ = 0;
  // Back at the start of the mask, the next chunk has warmup frames to discard again.
  decoderMaskEnd_ = 0;
  melQueue_.reset();
  audioQueue_.reset();
  input_.resetState();
}

}  // namespace aurelo
