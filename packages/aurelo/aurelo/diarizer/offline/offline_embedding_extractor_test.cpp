/*
 * Runs the extractor on tiny models written to disk and checks which windows and speakers it
 * embeds, from which samples, with which mask and times. The probe embedding is a readout of the
 * model's inputs: it holds sums of the weights and samples passed in, which the tests recompute
 * from the same audio and masks. The fixture builds the models on first use, and mask() and
 * segmentation() build the input. Batch and skip counts are not part of the result, so they are
 * read from the log on stderr. The resampling has its own test with hand-worked numbers, because
 * the expected weight sums elsewhere use the same class.
 */
#include "aurelo/diarizer/offline/offline_embedding_extractor.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>
#include <random>

#include <gtest/gtest.h>

#include "aurelo/diarizer/offline/offline_diarization_error.h"
#include "dispatch/cancellation_error.h"
#include "support/captured_output.h"
#include "support/diarizer_model_builder.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::DiarizerModelBuilder;
using WeightInterpolation::InterpolationCoefficients;

// Ten seconds at 16 kHz. Offsets in seconds times 16000 give the sample positions used below, so a
// window at 4 s covers samples 64000 to 223999.
constexpr int64_t kWindow = 160000;
// Length of the probe's weights input. A mask of 589 frames goes in unchanged and a shorter one,
// such as 100 frames, is resampled to it, so tests that count exact frames use 589.
constexpr int64_t kWeightFrames = 589;

// An FBANK model that hands the window's samples on unchanged, and an
// embedding model that reports what it was given: value 0 the sum of the
// weights, value 1 the sum of weight × frame index, value 2 the sum of the
// window's samples; the other 253 values are 0.
struct ProbeModels {
  // Null until probeModels() has run; the fixture tests `fbank` to see whether the models still
  // have to be built.
  std::shared_ptr<const coreml::MLModel> fbank, embedding, plda;
};

