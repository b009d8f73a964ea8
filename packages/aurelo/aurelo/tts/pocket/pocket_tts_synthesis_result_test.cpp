/*
 * Tests the joining of a frame stream into one result, first end to end with a model pack written
 * to a temporary home, then with hand-made streams whose samples are known in advance. The
 * hand-made streams isolate the filter, the WAV scaling and the error path from the models.
 */
#include "aurelo/tts/pocket/pocket_tts_synthesis_result.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_constants_loader.h"
#include "aurelo/tts/pocket/pocket_tts_streaming.h"
#include "aurelo/tts/pocket/pocket_tts_test_pack.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using S = PocketTtsSynthesizer;
using Frame = S::AudioFrame;
using Kind = PocketTtsLayerKeys::ModelKind;

// Yields the given frames in order as chunk 0 of 1. With failAtEnd it throws only after the last
// frame, so the consumer has already received audio when the error arrives.
PocketTtsFrameStream streamOf(std::vector<std::vector<float>> frames, bool failAtEnd = false) {
  return PocketTtsFrameStream([frames, failAtEnd](std::stop_token, const PocketTtsFrameStream::Yield& yield) {
    for (size_t k = 0; k < frames.size(); ++k) yield(Frame{frames[k], int(k), 0, 1, std::nullopt});
    if (failAtEnd) throw std::runtime_error("mimi decoder failed");
  });
}

// Samples start after a 44-byte header and take two bytes each, so index 3 is read at byte 50.
// memcpy avoids a misaligned read; the value is taken in host byte order, which suits WAV data on
// a little-endian machine.
int16_t wavSample(const std::vector<uint8_t>& wav, size_t index) {
  int16_t value;
  std::memcpy(&value, wav.data() + 44 + 2 * index, 2);
  return value;
}

double energy(const std::vector<float>& samples) {
  double sum = 0;
  for (float v : samples) sum += double(v) * v;
  return sum;
}

class PocketTtsSynthesisResultTest : public support::TempHomeTest {};

TEST_F(PocketTtsSynthesisResultTest, TextBecomesWholeFramesOfAudioThroughTheStandInModels) {
  const auto root = tempHome.root() / "english";
  // The layer count 6 has to match the one given to the key discovery below.
  testing::writePocketPack(root, 6);
  PocketTtsGenerationModels models;
  models.constants = std::make_shared<PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
  models.condModel = models.condPrefillModel = coreml::MLModel::load(root / "cond_prefill.mlmodelc");
  models.stepModel = coreml::MLModel::load(root / "flowlm_step.mlmodelc");
  models.flowModel = coreml::MLModel::load(root / "flow_decoder_fused.mlmodelc");
  models.mimiModel = coreml::MLModel::load(root / "mimi_decoder.mlmodelc");
  // Row by row through cond_step: the other prefill road.
  models.condLayerKeys = PocketTtsLayerKeys::discover(*models.condModel, Kind::cond, 6, "cond_prefill");
  models.flowlmLayerKeys = PocketTtsLayerKeys::discover(*models.stepModel, Kind::flowlm, 6, "flowlm_step");
  models.mimiKeys = PocketTtsMimiKeys::discover(*models.mimiModel);
  models.languageRoot = root;
  // 2048 values are two prompt rows of 1024, matching the count 2 beside them.
  const PocketTtsVoiceData voice{std::vector<float>(2048, 0.001f), 2, std::nullopt};
  // Each call builds a fresh stream from the same text, voice and seed 3, which lets the second
  // run serve as the reference for the first.
  auto make = [&] {
    return makeFrameStream(
        PocketTtsStreamingGenerator("a a.", voice, 0.7f, 3, 50, PocketTtsLanguage::english, models));
  };

  auto stream = make();
  const auto result = synthesisResultFromStream(stream, false);
  const int frames = S::estimateMaxFrames("a a.");
  // The count must equal the estimate itself, so a stream that stopped early would fail here.
  EXPECT_EQ(result.frameCount, frames);
  ASSERT_EQ(result.samples.size(), size_t(frames) * 1920);
  EXPECT_EQ(result.audio.size(), 44 + 2 * result.samples.size());
  EXPECT_FALSE(result.eosStep);

  std::vector<float> joined;
  auto again = make();
  while (auto frame = again.next()) joined.insert(joined.end(), frame->samples.begin(), frame->samples.end());
  EXPECT_EQ(result.samples, joined);  // no de-ess: exactly the decoder's frames
}

TEST_F(PocketTtsSynthesisResultTest, DeEssingFiltersTheSamplesButNotTheirNormalisation) {
  // A low hum and a hiss at a peak of 0.5.
  std::vector<float> samples(3840);
  // The 40 Hz hum lies below the 80 Hz high-pass and the 9 kHz hiss above the 6 kHz shelf, so each
  // tone meets one filter. Two amplitudes of 0.25 add up to at most 0.5.
  for (size_t k = 0; k < samples.size(); ++k)
    samples[k] = 0.25f * std::sin(2 * M_PI * 40 * double(k) / 24000) + 0.25f * std::sin(2 * M_PI * 9000 * double(k) / 24000);
  const std::vector<std::vector<float>> frames = {{samples.begin(), samples.begin() + 1920},
                                                  {samples.begin() + 1920, samples.end()}};
  auto plainStream = streamOf(frames);
  auto filteredStream = streamOf(frames);
  const auto plain = synthesisResultFromStream(plainStream, false);
  const auto filtered = synthesisResultFromStream(filteredStream, true);
  EXPECT_EQ(plain.samples, samples);
  EXPECT_LT(energy(filtered.samples), 0.8 * energy(plain.samples));
  EXPECT_NE(plain.audio, filtered.audio);

  float peak = 0;
  int16_t wavPeak = 0;
  for (size_t k = 0; k < plain.samples.size(); ++k) {
    peak = std::max(peak, std::fabs(plain.samples[k]));
    wavPeak = std::max<int16_t>(wavPeak, int16_t(std::abs(wavSample(plain.audio, k))));
  }
  EXPECT_LT(peak, 0.51f);
  // The float peak stays near 0.5 while the WAV reaches full scale, which shows that normalisation
  // touches the encoded copy and not the returned samples.
  EXPECT_EQ(wavPeak, 32767);

  // A single sample must come through the de-ess step unchanged.
  auto single = streamOf({{0.3f}});
  EXPECT_EQ(synthesisResultFromStream(single, true).samples, std::vector<float>{0.3f});
}

TEST_F(PocketTtsSynthesisResultTest, AStreamErrorGivesNoPartialResult) {
  // One full frame is delivered before the throw, so returning what was gathered so far would fail
  // the test.
  auto stream = streamOf({std::vector<float>(1920, 0.1f)}, true);
  EXPECT_THROW(synthesisResultFromStream(stream, false), std::runtime_error);
}

}  // namespace
}  // namespace aurelo
