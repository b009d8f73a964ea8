#pragma once
// KokoroAneSynthesizer: one run of the seven Kokoro stages, from framed
// input ids and one voice-style row to 24 kHz samples:
//
//   albert      input_ids, attention_mask                  -> bert_dur
//   postAlbert  bert_dur, input_ids, style_s, speed, mask   -> duration, d, t_en
//   alignment   pred_dur (integer durations), d, t_en       -> en, asr
//   prosody     en, style_s                                -> F0, N
//   noise       F0_curve (fp32), style_timbre (fp32)        -> x_source_0, x_source_1
//   vocoder     asr, F0_curve, N_pred, x_source_*, timbre   -> x_pre
//   tail        x_pre                                      -> audio
//
// Between stages every output is copied into a fresh packed array (fp16,
// except the noise stage's inputs and x_pre). Predicted durations round
// half away from zero with a floor of 1; their sum may not pass 2000.
//
// Stateless: any thread, any number of runs at once on one store's models.
// The store is read only to take each stage's model; predictions run
// outside its lock. Cancellation is checked between stages and surfaces as
// dispatch::CancellationError.

#include <cstdint>
#include <stop_token>
#include <vector>

#include "aurelo/tts/kokoro/kokoro_ane_model_store.h"

namespace aurelo {

struct KokoroAneStageTimings {
  double albert = 0, postAlbert = 0, alignment = 0, prosody = 0, noise = 0, vocoder = 0, tail = 0;  // ms

  double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
  double& operator[](KokoroAneStage stage);
  KokoroAneStageTimings& operator+=(const KokoroAneStageTimings& other);
  friend bool operator==(const KokoroAneStageTimings&, const KokoroAneStageTimings&) = default;
};

struct KokoroAneSynthesisResult {
  std::vector<float> samples;  // mono, as the tail stage gave them
  int sampleRate = KokoroAneConstants::sampleRate;
  int encoderTokens = 0;   // input ids, boundary ids included
  int acousticFrames = 0;  // T_a
  KokoroAneStageTimings timings;

  double durationSeconds() const { return double(samples.size()) / sampleRate; }
};

struct KokoroAneSynthesizer {
  // Throws KokoroAneError (invalidVoicePack for style halves other than 128
  // values, modelNotLoaded, predictionFailed, unexpectedOutputShape,
  // acousticFramesExceedCap), dispatch::CancellationError, or an array
  // conversion's error.
  static KokoroAneSynthesisResult synthesize(const std::vector<int32_t>& inputIds, const std::vector<float>& styleS,
                                             const std::vector<float>& styleTimbre, float speed,
                                             const KokoroAneModelStore& store, std::stop_token stop = {});

  // Predicted durations as whole frame counts: rounded half away from zero,
  // at least 1. A value that is not finite or does not fit 32 bits throws
  // KokoroAneError::predictionFailed for postAlbert (its cast would be
  // undefined).
  static std::vector<int32_t> frameCounts(const std::vector<float>& durations);
};

}  // namespace aurelo
