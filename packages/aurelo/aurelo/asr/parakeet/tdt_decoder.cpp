/*
 * Decodes one window of encoder frames into tokens with frame times, durations and confidences.
 * The main loop alternates between the joint model, which decides a token and how far to advance,
 * and the prediction network, which is fed each token that is kept; blanks reuse its cached
 * output. Window holds the arrays and running state these steps share. At the end the LSTM state,
 * last token and leftover time step go back into the caller's TdtDecoderState, so the windows of a
 * stream must be decoded in order with the same state. TdtDecoderV2 just sets its blank id and
 * hands over to TdtDecoderV3.
 */
#include "aurelo/asr/parakeet/tdt_decoder.h"

#include <algorithm>
#include <cmath>

#include "aurelo/asr/asr_error.h"
#include "aurelo/shared/asr_constants.h"
#include "aurelo/shared/token_language_filter.h"
#include "dispatch/cancellation_error.h"

namespace aurelo {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::string_view kWordBoundary = ASRConstants::sentencePieceWordBoundary;

std::shared_ptr<MLMultiArray> newArray(std::vector<int64_t> shape, MLMultiArrayDataType type) {
  return std::make_shared<MLMultiArray>(std::move(shape), type);
}

// NaN would pass straight through std::clamp, so non-finite values become 0 first; 1.2 becomes 1.
float clampedConfidence(float p) { return std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.0f; }

// Removes every marker, not just a leading one. The search resumes at the erased position because
// the rest of the text has moved there. A token that is nothing but a marker becomes empty, a case
// both language filters handle separately.
std::string withoutWordBoundary(std::string text) {
  for (size_t at = text.find(kWordBoundary); at != std::string::npos;
       at = text.find(kWordBoundary, at))
    text.erase(at, kWordBoundary.size());
  return text;
}

// Called before every joint decision in both loops. The exception passes through
// decodeWithTimings, so a cancelled decode returns no partial hypothesis.
void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw dispatch::CancellationError();
}

bool isPunctuation(int token) {
  const auto& ids = ASRConstants::punctuationTokens;
  return std::find(ids.begin(), ids.end(), token) != ids.end();
}

// The prediction network's input, wrapping the decode's own arrays: the
// token and length it refills before each step, and the LSTM state it
// carries (read when the prediction asks, so a replaced state is seen).
class PredictorInput : public coreml::MLFeatureProvider {
 public:
  PredictorInput(std::shared_ptr<MLMultiArray> targets, std::shared_ptr<MLMultiArray> targetLength,
                 const TdtDecoderState& state)
      : targets_(std::move(targets)), targetLength_(std::move(targetLength)), state_(state) {}
  std::set<std::string> featureNames() const override { return {"targets", "target_length", "h_in", "c_in"}; }
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
    if (name == "targets") return MLFeatureValue::featureValue(targets_);
    if (name == "target_length") return MLFeatureValue::featureValue(targetLength_);
    if (name == "h_in") return MLFeatureValue::featureValue(state_.hiddenState);
    if (name == "c_in") return MLFeatureValue::featureValue(state_.cellState);
    return std::nullopt;
  }

 private:
  std::shared_ptr<MLMultiArray> targets_, targetLength_;
  // A reference, so the state must outlive this provider; Window points it at its own running_.
  const TdtDecoderState& state_;
};

}  // namespace

// The working arrays and running values of one decode. The feature
// providers and the prediction options are made once and reused by every
// step: a step allocates nothing of its own.
class TdtDecoderV3::Window {
 public:
  // Starting cached_ from the state's predictorOutput lets a window that continues a stream go
  // straight to the joint without running the prediction network again.
  Window(TdtDecoderV3& decoder, std::shared_ptr<MLMultiArray> encoderOutput,
         int encoderSequenceLength, const coreml::MLModel& decoderModel,
         const coreml::MLModel& jointModel, const TdtDecoderState& state)
      : tdt_(decoder.config_.tdtConfig),
        inference_(decoder.modelInference_),
        view_(std::move(encoderOutput), encoderSequenceLength, decoder.config_.encoderHiddenSize),
        decoderModel_(decoderModel),
        jointModel_(jointModel),
        running_(state),
        cached_(state.predictorOutput),
        targets_(newArray({1, 1}, MLMultiArrayDataType::int32)),
        targetLength_(newArray({1}, MLMultiArrayDataType::int32)),
        // Dense, not padded for the Neural Engine: the CPU executor reads a
        // dense input in place, a padded one element by element.
        encoderStep_(newArray({1, decoder.config_.encoderHiddenSize, 1}, MLMultiArrayDataType::float32)),
        decoderStep_(newArray({1, TdtDecoderState::kPredictionWidth, 1}, MLMultiArrayDataType::float32)),
        provider_(encoderStep_, decoderStep_),
        encoderDest_(static_cast<float*>(encoderStep_->dataPointer())),
        encoderDestStride_(encoderStep_->strides()[1]),
        tokenId_(newArray({1, 1, 1}, MLMultiArrayDataType::int32)),
        tokenProb_(newArray({1, 1, 1}, MLMultiArrayDataType::float32)),
        duration_(newArray({1, 1, 1}, MLMultiArrayDataType::int32)),
        predictorInput_(targets_, targetLength_, running_),
        predictorOptions_(decoder.modelInference_.predictionOptions) {
    // One token is fed per prediction, so the length is set once and stays 1.
    targetLength_->setValue(0, 1);
  }