// Writes three model directories under `root`, then loads them. The shapes in a program's
// parameters and in its schema entries are separate strings and have to be changed together.
ProbeModels probeModels(const fs::path& root) {
  // One statement of the program text. The name appears twice, as the variable later lines refer
  // to and as the operation's name attribute.
  auto line = [](const std::string& type, const std::string& name, const std::string& expression) {
    return "            " + type + " " + name + " = " + expression + "[name = string(\"" + name + "\")];\n";
  };
  auto program = [](const std::string& params, const std::string& body, const std::string& outputs) {
    return "program(1.3)\n{\n    func main<ios17>(" + params + ") {\n" + body + "        } -> (" + outputs + ");\n}\n";
  };
  auto schema = [](const std::string& entries) {
    return R"([{"metadataOutputVersion": "3.0", "specificationVersion": 8, "inputSchema": [)" + entries + "]}]";
  };
  auto entry = [](const std::string& name, const std::string& shape) {
    return R"({"name": ")" + name + R"(", "type": "MultiArray", "dataType": "Float32", "shape": ")" + shape + R"("})";
  };
  support::MLModelWriter fbank;
  fbank.write(root / "FBank.mlmodelc",
              program("tensor<fp32, [1, 1, 160000]> audio",
                      line("tensor<fp32, [1, 1, 160000]>", "fbank_features", "identity(x = audio)"), "fbank_features"),
              schema(entry("audio", "[1, 1, 160000]")));

  support::MLModelWriter embedding;
  // Row-major, 589 rows of 256, so element (f, c) is at f * 256 + c. Multiplying the 1 × 589
  // weights by it sums over the frames: ones in column 0 give the sum of the weights, and f in
  // column 1 gives the index-weighted sum.
  std::vector<float> projection(size_t(kWeightFrames) * 256, 0.0f);
  for (int64_t f = 0; f < kWeightFrames; ++f) {
    projection[size_t(f) * 256] = 1;
    projection[size_t(f) * 256 + 1] = float(f);
  }
  // A single 1 in column 2. Multiplied by the 1 × 1 sample sum, it places that sum in value 2 and
  // leaves the others 0, so adding it does not disturb values 0 and 1.
  std::vector<float> third(256, 0.0f);
  third[2] = 1;
  // The program text quotes these offsets into weight.bin, so both arrays have to be added before
  // `body` is put together.
  const uint64_t projectionOffset = embedding.addFloat32(projection), thirdOffset = embedding.addFloat32(third);
  auto blob = [](const std::string& type, const std::string& name, uint64_t offset) {
    return "            " + type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + type +
           "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) +
           ")))];\n";
  };
  // Axis 2 is the sample axis of the 1 × 1 × 160000 input. Dropping it leaves the 1 × 1 tensor
  // that the matrix product with `third` needs.
  const std::string body =
      blob("tensor<fp32, [589, 256]>", "projection", projectionOffset) +
      line("tensor<fp32, [1, 256]>", "weighted", "matmul(x = weights, y = projection)") +
      "            tensor<int32, [1]> axes = const()[name = string(\"axes\"), val = tensor<int32, [1]>([2])];\n"
      "            bool keep = const()[name = string(\"keep\"), val = bool(false)];\n" +
      line("tensor<fp32, [1, 1]>", "total", "reduce_sum(x = fbank_features, axes = axes, keep_dims = keep)") +
      blob("tensor<fp32, [1, 256]>", "third", thirdOffset) +
      line("tensor<fp32, [1, 256]>", "summed", "matmul(x = total, y = third)") +
      line("tensor<fp32, [1, 256]>", "embedding", "add(x = weighted, y = summed)");
  embedding.write(root / "Embedding.mlmodelc",
                  program("tensor<fp32, [1, 1, 160000]> fbank_features, tensor<fp32, [1, 589]> weights", body,
                          "embedding"),
                  schema(entry("fbank_features", "[1, 1, 160000]") + ", " + entry("weights", "[1, 589]")));
  DiarizerModelBuilder::writePldaRho(root / "PldaRho.mlmodelc");
  return {coreml::MLModel::load(root / "FBank.mlmodelc"), coreml::MLModel::load(root / "Embedding.mlmodelc"),
          coreml::MLModel::load(root / "PldaRho.mlmodelc")};
}

// Frames × 3 local speakers, each speaker active (weight `value`) over its [first, last] frames.
struct Activity {
  int speaker;
  int64_t first, last;
  float value = 1;
};
// `last` is inclusive: {0, 0, 116} marks 117 frames. Speakers fill separate columns, so two
// activities that share frames make an overlap. Frames must lie below `frames` and speakers within
// 0 to 2.
FrameMatrix mask(int64_t frames, const std::vector<Activity>& activities) {
  FrameMatrix m(frames, 3);
  for (const auto& a : activities)
    for (int64_t f = a.first; f <= a.last; ++f) m.row(f)[size_t(a.speaker)] = a.value;
  return m;
}

// Without offsets, windows start 2 s apart: 0, 2, 4 and so on. The frame count comes from the
// first window, so a test that wants an empty window puts it later in the list.
SegmentationOutput segmentation(std::vector<FrameMatrix> windows, double frameDuration,
                                std::vector<double> offsets = {}) {
  SegmentationOutput out;
  if (offsets.empty())
    for (size_t k = 0; k < windows.size(); ++k) offsets.push_back(2.0 * double(k));
  // The counts are read before `windows` is moved from; after the move they would no longer
  // describe it.
  out.numChunks = int64_t(windows.size());
  out.numFrames = windows.empty() ? 0 : windows[0].rows;
  out.numSpeakers = 3;
  out.speakerWeights = std::move(windows);
  out.chunkOffsets = std::move(offsets);
  out.frameDuration = frameDuration;
  return out;
}

// A fixed seed keeps runs repeatable. Random samples give different windows different sums, which
// lets value 2 of the probe show where a window was cut.
std::vector<float> randomSamples(int64_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> samples(static_cast<size_t>(count));
  for (auto& s : samples) s = uniform(generator);
  return samples;
}

