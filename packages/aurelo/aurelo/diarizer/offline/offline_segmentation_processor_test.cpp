/*
 * Runs the processor with a small model that passes the audio straight through as class scores, so
 * a test knows each score the stage must have seen. expectedWindow cuts and pads a window anew
 * from the source, and expectChunkOfWindow works out log-probabilities and speakers from it,
 * sharing only the powerset table with the processor. The tests vary the recording's length, the
 * number of classes, the output's name and shape, and the way a run ends.
 */
#include "aurelo/diarizer/offline/offline_segmentation_processor.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "aurelo/diarizer/offline/offline_diarization_error.h"
#include "dispatch/cancellation_error.h"
#include "support/captured_output.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kWindow = 160000;  // 10 s at 16 kHz
constexpr int64_t kStep = 32000;     // 2 s

// A segmentation model whose scores are the window's own samples: "audio"
// [n, 1, 160000] reshaped to [n, F, C] (F = 160000 / C), so each frame's
// classes score the window's samples C at a time and every value of every
// window can be checked. `rank` 2 gives the first window alone as [F, C];
// rank 4 gives [n, 1, F, C].
std::shared_ptr<const coreml::MLModel> probeModel(const fs::path& folder, int classes, int rank = 3,
                                                  const std::string& output = "segments") {
  // Eight classes give 20000 frames and ten give 16000. The class count has to divide 160000, or
  // the reshape would not use up the samples exactly.
  const std::string f = std::to_string(kWindow / classes), c = std::to_string(classes);
  std::string body, type;
  // `line` writes one operation of the program text and `ints` one constant int32 tensor; both
  // name the operation after its variable.
  auto line = [](const std::string& t, const std::string& name, const std::string& expression) {
    return "            " + t + " " + name + " = " + expression + "[name = string(\"" + name + "\")];\n";
  };
  auto ints = [](const std::string& name, const std::string& values, int count) {
    const std::string t = "tensor<int32, [" + std::to_string(count) + "]>";
    return "            " + t + " " + name + " = const()[name = string(\"" + name + "\"), val = " + t + "(" + values +
           ")];\n";
  };
  if (rank == 2) {
    // [F, C] has room for one window only, so the batch is cut to its first window before the
    // reshape; three windows would bring three times too many values.
    body = ints("begin", "[0, 0, 0]", 3) + ints("end", "[1, 1, 160000]", 3) +
           line("tensor<fp32, [1, 1, 160000]>", "first", "slice_by_index(x = audio, begin = begin, end = end)") +
           ints("shape", "[" + f + ", " + c + "]", 2) +
           line("tensor<fp32, [" + f + ", " + c + "]>", output, "reshape(x = first, shape = shape)");
  } else if (rank == 4) {
    body = ints("shape", "[-1, 1, " + f + ", " + c + "]", 4) +
           line("tensor<fp32, [?, 1, " + f + ", " + c + "]>", output, "reshape(x = audio, shape = shape)");
  } else {
    // The -1 leaves the batch size to the reshape, so one model serves a batch of 32 as well as a
    // last batch of 1.
    body = ints("shape", "[-1, " + f + ", " + c + "]", 3) +
           line("tensor<fp32, [?, " + f + ", " + c + "]>", output, "reshape(x = audio, shape = shape)");
  }
  const std::string program = "program(1.3)\n{\n    func main<ios17>(tensor<fp32, [?, 1, 160000]> audio) {\n" + body +
                              "        } -> (" + output + ");\n}\n";
  // shapeRange admits 1 to 32 windows, which covers the processor's full batches, its shorter last
  // one and the single window of the warmup.
  const std::string metadata =
      R"([{"metadataOutputVersion": "3.0", "specificationVersion": 8, "inputSchema": [{"name": "audio", )"
      R"("type": "MultiArray", "dataType": "Float32", "shape": "[1, 1, 160000]", )"
      R"("shapeRange": "[[1, 32], [1, 1], [160000, 160000]]"}]}])";
  // The model is loaded back from the folder just written, so models used side by side in a test
  // need folders with different names.
  support::MLModelWriter().write(folder, program, metadata);
  return coreml::MLModel::load(folder);
}

// The seed is fixed by the caller, so a failure comes back with the same samples on the next run.
std::vector<float> randomSamples(int64_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> samples(static_cast<size_t>(count));
  for (auto& s : samples) s = uniform(generator);
  return samples;
}

