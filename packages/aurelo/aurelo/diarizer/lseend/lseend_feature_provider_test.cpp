/*
 * Checks the front end without running a model. The queue tests follow known number sequences
 * through the windows, the log-mel test compares a whole model input with a plain double-precision
 * calculation, and the rest follow sample and frame counts through draining, rollback and reset.
 * The expected counts come from the default test configuration: 8000 Hz, 64 mel bands, a hop of
 * 80, 512 samples per frame and chunks of 8000 samples.
 */
#include "aurelo/diarizer/lseend/lseend_feature_provider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/lseend_model_builder.h"
#include "support/speaker_marker_audio.h"

namespace aurelo {
namespace {

using support::LSEENDModelBuilder;

LSEENDMetadata metadata() { return LSEENDMetadata::decodeJSON(LSEENDModelBuilder::defaultConfig().dump()); }

// Consecutive numbers starting at `from`, so a value in a window tells its position in the stream.
std::vector<float> iota(int n, float from = 1) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = from + float(i);
  return v;
}

TEST(StreamingChunkQueueTest, WindowsOverlapByTheirContext) {
  StreamingChunkQueue queue(3, 2, 1, 2);  // chunks of 3 items of 2 floats, context 2 + 1
  EXPECT_EQ(queue.contextFloats(), 6);
  EXPECT_EQ(queue.chunkFloats(), 6);
  EXPECT_EQ(queue.paddedChunkFloats(), 12);
  EXPECT_FALSE(queue.isEmpty());
  EXPECT_EQ(queue.unreadFloats(), 4);  // the left context
  queue.append(iota(7));
  // 4 + 7 = 11 floats, one short of a window.
  EXPECT_FALSE(queue.hasChunk());
  EXPECT_EQ(queue.readyChunks(), 0);
  EXPECT_FALSE(queue.popNextChunk());
  queue.append(iota(13, 8));  // 4 + 20 floats
  // (24 - 6) / 6 = 3: the context is needed once, not for each chunk.
  EXPECT_EQ(queue.readyChunks(), 3);
  const auto first = *queue.popNextChunk();
  const auto second = *queue.popNextChunk();
  EXPECT_EQ(first, (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The 6 floats of context at the end of one window open the next.
  EXPECT_EQ(std::vector<float>(first.end() - 6, first.end()), std::vector<float>(second.begin(), second.begin() + 6));
  const auto rest = *queue.popAllChunks();
  // Two chunks, 12 floats, have been read: the 4 zeros and the values 1 to 8. The span therefore
  // starts at 9.
  EXPECT_EQ(rest, iota(12, 9));  // one more chunk plus the context
  EXPECT_EQ(queue.unreadFloats(), 6);
  queue.reset();
  EXPECT_EQ(queue.unreadFloats(), 4);
  // Without left context there are no zeros to begin with, so the buffer is really empty.
  EXPECT_TRUE(StreamingChunkQueue(3, 0, 1, 1).isEmpty());
}

// Appends of 3 against chunks of 5 make reading and writing drift apart, and 600 values are far
// more than the reserved room, so the buffer has to drop what was read many times.
TEST(StreamingChunkQueueTest, ManySmallAppendsKeepEveryValueInOrder) {
  StreamingChunkQueue queue(5, 1, 1, 1);
  std::vector<float> seen;
  float next = 1;
  for (int round = 0; round < 200; ++round) {
    queue.append(iota(3, next));
    next += 3;
    while (auto window = queue.popNextChunk()) seen.push_back((*window)[1]);
  }
  // Index 1 skips the single float of left context and is the first value of each chunk: 1, 6, 11
  // and so on.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], float(1 + 5 * i));
  EXPECT_GT(seen.size(), 100u);
}

// The recipe in double precision: 256 zeros, then frame i of 512 samples at
// i x 80 through a periodic Hann window, |DFT|^2, the Slaney mel bands,
// log10 with the 1e-10 floor, minus the running mean including the frame.
std::vector<double> referenceLogMel(const std::vector<float>& audio, int frames) {
  const int nFFT = 512, hop = 80, nMels = 64, rate = 8000, bins = nFFT / 2 + 1;
  std::vector<double> signal(256, 0.0);
  signal.insert(signal.end(), audio.begin(), audio.end());
  // The mel scale is linear up to 1000 Hz, which is 15 mel, and logarithmic above. The upper edge
  // of 4000 Hz is about 35.16 mel.
  const double logStep = std::log(6.4) / 27, linear = 200.0 / 3;
  auto toMel = [&](double hz) { return hz >= 1000 ? 15.0 + std::log(hz / 1000) / logStep : hz / linear; };
  auto toHz = [&](double mel) { return mel >= 15.0 ? 1000 * std::exp((mel - 15.0) * logStep) : mel * linear; };
  std::vector<double> edges(nMels + 2);
  // nMels bands need nMels + 2 edges, evenly spaced in mel, since each triangle shares its edges
  // with its neighbours.
  for (int i = 0; i < nMels + 2; ++i) edges[size_t(i)] = toHz(toMel(rate / 2.0) * i / (nMels + 1));
  std::vector<double> out, mean(nMels, 0.0);
  for (int f = 0; f < frames; ++f) {
    std::vector<double> power(bins);
    for (int k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (int n = 0; n < nFFT; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / nFFT);
        const double x = signal[size_t(f * hop + n)] * w;
        re += x * std::cos(2 * M_PI * k * n / nFFT);
        im -= x * std::sin(2 * M_PI * k * n / nFFT);
      }
      power[size_t(k)] = re * re + im * im;
    }
    for (int b = 0; b < nMels; ++b) {
      const double lo = edges[size_t(b)], c = edges[size_t(b + 1)], hi = edges[size_t(b + 2)];
      double energy = 0;
      for (int k = 0; k < bins; ++k) {
        const double hz = double(rate) * k / nFFT;
        // Rises from lo to the centre c and falls to hi; the factor 2 / (hi - lo) below gives wide
        // and narrow bands the same area.
        const double weight = hz >= lo && hz < c ? (hz - lo) / (c - lo) : hz >= c && hz <= hi ? (hi - hz) / (hi - c) : 0;
        energy += 2.0 / (hi - lo) * weight * power[size_t(k)];
      }
      const double value = std::log10(std::max(energy, 1e-10));
      mean[size_t(b)] += (value - mean[size_t(b)]) / (f + 1);
      out.push_back(value - mean[size_t(b)]);
    }
  }
  return out;
}

TEST(LSEENDFeatureProviderTest, LogMelMatchesADoublePrecisionReference) {
  auto audio = support::markerRecording({{0, 0.2, 1.3}, {2, 0.9, 2.0}}, 2.2, 8000);
  // A fixed seed keeps runs repeatable. The noise puts energy in all bands, so the comparison does
  // not rest on values held at the floor.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (float& s : audio) s += noise(rng);
  LSEENDFeatureProvider provider(metadata());
  provider.enqueueAudio(audio);
  LSEENDInput* input = provider.emitNextChunk();
  ASSERT_NE(input, nullptr);
  // Window: 10 frames of left context (zeros), the chunk's 100, one more.
  const auto reference = referenceLogMel(audio, 101);
  const auto& mel = *input->melFeatures();
  for (int64_t i = 0; i < 10 * 64; ++i) ASSERT_EQ(mel[i], 0.0) << i;
  double worst = 0;
  // The input is one flat array: 640 skips the 10 context frames of 64 bands.
  for (size_t i = 0; i < reference.size(); ++i) worst = std::max(worst, std::fabs(mel[int64_t(640 + i)] - reference[i]));
  EXPECT_LT(worst, 1e-4);
  // The first frame is its own mean.
  for (int64_t b = 0; b < 64; ++b) EXPECT_EQ(mel[640 + b], 0.0);
  // The mask starts with two zeros for the delay, which matches the two warmup frames.
  EXPECT_EQ(input->warmupFrames, 2);
  EXPECT_EQ((*input->decoderMask())[1], 0.0);
  EXPECT_EQ((*input->decoderMask())[2], 1.0);
  // The next chunk is all valid.
  provider.enqueueAudio(std::vector<float>(8000, 0.0f));
  // The 17600 samples before gave 200 frames, one too few for a second window (10 + 200 - 100 =
  // 110 of 111). The second of silence adds the missing ones.
  input = provider.emitNextChunk();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->warmupFrames, 0);
  EXPECT_EQ((*input->decoderMask())[0], 1.0);
}

TEST(LSEENDFeatureProviderTest, QueuesAudioAndDrainsToAChunkBoundary) {
  LSEENDFeatureProvider provider(metadata());
  EXPECT_EQ(provider.samplesPerChunk(), 8000);
  EXPECT_EQ(provider.flushSampleCount(), 80 * (10 + 2 * 10) + 256);
  // Eager, yet nothing is framed: 256 + 8100 = 8356 samples are less than the window of 8432.
  provider.enqueueAudio(std::vector<float>(8100, 0.1f), std::nullopt, true);
  EXPECT_EQ(provider.readyChunks(), 0);
  EXPECT_EQ(provider.emitNextChunk(), nullptr);
  // A rate equal to the model's appends as it is; nothing is nothing.
  provider.enqueueAudio(std::vector<float>(100, 0.1f), 8000.0);
  provider.enqueueAudio({}, 16000.0);
  // Now there is enough for a window, but without eager preprocessing the samples stay in the
  // audio queue.
  EXPECT_EQ(provider.takeSnapshot().audioQueue.unreadFloats(), 256 + 8200);
  // Another rate is converted to the model's.
  provider.enqueueAudio(std::vector<float>(1600, 0.1f), 16000.0);
  // 1600 samples at twice the rate become about 800; the resampler may be off by a sample or two.
  EXPECT_NEAR(double(provider.takeSnapshot().audioQueue.unreadFloats()), 256 + 8200 + 800, 2);
  provider.drainRightContextWithSilence(true);
  const auto snapshot = provider.takeSnapshot();
  // After the padding only the context is left, which shows that the audio ended on a chunk
  // boundary.
  EXPECT_EQ(snapshot.audioQueue.unreadFloats(), snapshot.audioQueue.contextFloats());
  // About 9000 samples and 2656 of flush silence are padded to two chunks, giving 200 frames: (10
  // + 200 - 11) / 100 = 1.
  EXPECT_EQ(provider.readyChunks(), 1);
  EXPECT_EQ(snapshot.cmnCount, 200);
}

TEST(LSEENDFeatureProviderTest, RollbackRestoresTheStreamWithOrWithoutTheModelState) {
  LSEENDFeatureProvider provider(metadata());
  provider.enqueueAudio(support::markerRecording({{1, 0.3, 1.8}}, 2.5, 8000), std::nullopt, true);
  const auto snapshot = provider.takeSnapshot();
  LSEENDInput* input = provider.emitNextChunk();
  ASSERT_NE(input, nullptr);
  const auto liveScale = input->state().encRetScale;
  liveScale->setValue(0, 5.0);  // as a prediction would
  provider.enqueueAudio(std::vector<float>(9000, 0.2f), std::nullopt, true);

  // Queues, mean and mask go back while the live state keeps the 5.0 written above.
  provider.rollback(snapshot, true);
  EXPECT_EQ((*provider.emitNextChunk()->state().encRetScale)[0], 5.0);
  // The same snapshot again, now with its state: it still holds 0.0, so neither the write nor the
  // first rollback changed it.
  provider.rollback(snapshot, false);
  auto again = provider.takeSnapshot();
  EXPECT_EQ(again.cmnCount, snapshot.cmnCount);
  EXPECT_EQ(again.cmnMean, snapshot.cmnMean);
  EXPECT_EQ(again.decoderMaskEnd, 0);
  EXPECT_EQ(again.melQueue.unreadFloats(), snapshot.melQueue.unreadFloats());
  input = provider.emitNextChunk();
  EXPECT_EQ((*input->state().encRetScale)[0], 0.0);
  EXPECT_EQ(input->warmupFrames, 2);

  provider.reset();
  again = provider.takeSnapshot();
  EXPECT_EQ(again.cmnCount, 0);
  // Only the zeros of left context remain, as in a new provider.
  EXPECT_EQ(again.audioQueue.unreadFloats(), 256);
  EXPECT_EQ(again.melQueue.unreadFloats(), 10 * 64);

  // A provider made from a snapshot continues from it.
  LSEENDFeatureProvider restored(metadata(), snapshot);
  EXPECT_EQ(restored.takeSnapshot().cmnMean, snapshot.cmnMean);
  EXPECT_EQ(restored.readyChunks(), snapshot.melQueue.readyChunks());
}

}  // namespace
}  // namespace aurelo