// Stops at the end of the audio, which equals counting the missing samples as zeros, the same as
// the padding of a window that reaches past the end. Summing in double keeps rounding far below
// the tests' 0.05 tolerance.
double sumOf(const std::vector<float>& samples, int64_t begin, int64_t end) {
  double sum = 0;
  for (int64_t i = begin; i < end && i < int64_t(samples.size()); ++i) sum += samples[size_t(i)];
  return sum;
}

// The interpolated weights' sum and index-weighted sum, as the embedding probe reports them.
std::pair<double, double> weightSums(const std::vector<float>& frameMask) {
  const std::vector<float> weights =
      int64_t(frameMask.size()) == kWeightFrames
          ? frameMask
          : InterpolationCoefficients(int64_t(frameMask.size()), kWeightFrames).interpolate(frameMask);
  double sum = 0, indexed = 0;
  for (size_t f = 0; f < weights.size(); ++f) {
    sum += weights[f];
    indexed += weights[f] * double(f);
  }
  return {sum, indexed};
}

class OfflineEmbeddingExtractorTest : public support::TempHomeTest {
 protected:
  // Tests may call this repeatedly with different configs; the models are written and loaded once
  // per test and then shared.
  OfflineEmbeddingExtractor extractor(const OfflineDiarizerConfig& config = OfflineDiarizerConfig::defaultConfig()) {
    if (!models.fbank) models = probeModels(tempHome.root());
    return OfflineEmbeddingExtractor(models.fbank, models.embedding,
                                     PLDATransform(models.plda, std::vector<double>(128, 1.0)), config);
  }
  ProbeModels models;
};

TEST(WeightInterpolation, ResamplesWithFrameCentresAligned) {
  const auto out = InterpolationCoefficients(2, 4).interpolate({2.0f, 6.0f});
  ASSERT_EQ(out.size(), 4u);
  // Output centre i falls at (i + 0.5) * 2 / 4 - 0.5 on the input: -0.25, 0.25, 0.75 and 1.25. The
  // outer two lie beyond the input's centres and take the end values; the inner two mix 2 and 6
  // into 3 and 5.
  EXPECT_FLOAT_EQ(out[0], 2.0f);
  EXPECT_FLOAT_EQ(out[1], 0.75f * 2 + 0.25f * 6);
  EXPECT_FLOAT_EQ(out[2], 0.25f * 2 + 0.75f * 6);
  EXPECT_FLOAT_EQ(out[3], 6.0f);
  EXPECT_TRUE(InterpolationCoefficients(2, 4).interpolate({}).empty());
  // Shrinking 4 frames to 2 takes the midpoints of the pairs.
  EXPECT_EQ(InterpolationCoefficients(4, 2).interpolate({1, 3, 5, 7}), (std::vector<float>{2, 6}));
}