// The window at `start` as the stage must see it: the source's samples, then zeros.
std::vector<float> expectedWindow(const std::vector<float>& source, int64_t start) {
  std::vector<float> window(size_t(kWindow), 0.0f);
  // Reads each window straight from the source instead of sliding the one before, so an error in
  // the processor's reuse of overlapping samples shows as a difference. Samples past the source's
  // end keep the zero they were given.
  for (int64_t i = 0; i < kWindow && start + i < int64_t(source.size()); ++i)
    window[size_t(i)] = source[size_t(start + i)];
  return window;
}

// Checks one chunk against its window, each frame's log-probabilities and weights
// computed again in double precision.
void expectChunkOfWindow(const FrameMatrix& logProbs, const FrameMatrix& weights, const std::vector<float>& window,
                         int classes) {
  const auto& powerset = OfflineSegmentationProcessor::powerset();
  // A failed ASSERT leaves only this function; the calling test goes on to its next statement.
  ASSERT_EQ(logProbs.rows, kWindow / classes);
  ASSERT_EQ(logProbs.columns, classes);
  ASSERT_EQ(weights.rows, logProbs.rows);
  ASSERT_EQ(weights.columns, 3);
  for (int64_t f = 0; f < logProbs.rows; ++f) {
    const float* scores = &window[size_t(f * classes)];
    double top = scores[0], sum = 0;
    int winner = 0;
    // Strictly greater, so that a tie stays with the lower class, as in the processor.
    for (int j = 1; j < classes; ++j)
      if (scores[j] > top) top = scores[j], winner = j;
    // Taking scores relative to the top one keeps each exponential at or below 1. The normaliser
    // is then top + log(sum), which is what the next check subtracts.
    for (int j = 0; j < classes; ++j) sum += std::exp(double(scores[j]) - top);
    for (int j = 0; j < classes; ++j)
      ASSERT_NEAR(logProbs.at(f, j), double(scores[j]) - top - std::log(sum), 2e-5) << "frame " << f;
    std::vector<float> expected(3, 0.0f);
    // With ten classes a winner of 8 or 9 has to be read as class 7, all three speakers.
    for (int s : powerset[size_t(std::min(winner, 7))]) expected[size_t(s)] = 1.0f;
    const auto row = weights.row(f);
    ASSERT_EQ(std::vector<float>(row.begin(), row.end()), expected) << "frame " << f;
  }
}

std::vector<float> rowOf(const FrameMatrix& matrix, int64_t r) {
  const auto row = matrix.row(r);
  return {row.begin(), row.end()};
}

// gtest builds a new fixture for each test, so the processor and its pooled buffers are shared by
// the runs inside one test but not between tests.
class OfflineSegmentationProcessorTest : public support::TempHomeTest {
 protected:
  OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig();
  OfflineSegmentationProcessor processor;
};