  const EncoderFrameView& view() const { return view_; }
  TdtDecoderState& running() { return running_; }

  // Feeds `token` to the prediction network; its LSTM state is written over
  // the state's own arrays, and the output becomes the cached one.
  void predict(int token) {
    *static_cast<int32_t*>(targets_->dataPointer()) = token;
    // The state is written over its own arrays; only a model that answers
    // with other arrays makes the backings change.
    auto& backings = predictorOptions_.outputBackings;
    // The size is tested first, so the lookups by name happen only when two entries are present.
    // If update() has put other arrays into the state, this comparison notices on the next step
    // and points the backings at them.
    if (backings.size() != 2 || backings["h_out"] != running_.hiddenState || backings["c_out"] != running_.cellState)
      backings = {{"h_out", running_.hiddenState}, {"c_out", running_.cellState}};
    auto output = decoderModel_.prediction(predictorInput_, predictorOptions_);
    running_.update(*output);
    auto projection = output->featureValue("decoder");
    if (!projection || !projection->multiArrayValue())
      throw ASRError::processingFailed("Invalid decoder output");
    cached_ = projection->multiArrayValue();
    running_.predictorOutput = cached_;
  }

  // Start of a stream: zeroes the LSTM state in place and feeds the blank id as the start symbol.
  // This also fills cached_, so the first prepareDecoderStep does not predict a second time.
  void prime() {
    for (int64_t k = 0; k < running_.hiddenState->count(); ++k)
      running_.hiddenState->setValue(k, 0);
    for (int64_t k = 0; k < running_.cellState->count(); ++k) running_.cellState->setValue(k, 0);
    predict(tdt_.blankId);
  }

  // Makes sure the decoder step holds the prediction output of the last token.
  void prepareDecoderStep() {
    // cached_ is null when the previous window ended on punctuation, since decodeWithTimings then
    // drops the output. The last token is fed again to rebuild it, which advances the LSTM state
    // once more.
    if (!cached_) predict(running_.lastToken.value_or(tdt_.blankId));
    TdtModelInference::normalizeDecoderProjection(*cached_, decoderStep_);
  }

  // Does not check `frame`; callers cap it at the last usable frame.
  TdtJointDecision joint(int64_t frame, bool needsTopK) {
    return inference_.runJointPrepared(view_, frame, *decoderStep_, jointModel_, *encoderStep_,
                                       encoderDest_, encoderDestStride_, provider_, tokenId_,
                                       tokenProb_, duration_, needsTopK);
  }

  const std::shared_ptr<MLMultiArray>& cached() const { return cached_; }

 private:
  const TdtConfig& tdt_;
  TdtModelInference& inference_;
  EncoderFrameView view_;
  const coreml::MLModel& decoderModel_;
  const coreml::MLModel& jointModel_;
  TdtDecoderState running_;
  std::shared_ptr<MLMultiArray> cached_;
  std::shared_ptr<MLMultiArray> targets_, targetLength_, encoderStep_, decoderStep_;
  ReusableJointInputProvider provider_;
  // Points into encoderStep_, so that array must not be replaced while the window lives, and it
  // has to be declared, and thus initialised, before this pointer.
  float* encoderDest_;
  int64_t encoderDestStride_;
  std::shared_ptr<MLMultiArray> tokenId_, tokenProb_, duration_;
  // Initialised from targets_, targetLength_ and running_, so it must stay declared after them. It
  // refers to this object's running_; a copied Window would go on reading the state of the one it
  // was copied from.
  PredictorInput predictorInput_;
  coreml::MLPredictionOptions predictorOptions_;
};