TEST_F(OfflineEmbeddingExtractorTest, EachAcceptedSpeakerIsEmbeddedFromItsWindowAndItsMask) {
  const std::vector<float> audio = randomSamples(16000 * 20, 1);
  // Window 0 at 4 s: speaker 1 over frames 10 to 99 of 100 (frames of 0.02 s).
  // Window 1 at 6 s: speakers 0 and 2, overlapping over frames 40 to 59.
  auto halfSecond = OfflineDiarizerConfig::defaultConfig();
  halfSecond.embedding.minSegmentDurationSeconds = 0.5;  // 25 frames: the 40 clean ones suffice
  const auto out = extractor(halfSecond).extractEmbeddings(
      audio, segmentation({mask(100, {{1, 10, 99}}), mask(100, {{0, 0, 59}, {2, 40, 99}})}, 0.02, {4.0, 6.0}));
  ASSERT_EQ(out.size(), 3u);
  struct Expected {
    int64_t chunk, speaker, startFrame, endFrame;
    double startTime, endTime;
    int64_t windowStart;
  };
  // Times are the offset plus frames of 0.02 s, with the end after the last frame: 4 + 10 * 0.02 =
  // 4.2 and 4 + 100 * 0.02 = 6.0. The audio is still a full 10 s window from the offset, though
  // the mask spans only 2 s.
  const Expected expected[] = {
      {0, 1, 10, 99, 4.2, 6.0, 64000},
      {1, 0, 0, 39, 6.0, 6.8, 96000},  // overlapped frames left out
      {1, 2, 60, 99, 7.2, 8.0, 96000},
  };
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    const TimedEmbedding& e = out[i];
    EXPECT_EQ(e.chunkIndex, expected[i].chunk);
    EXPECT_EQ(e.speakerIndex, expected[i].speaker);
    EXPECT_EQ(e.startFrame, expected[i].startFrame);
    EXPECT_EQ(e.endFrame, expected[i].endFrame);
    EXPECT_NEAR(e.startTime, expected[i].startTime, 1e-9);
    EXPECT_NEAR(e.endTime, expected[i].endTime, 1e-9);
    ASSERT_EQ(e.frameWeights.size(), 100u) << "the mask at segmentation resolution";
    const auto [sum, indexed] = weightSums(e.frameWeights);
    ASSERT_EQ(e.embedding256.size(), 256u);
    // The weight sums are positive, so a relative tolerance works. The sample sum can be near zero
    // or negative and needs an absolute one.
    EXPECT_NEAR(e.embedding256[0], sum, 1e-5 * sum);
    EXPECT_NEAR(e.embedding256[1], indexed, 1e-5 * indexed);
    EXPECT_NEAR(e.embedding256[2], sumOf(audio, expected[i].windowStart, expected[i].windowStart + kWindow), 0.05);
    ASSERT_EQ(e.rho128.size(), 128u);
    EXPECT_NEAR(e.rho128[0], DiarizerModelBuilder::kRhoScale * e.embedding256[0], 1e-5 * e.rho128[0]);
  }
  // Without overlap exclusion speaker 0 keeps its overlapped frames.
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.embedding.excludeOverlap = false;
  const auto kept = extractor(config).extractEmbeddings(
      audio, segmentation({mask(100, {{0, 0, 59}, {2, 40, 99}})}, 0.02));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].endFrame, 59);
}