TEST_F(OfflineSegmentationProcessorTest, WindowsStepThroughTheRecordingInBatchesOfThirtyTwoAndEndPadded) {
  const auto model = probeModel(tempHome.root() / "probe.mlmodelc", 8);
  struct Row {
    const char* name;
    int64_t samples;
    int64_t windows;
  };
  // 32 steps and 5 samples are 1024005 samples: window 32 starts at 1024000 and holds 5 real
  // samples and 159995 zeros. Five whole steps are 160000 samples, where a sixth window would
  // start exactly at the end and must not appear.
  const Row rows[] = {
      {"33 windows: a batch of 32 and one of 1", 32 * kStep + 5, 33},
      {"shorter than one window", 5000, 1},
      {"a whole number of steps", 5 * kStep, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<float> source = randomSamples(row.samples, unsigned(row.samples));
    std::vector<int64_t> handed;
    const SegmentationOutput output =
        processor.process(ArrayAudioSampleSource(source), *model, config, [&](const SegmentationChunk& chunk) {
          handed.push_back(chunk.chunkIndex);
          // One step is 32000 samples, 2 s at 16 kHz, so the offset is twice the index.
          EXPECT_DOUBLE_EQ(chunk.chunkOffsetSeconds, 2.0 * double(chunk.chunkIndex));
          EXPECT_DOUBLE_EQ(chunk.frameDuration, 10.0 / 20000);
          return SegmentationChunkContinuation::proceed;
        });
    // An ASSERT, because the loops below index the output up to row.windows.
    ASSERT_EQ(output.numChunks, row.windows);
    EXPECT_EQ(output.numFrames, 20000);
    EXPECT_EQ(output.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 20000);
    std::vector<int64_t> indices;
    for (int64_t k = 0; k < row.windows; ++k) {
      indices.push_back(k);
      EXPECT_DOUBLE_EQ(output.chunkOffsets[size_t(k)], 2.0 * double(k));
    }
    EXPECT_EQ(handed, indices);
    // Turns the last offset back into samples: for 33 windows it is 64 s, or 1024000, five samples
    // before the end.
    EXPECT_LT(output.chunkOffsets.back() * 16000, double(row.samples)) << "no window starts at the end";
    for (int64_t k = 0; k < row.windows; ++k) {
      SCOPED_TRACE(k);
      expectChunkOfWindow(output.logProbs[size_t(k)], output.speakerWeights[size_t(k)],
                          expectedWindow(source, k * kStep), 8);
    }
  }
  // The pooled buffers stay right when a processor runs again.
  const std::vector<float> again = randomSamples(3 * kStep, 99);
  const auto output = processor.process(ArrayAudioSampleSource(again), *model, config);
  ASSERT_EQ(output.numChunks, 3);
  // Window 2 starts at sample 64000 of 96000, so it holds 32000 real samples and then 128000
  // zeros; samples left over from an earlier run would show in that padding.
  expectChunkOfWindow(output.logProbs[2], output.speakerWeights[2], expectedWindow(again, 2 * kStep), 8);
}

TEST_F(OfflineSegmentationProcessorTest, ClassesAndTies) {
  // Frame by frame of window 0, eight scores each.
  std::vector<float> source(size_t(kWindow), -1.0f);
  // With eight classes, frame f scores samples f * 8 to f * 8 + 7.
  auto frame = [&](size_t f, std::vector<float> scores) { std::copy(scores.begin(), scores.end(), &source[f * 8]); };
  frame(0, {0, 5, 5, 0, 0, 0, 0, 0});  // a tie: the lower class, speaker 0 alone
  frame(1, {0, 0, 0, 0, 0, 0, 0, 9});  // all three
  frame(2, {0, 0, 0, 0, 0, 0, 4, 0});  // speakers 1 and 2
  frame(3, {2, 2, 2, 2, 2, 2, 2, 2});  // all equal: nobody
  const auto model = probeModel(tempHome.root() / "probe.mlmodelc", 8);
  // 160000 samples make five windows, but only window 0 starts with the frames set above, so the
  // checks look at that one.
  const auto output = processor.process(ArrayAudioSampleSource(source), *model, config);
  const FrameMatrix& weights = output.speakerWeights[0];
  EXPECT_EQ(rowOf(weights, 0), (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(rowOf(weights, 1), (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(rowOf(weights, 2), (std::vector<float>{0, 1, 1}));
  EXPECT_EQ(rowOf(weights, 3), (std::vector<float>{0, 0, 0}));
  // Eight equal scores share the probability evenly, so each log-probability is -ln 8, about
  // -2.079, whatever the common score was.
  EXPECT_NEAR(output.logProbs[0].at(3, 5), -std::log(8.0), 1e-6);
  // Ten classes: classes 8 and 9 stand for all three speakers, with one
  // error line per batch (two batches here).
  std::vector<float> longer = randomSamples(33 * kStep, 3);
  // The first twenty samples are frames 0 and 1 at ten classes each. Zeroing them lets the two
  // planted scores of 3 win; sample 19 is class 9 of frame 1.
  std::fill(longer.begin(), longer.begin() + 20, 0.0f);
  longer[8] = 3;  // frame 0: class 8
  longer[19] = 3;  // frame 1: class 9
  const auto wide = probeModel(tempHome.root() / "wide.mlmodelc", 10);
  // Descriptor 2 is standard error, where the error line is expected. The text is fetched before
  // the capture is released.
  support::CapturedFd errors(2);
  const auto widened = processor.process(ArrayAudioSampleSource(longer), *wide, config);
  const std::string logged = errors.text();
  errors.release();
  EXPECT_EQ(rowOf(widened.speakerWeights[0], 0), (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(rowOf(widened.speakerWeights[0], 1), (std::vector<float>{1, 1, 1}));
  // Window 32 is alone in the second batch, so this also checks ten classes in a batch of one.
  expectChunkOfWindow(widened.logProbs[32], widened.speakerWeights[32], expectedWindow(longer, 32 * kStep), 10);
  const std::string line = "Segmentation model returned 10 classes but only 8 powerset entries available";
  size_t count = 0;
  // Searching on from one past each match counts each occurrence of the line.
  for (size_t at = logged.find(line); at != std::string::npos; at = logged.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << logged;
}

TEST_F(OfflineSegmentationProcessorTest, OutputNamesAndShapes) {
  const std::vector<float> source = randomSamples(3 * kStep, 5);
  // Another output name is read as well.
  const auto other = probeModel(tempHome.root() / "other.mlmodelc", 8, 3, "scores");
  // The name "scores" is neither of the two the processor looks for first, so this goes through
  // its search of all output names.
  EXPECT_EQ(processor.process(ArrayAudioSampleSource(source), *other, config).numChunks, 3);
  // [F, C] for a batch of three: only its first window gives a chunk.
  const auto flat = probeModel(tempHome.root() / "flat.mlmodelc", 8, 2);
  int handed = 0;
  const auto output = processor.process(ArrayAudioSampleSource(source), *flat, config, [&](const SegmentationChunk&) {
    ++handed;
    return SegmentationChunkContinuation::proceed;
  });
  // The output has no batch dimension and is taken as one window. The other two windows were read
  // and sent to the model but leave neither a chunk nor a handler call.
  EXPECT_EQ(output.numChunks, 1);
  EXPECT_EQ(handed, 1);
  expectChunkOfWindow(output.logProbs[0], output.speakerWeights[0], expectedWindow(source, 0), 8);
  // Four dimensions cannot be read.
  const auto deep = probeModel(tempHome.root() / "deep.mlmodelc", 8, 4);
  try {
    processor.process(ArrayAudioSampleSource(source), *deep, config);
    // Reached only when process() throws nothing; without it such a run would pass unnoticed.
    FAIL() << "read a four-dimensional output";
  } catch (const OfflineDiarizationError& e) {
    // The shape in the message is the whole batch's: three windows, the extra dimension, 160000 /
    // 8 = 20000 frames and 8 classes.
    EXPECT_EQ(e.description(), "Processing failed: Unexpected segmentation output shape [3, 1, 20000, 8]");
  }
}

TEST_F(OfflineSegmentationProcessorTest, EmptySourcesStopsAndCancellation) {
  const auto model = probeModel(tempHome.root() / "probe.mlmodelc", 8);
  try {
    processor.process(ArrayAudioSampleSource({}), *model, config);
    FAIL() << "segmented nothing";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
  }
  // A handler that stops at once is called once; every window is still segmented.
  const std::vector<float> source = randomSamples(40 * kStep, 7);
  // 40 steps make 40 windows, in batches of 32 and 8, so the stop at the first window has to hold
  // for the rest of that batch and for the next one.
  int calls = 0;
  const auto output = processor.process(ArrayAudioSampleSource(source), *model, config, [&](const SegmentationChunk&) {
    ++calls;
    return SegmentationChunkContinuation::stop;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(output.numChunks, 40);
  // Log-probabilities are kept for the windows the handler no longer sees, too.
  EXPECT_EQ(output.logProbs.size(), 40u);
  // A stop request ends the run after the batch in flight.
  std::stop_source stop;
  int seen = 0;
  EXPECT_THROW(processor.process(ArrayAudioSampleSource(source), *model, config,
                                 [&](const SegmentationChunk&) {
                                   // The request comes with the third window, but the processor
                                   // looks for it only once the batch has been read out, so 29
                                   // more calls follow before the exception.
                                   if (++seen == 3) stop.request_stop();
                                   return SegmentationChunkContinuation::proceed;
                                 },
                                 stop.get_token()),
               dispatch::CancellationError);
  EXPECT_EQ(seen, 32) << "the first batch is handed out whole";
  // Without keepLogProbs the output holds no log-probabilities; the chunks still carry them.
  bool chunkHadLogProbs = false;
  const auto lean = processor.process(ArrayAudioSampleSource(source), *model, config,
                                      [&](const SegmentationChunk& chunk) {
                                        // Each call overwrites the flag, so in the end it speaks
                                        // for the last window.
                                        chunkHadLogProbs = !chunk.logProbs.empty();
                                        return SegmentationChunkContinuation::proceed;
                                      },
                                      {}, false);
  EXPECT_TRUE(lean.logProbs.empty());
  // Leaving out the log-probabilities must not cost any window its speaker weights.
  EXPECT_EQ(lean.speakerWeights.size(), 40u);
  EXPECT_TRUE(chunkHadLogProbs);
}

}  // namespace
}  // namespace aurelo
