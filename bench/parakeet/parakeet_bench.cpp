// The TDT decoder's own cost per emitted token, measured beside the cost of
// the model calls it makes (the same calls on the same near-free in-process
// models, made directly), and the whole single-window pipeline on small
// Parakeet-shaped ML Program folders.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include "aurelo/asr/parakeet/asr_manager.h"
#include "aurelo/asr/parakeet/tdt_decoder.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"

namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// This is both the length of the encoder array's last axis and the two frame counts passed to
// decodeWithTimings, so the array and the calls must change together.
constexpr int kFrames = 188;
constexpr int kHidden = 1024;
// Real tokens stay far below this id: the largest one AlternatingJoint emits is 5 + 186 = 191, so
// a token is never mistaken for a blank.
constexpr int kBlank = 8192;

// Emits a token on even frames and the blank on odd ones, duration bin 1:
// 94 tokens a window. Writes straight into the backings.
class AlternatingJoint : public coreml::MLModelImplementation {
 public:
  const coreml::MLModelDescription& description() const override { return description_; }
  std::shared_ptr<coreml::MLFeatureProvider> predict(
      const coreml::MLFeatureProvider& input,
      const coreml::MLPredictionOptions& options) const override {
    calls.fetch_add(1, std::memory_order_relaxed);
    // frameIndexEncoder stores the frame number in every channel, so the first float of the step
    // is enough to tell which frame is being decoded. Frame 4 gives token 9, frame 5 gives the
    // blank.
    int frame = int(*static_cast<const float*>(
        input.featureValue("encoder_step")->multiArrayValue()->dataPointer()));
    // The caller has to supply all three backings, with the element types that the casts below
    // assume: int32 for the token and duration, float32 for the probability.
    auto token = options.outputBackings.at("token_id");
    auto prob = options.outputBackings.at("token_prob");
    auto duration = options.outputBackings.at("duration");
    *static_cast<int32_t*>(token->dataPointer()) = frame % 2 == 0 ? 5 + frame : kBlank;
    *static_cast<float*>(prob->dataPointer()) = 0.9f;
    *static_cast<int32_t*>(duration->dataPointer()) = 1;
    // The provider wraps the caller's own arrays, so a call costs the map and provider but no new
    // output array.
    return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"token_id", MLFeatureValue::featureValue(token)},
        {"token_prob", MLFeatureValue::featureValue(prob)},
        {"duration", MLFeatureValue::featureValue(duration)}});
  }
  // Mutable because predict is const. Relaxed order is enough, since only the total is read and no
  // other data is published through it.
  mutable std::atomic<int64_t> calls{0};

 private:
  coreml::MLModelDescription description_;
};

// Leaves the LSTM arrays as they are and answers a fixed projection.
class FixedPredictor : public coreml::MLModelImplementation {
 public:
  const coreml::MLModelDescription& description() const override { return description_; }
  // The input is ignored and the state backings are handed back untouched, so the decoder's state
  // arrays can serve as input and output at once.
  std::shared_ptr<coreml::MLFeatureProvider> predict(
      const coreml::MLFeatureProvider&, const coreml::MLPredictionOptions& options) const override {
    calls.fetch_add(1, std::memory_order_relaxed);
    return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"decoder", MLFeatureValue::featureValue(projection_)},
        {"h_out", MLFeatureValue::featureValue(options.outputBackings.at("h_out"))},
        {"c_out", MLFeatureValue::featureValue(options.outputBackings.at("c_out"))}});
  }
  mutable std::atomic<int64_t> calls{0};

 private:
  coreml::MLModelDescription description_;
  // One array shared by every call, so no projection is allocated while the timing runs.
  std::shared_ptr<MLMultiArray> projection_ = std::make_shared<MLMultiArray>(
      std::vector<int64_t>{1, 1, 640}, MLMultiArrayDataType::float32);
};

// Channels are the outer axis and frames the inner one: the element for channel 2, frame 3 is at 2
// * 188 + 3 = 379 and holds 3. Small whole numbers are exact in a float, so the joint's cast back
// to int recovers the frame.
std::shared_ptr<MLMultiArray> frameIndexEncoder() {
  auto array = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, kHidden, kFrames},
                                              MLMultiArrayDataType::float32);
  float* data = static_cast<float*>(array->dataPointer());
  for (int h = 0; h < kHidden; ++h)
    for (int t = 0; t < kFrames; ++t) data[h * kFrames + t] = float(t);
  return array;
}

// The implementations are declared before the models because the member initialisers run in that
// order and the models take the pointers. Keeping the pointers here also lets a benchmark read the
// call counters, which start at zero in each new rig.
struct DecoderRig {
  std::shared_ptr<AlternatingJoint> jointImpl = std::make_shared<AlternatingJoint>();
  std::shared_ptr<FixedPredictor> predictorImpl = std::make_shared<FixedPredictor>();
  coreml::MLModel joint{"Joint", {}, jointImpl};
  coreml::MLModel predictor{"Decoder", {}, predictorImpl};
  std::shared_ptr<MLMultiArray> encoder = frameIndexEncoder();
};