TEST_F(OfflineEmbeddingExtractorTest, MaskRules) {
  const std::vector<float> audio = randomSamples(16000 * 12, 2);
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.embedding.minSegmentDurationSeconds = 0;
  struct Row {
    const char* name;
    std::vector<Activity> activity;
    double minimumSeconds;
    std::vector<std::tuple<int64_t, int64_t, int64_t>> accepted;  // speaker, startFrame, endFrame
  };
  // A fifth of 589 is 117.8, hence the limit between 117 and 118. In the 0.001 row speaker 1
  // covers 200 frames yet is not accepted, so such faint weights do not count as speech. In the
  // fallback row the speakers share frames 150 to 199, leaving 150 and 140 clean frames; both are
  // too few, so both get their full masks back.
  const Row rows[] = {
      {"117 clean frames are under a fifth of 589", {{0, 0, 116}}, 0, {}},
      {"118 pass", {{0, 0, 117}}, 0, {{0, 0, 117}}},
      {"a weight of 0.001 is no overlap", {{0, 0, 199}, {1, 0, 199, 0.001f}}, 0, {{0, 0, 199}}},
      {"a weight above 0.001 is", {{0, 0, 199}, {1, 0, 49, 0.002f}}, 0, {{0, 50, 199}}},
      // 150 clean frames are fewer than 178 (3 s of 0.0169 s frames): the full mask.
      {"too short clean speech falls back to the full mask", {{0, 0, 199}, {1, 150, 339}}, 3.0,
       {{0, 0, 199}, {1, 150, 339}}},
      {"nobody", {}, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config.embedding.minSegmentDurationSeconds = row.minimumSeconds;
    const auto out = extractor(config).extractEmbeddings(audio, segmentation({mask(589, row.activity)}, 0.0169));
    std::vector<std::tuple<int64_t, int64_t, int64_t>> got;
    for (const auto& e : out) got.emplace_back(e.speakerIndex, e.startFrame, e.endFrame);
    EXPECT_EQ(got, row.accepted);
  }
}

TEST_F(OfflineEmbeddingExtractorTest, WindowPlacement) {
  const std::vector<float> audio = randomSamples(16000 * 30, 3);
  // Each window has its speaker active throughout, so whether a chunk appears in the result
  // depends on its placement alone.
  std::vector<FrameMatrix> windows(5, mask(589, {{0, 0, 588}}));
  windows[1] = FrameMatrix();  // no frames: no window
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Chunk 2 has no finite offset: it is placed at 10 s × 2. Chunk 3 starts at
  // the end of the audio, chunk 4 reaches past it (padded with zeros).
  auto seg = segmentation(std::move(windows), 0, {0.0, 2.0, nan, 30.0, 25.0});
  const auto out = extractor().extractEmbeddings(audio, seg);
  ASSERT_EQ(out.size(), 3u);
  // Skipped chunks leave gaps: the survivors keep their stream positions 0, 2 and 4 as chunkIndex.
  // Chunk 4 starts at 25 s, sample 400000, with 80000 real samples left and 80000 zeros after
  // them.
  const std::pair<int64_t, int64_t> expected[] = {{0, 0}, {2, 320000}, {4, 400000}};
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].chunkIndex, expected[i].first);
    EXPECT_NEAR(out[i].embedding256[2], sumOf(audio, expected[i].second, expected[i].second + kWindow), 0.05);
    EXPECT_NEAR(out[i].startTime, double(expected[i].second) / 16000, 1e-9);
    EXPECT_NEAR(out[i].endTime, double(expected[i].second) / 16000 + 10.0, 1e-9) << "frame duration 0 is 10 s / F";
    EXPECT_EQ(out[i].frameWeights.size(), 589u);
    EXPECT_NEAR(out[i].embedding256[0], 589, 1e-3) << "589 frames go unresampled";
  }
  EXPECT_TRUE(extractor().extractEmbeddings(audio, segmentation({}, 0.02)).empty());
}

TEST_F(OfflineEmbeddingExtractorTest, BatchesAndSkips) {
  const std::vector<float> audio = randomSamples(16000 * 80, 4);
  // Returns the embeddings with the log text from "batches(" to the end of its line. If that text
  // is absent the whole capture comes back, so a failed comparison shows what was logged.
  auto batches = [&](const OfflineDiarizerConfig& config, const SegmentationOutput& seg) {
    support::CapturedFd errors(2);
    const auto out = extractor(config).extractEmbeddings(audio, seg);
    const std::string text = errors.text();
    errors.release();
    const auto at = text.find("batches(");
    return std::make_pair(out, at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at));
  };
  const auto config = OfflineDiarizerConfig::defaultConfig();
  // 33 windows of one speaker: FBANK in 32 + 1, PLDA in 32 + 1.
  const auto [single, singleBatches] = batches(config, segmentation(std::vector(33, mask(589, {{0, 0, 588}})), 0));
  EXPECT_EQ(single.size(), 33u);
  EXPECT_EQ(singleBatches, "batches(fbank=2, plda=2)");
  // 20 windows of two speakers: one FBANK batch, PLDA in 32 + 8.
  const auto [pairs, pairBatches] =
      batches(config, segmentation(std::vector(20, mask(589, {{0, 0, 299}, {1, 300, 588}})), 0));
  EXPECT_EQ(pairs.size(), 40u);
  EXPECT_EQ(pairBatches, "batches(fbank=1, plda=2)");
  // With two speakers per window, result i belongs to window i / 2 and speaker i % 2. The PLDA
  // batch ends after window 15, and the order has to hold across it.
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].chunkIndex, int64_t(i / 2));
    EXPECT_EQ(pairs[i].speakerIndex, int64_t(i % 2));
  }

  // Alike masks reuse the embedding within one FBANK batch only.
  auto skipping = config;
  skipping.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.9f);
  std::vector<FrameMatrix> alike(33, mask(589, {{0, 0, 399}}));
  alike[1] = mask(589, {{0, 0, 389}});  // cosine 0.99 with window 0's
  alike[2] = mask(589, {{0, 300, 588}});  // cosine 0.25: computed
  const auto [reused, reusedBatches] = batches(skipping, segmentation(alike, 0));
  ASSERT_EQ(reused.size(), 33u);
  EXPECT_EQ(reused[1].embedding256, reused[0].embedding256);
  EXPECT_EQ(reused[1].endFrame, 389) << "its own frames";
  EXPECT_NEAR(reused[1].startTime, 2.0, 1e-9);
  EXPECT_NE(reused[2].embedding256, reused[0].embedding256);
  // Window 2's mask replaced the cached one: window 3 is computed, window 4 reuses it.
  EXPECT_NEAR(reused[3].embedding256[2], sumOf(audio, 3 * 32000, 3 * 32000 + kWindow), 0.05);
  EXPECT_EQ(reused[4].embedding256, reused[3].embedding256);
  // The first batch computes windows 0, 2 and 3 and reuses for 1 and 4 to 31, which is 29. Window
  // 32 is computed in the second batch, so 4 of 33 are computed.
  EXPECT_NE(reusedBatches.find("skipped=29/33"), std::string::npos) << reusedBatches;
  EXPECT_NE(reused[32].embedding256, reused[0].embedding256) << "the next batch computes again";
  EXPECT_NEAR(reused[32].embedding256[2], sumOf(audio, 32 * 32000, 32 * 32000 + kWindow), 0.05);
}