namespace {

// One joint result after clamping and any filtering; `duration` is in encoder frames, already
// mapped from the bin.
struct Decision {
  int token = 0;
  float confidence = 0;
  int duration = 0;
};

// The script filter: a token outside the language's script is replaced by
// the best top-K candidate inside it, when there is one.
void tokenLanguageFilter(Decision& d, const TdtJointDecision& joint,
                         std::optional<Language> language, const Vocabulary* vocabulary,
                         int blankId) {
  if (d.token == blankId || !language || !vocabulary || !joint.topKIds || !joint.topKLogits) return;
  if (joint.topKIds->empty() || vocabulary->empty()) return;
  auto entry = vocabulary->find(d.token);
  if (entry == vocabulary->end()) return;
  std::string text = withoutWordBoundary(entry->second);
  // An empty text here means the token was only a word-boundary marker, which belongs to no script
  // and is kept.
  if (text.empty() || TokenLanguageFilter::matches(text, script(*language))) return;
  auto choice = TokenLanguageFilter::filterTopK(*joint.topKIds, *joint.topKLogits, *vocabulary,
                                                script(*language));
  if (!choice) return;
  d.token = choice->tokenId;
  d.confidence = clampedConfidence(choice->probability);
}

// Latin languages other than English: an English-only token is replaced by
// the best non-blocklisted, all-Latin top-K candidate.
void applyEnglishBlocklist(Decision& d, const TdtJointDecision& joint, const Vocabulary& vocabulary,
                           int blankId) {
  const auto& blocklist = TdtDecoderV3::englishBlocklistIds();
  if (d.token == blankId || !blocklist.contains(d.token)) return;
  // The caller has checked that both top-K lists are present; their lengths may still differ, so
  // the loop stops at the shorter one.
  const std::vector<int>& ids = *joint.topKIds;
  const std::vector<float>& logits = *joint.topKLogits;
  size_t n = std::min(ids.size(), logits.size());
  std::optional<size_t> best;
  for (size_t k = 0; k < n; ++k) {
    if (ids[k] == blankId || blocklist.contains(ids[k])) continue;
    auto entry = vocabulary.find(ids[k]);
    if (entry == vocabulary.end()) continue;
    std::string text = withoutWordBoundary(entry->second);
    // Unlike in the script filter, a bare word-boundary marker is accepted as a replacement.
    if (!text.empty() && !TokenLanguageFilter::matches(text, Script::latin)) continue;
    // The strict comparison keeps the earlier candidate on a tie.
    if (!best || logits[k] > logits[*best]) best = k;
  }
  if (!best) return;
  // Softmax over the top-K logits, blocked and blank candidates included. Subtracting the maximum
  // keeps every exponent at or below 0, so exp cannot overflow. With logits 10, 9 and 8 and the 9
  // chosen, the confidence is 0.368 / (1 + 0.368 + 0.135), about 0.24.
  float m = *std::max_element(logits.begin(), logits.end());
  double sum = 0;
  for (float l : logits) sum += std::exp(double(l) - m);
  d.token = ids[*best];
  d.confidence = sum > 0 ? float(std::exp(double(logits[*best]) - m) / sum) : 0.0f;
}

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config, coreml::MLPredictionOptions predictionOptions)
    : config_(std::move(config)), modelInference_(std::move(predictionOptions)) {}