void BM_DecoderWithModelCalls(benchmark::State& state) {
  DecoderRig rig;
  aurelo::TdtDecoderV3 decoder(aurelo::ASRConfig::defaults());
  int64_t tokens = 0;
  for (auto _ : state) {
    // A new state for each window keeps one iteration's decoder history out of the next. Building
    // it is part of the measured time.
    aurelo::TdtDecoderState decoderState(2);
    auto h = decoder.decodeWithTimings(rig.encoder, kFrames, kFrames, rig.predictor, rig.joint,
                                       decoderState, 0, true, 0, std::nullopt, nullptr,
                                       std::nullopt, std::nullopt);
    tokens += int64_t(h.ySequence.size());
    benchmark::DoNotOptimize(h);
  }
  state.counters["tokens/window"] = double(tokens) / double(state.iterations());
  // A rate inverted is time per token: 94 tokens in 47 µs would show as 0.5 µs.
  state.counters["per token"] =
      benchmark::Counter(double(tokens), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["joint calls/window"] = double(rig.jointImpl->calls) / double(state.iterations());
  state.counters["predictor calls/window"] =
      double(rig.predictorImpl->calls) / double(state.iterations());
}
BENCHMARK(BM_DecoderWithModelCalls)->Unit(benchmark::kMicrosecond);

// The same number of joint and prediction calls as one decoded window,
// made directly: what BM_DecoderWithModelCalls spends outside the decoder.
void BM_ModelCallsAlone(benchmark::State& state) {
  DecoderRig rig;
  aurelo::TdtDecoderV3 decoder(aurelo::ASRConfig::defaults());
  aurelo::TdtDecoderState probe(2);
  // One untimed decode finds how many calls of each kind a window makes and how many tokens it
  // yields.
  auto h = decoder.decodeWithTimings(rig.encoder, kFrames, kFrames, rig.predictor, rig.joint, probe,
                                     0, true, 0, std::nullopt, nullptr, std::nullopt, std::nullopt);
  // Copied before the loops below, which raise the same counters; a loop bounded by the live
  // counter would move its own end with each call.
  const int64_t jointCalls = rig.jointImpl->calls;
  const int64_t predictorCalls = rig.predictorImpl->calls;
  auto step = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, kHidden, 1},
                                             MLMultiArrayDataType::float32);
  auto decoderStep = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 640, 1},
                                                    MLMultiArrayDataType::float32);
  aurelo::ReusableJointInputProvider jointInput(step, decoderStep);
  // Each output gets its own one-element array, reused by every joint call in the timed loop.
  auto scalar = [](MLMultiArrayDataType type) {
    return std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 1, 1}, type);
  };
  coreml::MLPredictionOptions jointOptions{{{"token_id", scalar(MLMultiArrayDataType::int32)},
                                            {"token_prob", scalar(MLMultiArrayDataType::float32)},
                                            {"duration", scalar(MLMultiArrayDataType::int32)}}};
  aurelo::TdtDecoderState s(2);
  MLDictionaryFeatureProvider predictorInput({{"h_in", MLFeatureValue::featureValue(s.hiddenState)},
                                              {"c_in", MLFeatureValue::featureValue(s.cellState)}});
  // The same two state arrays are bound as inputs and outputs, which suits FixedPredictor because
  // it neither reads nor writes them.
  coreml::MLPredictionOptions predictorOptions{{{"h_out", s.hiddenState}, {"c_out", s.cellState}}};
  for (auto _ : state) {
    for (int64_t k = 0; k < jointCalls; ++k)
      benchmark::DoNotOptimize(rig.joint.prediction(jointInput, jointOptions));
    for (int64_t k = 0; k < predictorCalls; ++k)
      benchmark::DoNotOptimize(rig.predictor.prediction(predictorInput, predictorOptions));
  }
  // Uses the token count of the probe decode, so this figure and the one from
  // BM_DecoderWithModelCalls share a divisor and can be subtracted.
  state.counters["per token"] =
      benchmark::Counter(double(h.ySequence.size()) * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ModelCallsAlone)->Unit(benchmark::kMicrosecond);

// One 15 s window through the ML Program folders: preprocessor, encoder,
// then the decoder on the real joint and prediction programs.
void BM_SingleWindowPipeline(benchmark::State& state) {
  // Declared first, so it is destroyed after the manager and the store that work with its folder.
  support::TempHome home;
  auto folder = home.root() / "parakeet-tdt-0.6b-v3";
  auto options = support::ParakeetModelBuilder::v3();
  options.vocabularyJson = R"({"100": "\u2581a", "200": "\u2581b"})";
  support::ParakeetModelBuilder::write(folder, options);
  aurelo::LocalModelStore local;
  aurelo::AsrManager manager(
      aurelo::ASRConfig::defaults(),
      aurelo::AsrModels::load(folder, std::nullopt, aurelo::AsrModelVersion::v3,
                              aurelo::ParakeetEncoderPrecision::int8, std::nullopt, {}, &local));
  std::vector<std::pair<int, int>> segments;
  // The ids alternate 100, 200, 100 and so on, so neighbouring segments always differ; 46 segments
  // of 4 frames make 184, just under the 188 of kFrames.
  for (int k = 0; k < 46; ++k) segments.push_back({k % 2 ? 200 : 100, 4});
  auto samples = support::ParakeetModelBuilder::tokenWaveform(segments);  // 184 frames, 46 tokens
  double audioSeconds = 0;
  for (auto _ : state) {
    aurelo::TdtDecoderState decoderState(2);
    auto result = manager.transcribe(samples, decoderState);
    audioSeconds += result.duration;
    benchmark::DoNotOptimize(result);
  }
  // Summed audio seconds as a rate give the real-time factor: 150 s of audio handled in 1 s shows
  // as 150.
  state.counters["rtfx"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SingleWindowPipeline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