TEST_F(OfflineEmbeddingExtractorTest, EmbedSpanUsesTheStartOfAWindow) {
  const std::vector<float> audio = randomSamples(16000 * 30, 5);
  const ArrayAudioSampleSource source(audio);
  const auto five = extractor().embedSpan(source, 2.0, 7.0);
  // Five of ten seconds is 0.5 * 589 = 294.5 frames.
  EXPECT_FLOAT_EQ(five[0], 295) << "294.5 frames round up";
  // The sum of the indices 0 to 294. A mask of the same length starting k frames later would add
  // 295 * k, so this pins it to the start of the window.
  EXPECT_NEAR(five[1], 294.0 * 295 / 2, 0.5);
  EXPECT_NEAR(five[2], sumOf(audio, 32000, 112000), 0.05);
  // A 15 s span is cut to its first 10 s: samples 80000 to 240000, with all 589 weights set.
  const auto fifteen = extractor().embedSpan(source, 5.0, 20.0);
  EXPECT_FLOAT_EQ(fifteen[0], 589);
  EXPECT_NEAR(fifteen[2], sumOf(audio, 80000, 240000), 0.05);
  try {
    extractor().embedSpan(source, 12.5, 2.0);
    FAIL() << "embedded an empty span";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.description(), "Processing failed: embedSpan: empty span [12.5s, 2.0s)");
  }
}

TEST_F(OfflineEmbeddingExtractorTest, AnEmbeddingModelWithoutWeightsIsRefused) {
  // Set directly because this test constructs the extractor itself, with only the embedding model
  // swapped for one that lacks the input.
  models = probeModels(tempHome.root());
  DiarizerModelBuilder::writeEmbedding(tempHome.root() / "NoWeights.mlmodelc", {.embeddingTakesWeights = false});
  try {
    // No method is called on the object, so the error has to come from the constructor, before any
    // audio is processed.
    OfflineEmbeddingExtractor(models.fbank, coreml::MLModel::load(tempHome.root() / "NoWeights.mlmodelc"),
                              PLDATransform(models.plda, {}), OfflineDiarizerConfig::defaultConfig());
    FAIL() << "constructed";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.description(), "Processing failed: Embedding model missing `weights` multiarray input");
  }
}

}  // namespace
}  // namespace aurelo