const std::set<int>& TdtDecoderV3::englishBlocklistIds() {
  static const std::set<int> ids{506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974,
                                 5831, 1647, 3109, 924,  4020, 4250, 1714, 4908, 4223, 6167, 2783,
                                 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491, 3592, 2681, 1960,
                                 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
  return ids;
}

// Frame indices inside are local to the window; globalFrameOffset is added when a token is
// emitted. decoderState is read at the start and written back at the end. A null vocabulary or an
// absent language turns the language filters off.
TdtHypothesis TdtDecoderV3::decodeWithTimings(
    std::shared_ptr<MLMultiArray> encoderOutput, int encoderSequenceLength, int actualAudioFrames,
    const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
    int globalFrameOffset, std::optional<Language> language, const Vocabulary* vocabulary,
    std::optional<int> emitTokensAfterGlobalFrame, std::optional<int> initialTimeIndexOverride,
    std::stop_token stop) {
  TdtHypothesis hypothesis;
  hypothesis.decState = decoderState;
  // Too short to decode: the result is empty and carries the caller's state as it was.
  if (encoderSequenceLength < 2) return hypothesis;
  Window window(*this, std::move(encoderOutput), encoderSequenceLength, decoderModel, jointModel,
                decoderState);

  // An override wins. Otherwise the previous window's leftover step shifts the start: context 5
  // with a jump of -2 starts at 3, context 2 with -4 is held at 0. A jump of exactly 0 without
  // context starts after the standard overlap, and no jump at all means starting at the context
  // adjustment.
  int t = contextFrameAdjustment;
  if (initialTimeIndexOverride)
    t = *initialTimeIndexOverride;
  else if (decoderState.timeJump && *decoderState.timeJump == 0 && contextFrameAdjustment == 0)
    t = ASRConstants::standardOverlapFrames;
  else if (decoderState.timeJump)
    t = std::max(0, contextFrameAdjustment + *decoderState.timeJump);
  // Stops at the shorter of real audio and encoder output, so padding frames are not decoded. If
  // the start already lies at or beyond L, neither the main loop nor the last-window flush runs.
  const int L = std::min(actualAudioFrames, encoderSequenceLength);
  if (t >= L) return hypothesis;

  const TdtConfig& tdt = config_.tdtConfig;
  const int blank = tdt.blankId;
  const bool needsTopK = language.has_value();
  const bool blocklisted =
      language && script(*language) == Script::latin && *language != Language::english;
  // With a last token or a cached output the stream is already under way, and zeroing the LSTM
  // state would lose its context.
  if (!decoderState.lastToken && !decoderState.predictorOutput) window.prime();

  std::optional<int> lastDecided;
  // The script filter runs before the blocklist, so the blocklist sees the token that filter may
  // have put in.
  auto decide = [&](int64_t frame, bool filters) {
    TdtJointDecision joint = window.joint(frame, needsTopK);
    Decision d{.token = joint.token, .confidence = clampedConfidence(joint.probability)};
    if (filters) {
      tokenLanguageFilter(d, joint, language, vocabulary, blank);
      if (blocklisted && joint.topKIds && joint.topKLogits && vocabulary)
        applyEnglishBlocklist(d, joint, *vocabulary, blank);
    }
    // The duration always comes from the joint's own bin, so a token swapped in by a filter keeps
    // the advance of the one it replaced.
    d.duration = TdtDurationMapping::mapDurationBin(joint.durationBin, tdt.durationBins);
    return d;
  };
  // lastDecided is set before the threshold check, so a suppressed token still counts as context
  // for what follows. With offset 100 and a threshold of 112, a token at frame 10 (global 110) is
  // held back and one at frame 12 is output.
  auto emit = [&](const Decision& d, int frame, int duration) {
    lastDecided = d.token;
    if (emitTokensAfterGlobalFrame && globalFrameOffset + frame < *emitTokensAfterGlobalFrame)
      return;
    hypothesis.ySequence.push_back(d.token);
    hypothesis.timestamps.push_back(globalFrameOffset + frame);
    hypothesis.tokenConfidences.push_back(d.confidence);
    hypothesis.tokenDurations.push_back(duration);
    hypothesis.score += d.confidence;
  };

  int lastEmissionFrame = -1;
  int symbolsAtFrame = 0;
  int decided = 0;
  while (t < L) {
    checkCancellation(stop);
    window.prepareDecoderStep();
    Decision d = decide(std::min(L - 1, t), true);
    // A blank moves at least one frame, so silence cannot stall the loop. A token with duration 0
    // stays on its frame to let another follow, but if that frame has already emitted one the step
    // is forced to 1: two zero-duration tokens at frame 10 lead on to frame 11.
    int skip = 0;
    if (d.token == blank)
      skip = std::max(d.duration, 1);
    else if (d.duration > 0)
      skip = d.duration;
    else
      skip = t == lastEmissionFrame && symbolsAtFrame > 0 ? 1 : 0;
    int next = t + skip;
    // Runs through blanks with the joint alone: a blank does not change the prediction output, so
    // the prepared decoder step stays valid.
    while (d.token == blank && next < L) {
      checkCancellation(stop);
      t = std::min(L - 1, next);
      d = decide(t, true);
      next = t + (d.token == blank ? std::max(d.duration, 1) : d.duration);
    }
    // A token whose advance reaches L is neither emitted nor fed to the network here; t keeps the
    // overshoot for the state. With L = 100, a token at 98 lasting 3 frames leaves t at 101.
    if (d.token == blank || next >= L) {
      t = next;
      continue;
    }
    // With a limit of 150 the 151st token ends the loop without being emitted or fed to the
    // network.
    if (++decided > tdt.maxTokensPerChunk) {
      t = next;
      break;
    }
    // Records the advance actually taken, so a zero duration that was forced to 1 is stored as 1.
    emit(d, t, next - t);
    window.running().lastToken = d.token;
    // Must run before the next joint call, which has to be conditioned on this token; it happens
    // for suppressed tokens as well.
    window.predict(d.token);
    bool budgetLeft = false;
    // Counts the tokens emitted on one frame. With a limit of 2, the second token at frame 10 uses
    // up the budget, so the next step moves one frame further than it would have, capped at L - 1,
    // and the counters start afresh.
    if (t == lastEmissionFrame) {
      budgetLeft = ++symbolsAtFrame < tdt.maxSymbolsPerStep;
    } else if (tdt.maxSymbolsPerStep > 1) {
      lastEmissionFrame = t;
      symbolsAtFrame = 1;
      budgetLeft = true;
    }
    if (!budgetLeft) {
      next = std::min(L - 1, next + 1);
      symbolsAtFrame = 0;
      lastEmissionFrame = -1;
    }
    t = next;
  }

  // On the last window no later audio can bring out pending tokens, so the joint is asked a few
  // more times near the end. It stops after maxSymbolsPerStep tries or consecutiveBlankLimit
  // blanks in a row, whichever comes first.
  int tau = t;
  if (isLastChunk && tdt.maxSymbolsPerStep > 0) {
    const int T = int(window.view().count);
    int blanks = 0;
    for (int k = 0; k < tdt.maxSymbolsPerStep && blanks < tdt.consecutiveBlankLimit; ++k) {
      checkCancellation(stop);
      window.prepareDecoderStep();
      // The tries rotate over the current position, the last frame and the one before it, each
      // capped to the encoder view. With L = T = 100 and tau at 100 they read frames 99, 99 and
      // 98.
      const int candidates[3] = {std::min(T - 1, tau), std::min(T - 1, L - 1),
                                 std::min(T - 1, std::max(L - 2, 0))};
      // The language filters are off during the flush, so these tokens stay as the joint decided
      // them.
      Decision d = decide(candidates[k % 3], false);
      if (d.token == blank) {
        ++blanks;
      } else {
        blanks = 0;
        // Stamped with the flush position rather than the frame probed, and never later than the
        // last frame.
        emit(d, std::min(L - 1, tau), d.duration);
        window.running().lastToken = d.token;
        window.predict(d.token);
      }
      tau = std::min(L, tau + std::max(d.duration, 1));
    }
  }

  TdtDecoderState& running = window.running();
  decoderState.hiddenState = running.hiddenState;
  decoderState.cellState = running.cellState;
  decoderState.predictorOutput = window.cached();
  // A window that decided nothing keeps the last token of the earlier ones.
  if (lastDecided) decoderState.lastToken = lastDecided;
  // Dropping the output makes the next window feed the punctuation token again before its first
  // joint call. lastToken stays set, so the LSTM state is not primed anew.
  if (decoderState.lastToken && isPunctuation(*decoderState.lastToken))
    decoderState.predictorOutput.reset();
  // Frames the decode ran past L, for the next window's start: 101 with L = 100 gives 1, while
  // stopping at 60 on the token limit gives -40. After the last window there is nothing to carry.
  decoderState.timeJump = isLastChunk ? std::nullopt : std::optional<int>(tau - L);
  hypothesis.lastToken = lastDecided;
  hypothesis.decState = decoderState;
  return hypothesis;
}

// Forces blank id 1024 whatever the caller configured. The rebuild names each setting it carries
// over, so one that is not passed here would not reach the decoder.
TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config_(config) {
  if (config_.tdtConfig.blankId == 1024) return;
  TdtConfig tdt = config.tdtConfig;
  tdt.blankId = 1024;
  config_ =
      ASRConfig(config.sampleRate, tdt, config.encoderHiddenSize, config.parallelChunkConcurrency,
                config.streamingEnabled, config.streamingThreshold, config.melChunkContext,
                config.dualDecodeArbitration);
}

// Each call returns a new decoder with its own copy of the configuration.
TdtDecoderV3 TdtDecoderV2::decoder(coreml::MLPredictionOptions predictionOptions) const {
  return TdtDecoderV3(config_, std::move(predictionOptions));
}

}  // namespace aurelo
