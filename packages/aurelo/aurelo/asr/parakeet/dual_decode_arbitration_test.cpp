/*
 * Tests the choice between the three chunk layouts, first as a pure rule on given scores and then
 * through full runs of the chunk processor. Those runs use synthetic samples whose loudness steers
 * where chunks start, while a scripted recogniser supplies the tokens. The two are independent:
 * the samples shape the layouts, and the spoken list decides what each window hears. Comparing
 * merged ids with the spoken ones then shows whether a layout lost or repeated tokens at its
 * seams.
 */
#include "aurelo/asr/parakeet/dual_decode_arbitration.h"

#include <gtest/gtest.h>

#include <limits>

#include "aurelo/asr/parakeet/chunk_processor.h"
#include "aurelo/asr/parakeet/chunk_test_recogniser.h"
#include "log/log_sink.h"

namespace aurelo {
namespace {

using chunktest::ScriptedChunkRecogniser;
using chunktest::spokenTokens;
using chunktest::tokenIds;

const ChunkingSettings kDualDecode{
    .melChunkContext = false, .dualDecodeArbitration = true, .modelVersion = AsrModelVersion::v3};

// Reads the merged ids back from the token timings, so the result must carry timings, even if
// empty.
std::vector<int> resultIds(const ASRResult& result) {
  std::vector<int> ids;
  for (const auto& t : *result.tokenTimings) ids.push_back(static_cast<int>(t.tokenId));
  return ids;
}

// The ratios and agreement are given directly and not derived from the counts: "B nearly as many"
// has 9 tokens of 10 but a ratio of 0.95, and the ratio is what decides. Most rows miss a single
// threshold, such as C at 0.85 where 0.83 is the limit.
TEST(DualDecodeArbitration, ChoiceRules) {
  struct Row {
    const char* name;
    DualDecodeScores scores;
    DualDecodeLayout expected;
  } rows[] = {
      {"C finds more, agrees, like confidence",
       {10, 10, 12, 0.8f, 0.8f, 0.82f, 1.0f, 1.2f, 0.8f},
       DualDecodeLayout::c},
      {"C too confident", {10, 10, 12, 0.8f, 0.8f, 0.85f, 1.0f, 1.2f, 0.8f}, DualDecodeLayout::a},
      {"C disagrees", {10, 10, 12, 0.8f, 0.8f, 0.8f, 1.0f, 1.2f, 0.7f}, DualDecodeLayout::a},
      {"B far too few", {10, 5, 10, 0.5f, 0.99f, 0.5f, 0.5f, 1.0f, 1.0f}, DualDecodeLayout::a},
      {"B fewer and more confident",
       {10, 8, 10, 0.8f, 0.802f, 0.8f, 0.8f, 1.0f, 1.0f},
       DualDecodeLayout::b},
      {"B barely more confident",
       {10, 8, 10, 0.8f, 0.8005f, 0.8f, 0.8f, 1.0f, 1.0f},
       DualDecodeLayout::a},
      {"B nearly as many", {10, 9, 10, 0.5f, 0.99f, 0.5f, 0.95f, 1.0f, 1.0f}, DualDecodeLayout::a},
      {"A found nothing",
       {0, 4, 0, -INFINITY, 0.9f, -INFINITY, 1.0f, 1.0f, 1.0f},
       DualDecodeLayout::a},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(chooseDualDecodeLayout(row.scores), row.expected);
  }
}

TEST(DualDecodeArbitration, SingleChunkIsNotProbed) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped(sink);
  // Shorter than one chunk span of 239,360 samples, so the layouts hold a single start and no
  // probe runs.
  const ArrayAudioSampleSource source(std::vector<float>(100'000, 0.0f));
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = 100'000};
  const TokenList spoken = {{5, 30, 0.9f, 1},
                            {4, 10, 0.9f, 1}};  // out of order: the single chunk gets sorted
  ScriptedChunkRecogniser recogniser(spoken, 4);
  std::vector<double> progress;
  const ASRResult result = processor.process(
      recogniser, kDualDecode, ChunkProcessor::Clock::now(),
      [&](double f) { progress.push_back(f); }, std::nullopt);
  EXPECT_EQ(recogniser.windows().size(), 1u);
  EXPECT_EQ(progress, std::vector<double>{1.0});
  EXPECT_EQ(resultIds(result), (std::vector<int>{4, 5}));
  std::vector<std::string> lines;
  for (const auto& entry : sink->entries())
    if (entry.category == "ChunkProcessor") lines.push_back(entry.message);
  // The probe line is still logged without probes: empty tallies show as -inf and the untouched
  // ratios as 1.0.
  EXPECT_EQ(
      lines,
      std::vector<std::string>{
          "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 "
          "C/A=1.0 C-agree=1.0 -> A"});
}

// Equally loud everywhere: the three layouts start alike, every probe reuses
// A's decode, and progress counts the five chunks of layout A.
TEST(DualDecodeArbitration, IdenticalLayoutsDecodeEachChunkOnce) {
  // Starts at multiples of the stride of 207,360 give five chunks, the last with 1,000 samples.
  const std::ptrdiff_t total = 4 * 207'360 + 1'000;
  std::vector<float> samples(static_cast<size_t>(total));
  // Alternating signs give each frame the same energy, so no spot is quieter and the silence
  // search has no reason to move a start.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 ? 0.5f : -0.5f;
  const ArrayAudioSampleSource source(samples);
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = total};
  const TokenList spoken = spokenTokens(static_cast<int>(total / 1'280), 5);
  ScriptedChunkRecogniser recogniser(spoken, 4);
  std::vector<double> progress;
  const ASRResult result = processor.process(
      recogniser, kDualDecode, ChunkProcessor::Clock::now(),
      [&](double f) { progress.push_back(f); }, std::nullopt);
  // One first chunk, three probes and one remaining chunk; a probe that failed to reuse A's decode
  // would raise this number.
  EXPECT_EQ(recogniser.windows().size(), 5u);
  // The three probes are reported together once the layout is chosen, so progress goes from 1/5 to
  // 4/5 before the last chunk.
  EXPECT_EQ(progress, (std::vector<double>{0.2, 0.8, 1.0}));
  EXPECT_EQ(resultIds(result), tokenIds(spoken));
  const auto last = recogniser.windows().back();
  // The samples are padded to the full model input, while the original length and frame count
  // still describe the 1,000 real ones.
  EXPECT_EQ(last.samples.size(), 240'000u);
  EXPECT_EQ(last.originalLength, 1'000);
  EXPECT_EQ(last.actualAudioFrames, 1);
}

// A loud recording with one pause 50 frames before the last nominal chunk
// start: the silence-aligned layout moves its last chunk there, which ends
// 20,000 samples before the audio does.
TEST(DualDecodeArbitration, NeverDropsTheEndOfTheAudio) {
  const std::ptrdiff_t total = 610'000;
  std::vector<float> samples(static_cast<size_t>(total));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 ? 0.5f : -0.5f;
  // Sample 350,720, which is 64,000 before the nominal start at 414,720. A chunk from there ends
  // at 590,080, short of the 610,000 samples.
  const std::ptrdiff_t pause = 414'720 - 50 * 1'280;
  // One silent frame on either side puts the quietest point at the pause itself.
  std::fill(samples.begin() + pause - 1'280, samples.begin() + pause + 1'280, 0.0f);
  const ArrayAudioSampleSource source(samples);
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = total};
  // Guards the premise: if the start did not move to the pause, layout A would reach the end by
  // itself and the closing loop would go untested.
  ASSERT_EQ(processor.silenceAlignedChunkStarts(239'360, 207'360, false).back().start, pause);

  const TokenList spoken = spokenTokens(static_cast<int>(total / 1'280), 11);
  ScriptedChunkRecogniser recogniser(spoken, 4);
  std::vector<double> progress;
  const ASRResult result = processor.process(
      recogniser, kDualDecode, ChunkProcessor::Clock::now(),
      [&](double f) { progress.push_back(f); }, std::nullopt);
  EXPECT_EQ(resultIds(result), tokenIds(spoken));
  const auto windows = recogniser.windows();
  const auto& last = windows.back();
  EXPECT_TRUE(last.isLastChunk);
  // Window start plus real length must land exactly on the end of the audio, so nothing is left
  // undecoded.
  EXPECT_EQ(last.globalFrameOffset * 1'280 + last.originalLength, total);
  for (size_t worker : recogniser.workers())
    EXPECT_EQ(worker, 0u);  // one worker, one chunk at a time
  // A chunk added beyond the planned count must not push progress over 1.
  EXPECT_EQ(progress.back(), 1.0);
}

TEST(DualDecodeArbitration, MergesTheChosenLayoutBackIntoWhatWasSpoken) {
  const std::ptrdiff_t total = 16'000 * 70;
  std::vector<float> samples(static_cast<size_t>(total));
  // Cycles of 12,000 samples, 4,000 silent and 8,000 loud, offer pauses throughout, so
  // silence-aligned starts can differ from the evenly spaced ones.
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = (i / 4'000) % 3 ? 0.3f * (i % 2 ? 1.0f : -1.0f) : 0.0f;
  const ArrayAudioSampleSource source(samples);
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = total};
  for (unsigned seed : {3u, 4u}) {
    SCOPED_TRACE(seed);
    const TokenList spoken = spokenTokens(static_cast<int>(total / 1'280), seed);
    ScriptedChunkRecogniser recogniser(spoken, 2);
    // A null progress handler is allowed; reports are then skipped.
    const ASRResult result = processor.process(recogniser, kDualDecode,
                                               ChunkProcessor::Clock::now(), nullptr, std::nullopt);
    EXPECT_EQ(resultIds(result), tokenIds(spoken));
    EXPECT_DOUBLE_EQ(result.duration, 70.0);
  }
}

}  // namespace
}  // namespace aurelo
