/*
 * Composes the text of small encoder, decoder and joint programs, writes them as model folders,
 * and makes the audio and text that go with them. The encoder and the decoder each spread one
 * number over a whole output column; the joint averages the columns back to two numbers and
 * decides by comparing them. Option flags add or drop outputs, and the names in a program's output
 * list must match those its body defines. For a test, pulseWords() gives the segments that
 * pulseSpeech() turns into sound, along with the text that pulseText() expects from them.
 */
#include "support/unified_model_builder.h"

#include <cmath>
#include <random>

#include "support/mil_text.h"
#include "support/slaney_mel.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using mil::constant;
using mil::intTensor;
using mil::line;
using mil::program;
using mil::tensorType;

constexpr int kBands = 128;
constexpr int kBlank = 1024;
// As long as the distance between two mel frames, so a burst centred on one frame ends halfway to
// its neighbours.
constexpr int kBurstSamples = 160;

double bandCentreHz(int band) { return slaneyBandCentreHz(band, kBands, 8000); }

std::string fp32(const std::vector<int64_t>& shape) { return tensorType("fp32", shape); }
std::string i32(const std::vector<int64_t>& shape) { return tensorType("int32", shape); }

// Constants that the operations below refer to by name. Each program body starts with them, so no
// body may define these names a second time.
std::string basics() {
  return constant("int32", "axis1", "1") + constant("int32", "axis2", "2") + constant("bool", "keep", "true") +
         constant("bool", "drop", "false") + constant("fp32", "one", milFloat(1)) +
         constant("string", "to_float", "\"fp32\"") + constant("string", "to_int", "\"int32\"");
}

std::string encoderProgram(int melFrames, const UnifiedModelOptions& o) {
  // Rounds down: 1501 mel frames give T = 187, and the slice to 8 * T = 1496 drops the last 5,
  // without which the reshape to T rows of 8 would not fit.
  const int64_t T = melFrames / 8, D = o.encoderWidth;
  const std::string params = fp32({1, kBands, melFrames}) + " mel, " + i32({1}) + " mel_length";
  // Picks out the carrier band, cuts it into rows of 8 mel frames and takes the index of each
  // row's largest value. A burst on mel frame 3 of encoder frame 2 gives position 3 in row 2, and
  // the tile then makes all D values of output column 2 equal to 3.
  std::string body = basics() + intTensor("carrier_band", {kPulseBand}) +
                     line(fp32({1, 1, melFrames}), "carrier", "gather(x = mel, indices = carrier_band, axis = axis1)") +
                     intTensor("begin", {0, 0, 0}) + intTensor("end", {1, 1, 8 * T}) +
                     line(fp32({1, 1, 8 * T}), "whole_frames", "slice_by_index(x = carrier, begin = begin, end = end)") +
                     intTensor("frame_shape", {1, T, 8}) +
                     line(fp32({1, T, 8}), "by_frame", "reshape(x = whole_frames, shape = frame_shape)") +
                     line(i32({1, T}), "position", "reduce_argmax(x = by_frame, axis = axis2, keep_dims = drop)") +
                     line(fp32({1, T}), "position_value", "cast(x = position, dtype = to_float)") +
                     intTensor("row_shape", {1, 1, T}) +
                     line(fp32({1, 1, T}), "row", "reshape(x = position_value, shape = row_shape)") +
                     intTensor("spread", {1, D, 1}) + line(fp32({1, D, T}), "encoder", "tile(x = row, reps = spread)");
  if (!o.encoderGivesLength) return program(params, body, "encoder");
  // Follows the length passed in, not the size of the mel input: a mel_length of 80 gives 10,
  // although the output still has T columns.
  body += intTensor("eight", {8}) + line(i32({1}), "encoder_length", "floor_div(x = mel_length, y = eight)");
  return program(params, body, "encoder, encoder_length");
}

// The state's shape is fixed; decoderWidth sizes only the "decoder" output.
const std::string kState = "tensor<fp32, [2, 1, 640]>";

std::string decoderProgram(const UnifiedModelOptions& o) {
  const int64_t H = o.decoderWidth;
  const std::string params =
      i32({1, 1}) + " targets, " + i32({1}) + " target_length, " + kState + " h_in, " + kState + " c_in";
  // Token 3 becomes a column of H values that are all 3, from which the joint can recover it by
  // averaging.
  std::string body = basics() + line(fp32({1, 1}), "token_value", "cast(x = targets, dtype = to_float)") +
                     intTensor("cell", {1, 1, 1}) +
                     line(fp32({1, 1, 1}), "token_cell", "reshape(x = token_value, shape = cell)") +
                     intTensor("width", {1, H, 1}) +
                     line(fp32({1, H, 1}), "decoder", "tile(x = token_cell, reps = width)");
  if (!o.decoderGivesState) return program(params, body, "decoder");
  // A state that starts at zero and is passed on from call to call therefore holds the number of
  // calls made, in every element.
  body += line(kState, "h_out", "add(x = h_in, y = one)") + line(kState, "c_out", "add(x = c_in, y = one)");
  return program(params, body, "decoder, h_out, c_out");
}

std::string jointProgram(const UnifiedModelOptions& o) {
  const std::string cell = fp32({1, 1, 1}), flag = "tensor<bool, [1, 1, 1]>";
  const std::string tokenName = o.jointGivesTokenId ? "token_id" : "token";
  const std::string params =
      fp32({1, o.encoderWidth, 1}) + " encoder_step, " + fp32({1, o.decoderWidth, 1}) + " decoder_step";
  // The mean of equal values gives the value back, and rounding removes any floating-point error,
  // so that the equality tests below compare whole numbers. `heard` is then 0 for silence or at
  // least 1, which the threshold of one half tells apart.
  std::string body =
      basics() + intTensor("width_axis", {1}) +
      line(cell, "frame_value", "reduce_mean(x = encoder_step, axes = width_axis, keep_dims = keep)") +
      line(cell, "heard", "round(x = frame_value)") +
      line(cell, "last_value", "reduce_mean(x = decoder_step, axes = width_axis, keep_dims = keep)") +
      line(cell, "last", "round(x = last_value)") + constant("fp32", "half", milFloat(0.5f)) +
      line(flag, "present", "greater(x = heard, y = half)") +
      constant(cell, "blank", "[[[" + milFloat(float(kBlank)) + "]]]") +
      line(flag, "after_blank", "equal(x = last, y = blank)");
  // Both branches must define `decision` and `emit`, as the code after them uses both names. With
  // `heard` 3 and `last` 3, the chatty joint decides 4 while the other one gives the blank.
  if (o.chatty) {
    body += line(cell, "next", "add(x = last, y = one)") +
            line(cell, "counted", "select(cond = after_blank, a = heard, b = next)") +
            line(cell, "decision", "select(cond = present, a = counted, b = blank)") +
            line(flag, "emit", "identity(x = present)");
  } else {
    body += line(flag, "fresh", "not_equal(x = heard, y = last)") +
            line(flag, "emit", "logical_and(x = present, y = fresh)") +
            line(cell, "decision", "select(cond = emit, a = heard, b = blank)");
  }
  body += intTensor("flat", {1}) + line(fp32({1}), "decision_flat", "reshape(x = decision, shape = flat)") +
          line(i32({1}), tokenName, "cast(x = decision_flat, dtype = to_int)");
  if (!o.jointGivesProbability) return program(params, body, tokenName);
  // The probability follows `emit`, not the token's value, so it goes with the decision in either
  // branch above.
  body += constant(cell, "token_p", "[[[" + milFloat(kPulseTokenProbability) + "]]]") +
          constant(cell, "blank_p", "[[[" + milFloat(kPulseBlankProbability) + "]]]") +
          line(cell, "probability", "select(cond = emit, a = token_p, b = blank_p)") +
          line(fp32({1}), "token_prob", "reshape(x = probability, shape = flat)");
  return program(params, body, tokenName + ", token_prob");
}

// `omit` is matched against the full file name, so an encoder must be listed with its geometry and
// precision suffix.
void writeModel(const fs::path& folder, const std::set<std::string>& omit, const std::string& file,
                const std::string& text) {
  if (!omit.contains(file)) MLModelWriter().write(folder / file, text);
}

// These names carry neither precision nor geometry. Offline and streaming calls into one folder
// write the same names, so they need matching options.
void writeShared(const fs::path& folder, const UnifiedModelOptions& o) {
  writeModel(folder, o.omit, "parakeet_unified_decoder.mlmodelc", decoderProgram(o));
  writeModel(folder, o.omit, "parakeet_unified_joint_decision_single_step.mlmodelc", jointProgram(o));
  if (!o.omit.contains("vocab.json")) writeText(folder / "vocab.json", o.vocabularyJson);
  if (!o.omit.contains("metadata.json")) writeText(folder / "metadata.json", "{\"model\": \"parakeet-unified\"}");
}

// Any text other than "int8" gives the plain name, not just "fp16".
std::string precisionMark(const std::string& precision) { return precision == "int8" ? "_int8" : ""; }

}  // namespace

std::vector<float> pulseSpeech(const std::vector<std::pair<int, int>>& segments) {
  const double step = 2 * M_PI * bandCentreHz(kPulseBand) / 16000;
  std::vector<float> samples;
  for (const auto& [token, frames] : segments) {
    for (int f = 0; f < frames; ++f) {
      std::vector<float> frame(kPulseFrameSamples, 0.0f);
      if (token > 0) {
        // Token 1 covers samples 80 to 239 and token 7 samples 1040 to 1199, all inside the 1280
        // of the frame. Tokens must not exceed kPulseTokens: token 8 would reach sample 1359.
        const int first = 160 * token - kBurstSamples / 2;
        for (int n = 0; n < kBurstSamples; ++n) {
          // A raised cosine that begins and ends near zero, which keeps the tone's energy close to
          // its carrier band. The half-sample offset makes it symmetric: n = 0 and n = 159 get the
          // same value.
          const double envelope = 0.5 * (1 - std::cos(2 * M_PI * (n + 0.5) / kBurstSamples));
          frame[size_t(first + n)] = float(0.5 * envelope * std::sin(step * n));
        }
      }
      samples.insert(samples.end(), frame.begin(), frame.end());
    }
  }
  return samples;
}

std::string pulseVocabularyJson() {
  std::string json = "{";
  // The word mark goes into the JSON as the character itself, not as an escape.
  for (int k = 1; k <= kPulseTokens; ++k)
    json += (k > 1 ? ", " : "") + ("\"" + std::to_string(k) + "\": \"\u2581w" + std::to_string(k) + "\"");
  return json + "}";
}

std::string pulseText(const std::vector<std::pair<int, int>>& segments) {
  std::string text;
  int last = 0;
  for (const auto& [token, frames] : segments) {
    // A segment without frames makes no sound, so it must not change `last` either.
    if (frames <= 0) continue;
    if (token != 0 && token != last) text += (text.empty() ? "w" : " w") + std::to_string(token);
    // Silence does not reset `last`: {3, 2}, {0, 1}, {3, 2} spells just "w3". The joint that is
    // not chatty likewise gives the blank when the token it hears equals the last one.
    if (token != 0) last = token;
  }
  return text;
}

std::pair<std::vector<std::pair<int, int>>, std::string> pulseWords(int seconds, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::pair<int, int>> segments;
  // Rounded down to whole frames: 3 seconds are 48000 samples, which make 37 frames.
  const int total = seconds * 16000 / kPulseFrameSamples;
  int frames = 0, previous = 0;
  // A round adds at most 8 frames, so the final silence is never negative. With 8 frames or fewer
  // in total there are no words and the text is empty.
  while (frames + 8 < total) {
    int word = 1 + int(random() % kPulseTokens);
    if (word == previous) word = word % kPulseTokens + 1;
    const int length = 2 + int(random() % 4), pause = 1 + int(random() % 3);
    segments.push_back({word, length});
    segments.push_back({0, pause});
    frames += length + pause;
    previous = word;
  }
  segments.push_back({0, total - frames});
  return {segments, pulseText(segments)};
}

void UnifiedModelBuilder::writeOffline(const fs::path& folder, const UnifiedModelOptions& o,
                                       const std::string& precision) {
  writeModel(folder, o.omit, "parakeet_unified_encoder" + precisionMark(precision) + ".mlmodelc",
             encoderProgram(1501, o));
  writeShared(folder, o);
}

void UnifiedModelBuilder::writeStreaming(const fs::path& folder, int left, int chunk, int right,
                                         const UnifiedModelOptions& o, const std::string& precision) {
  const std::string suffix = std::to_string(left) + "_" + std::to_string(chunk) + "_" + std::to_string(right);
  // Name and input size come from the same three numbers. Left 4, chunk 2 and right 1 give the
  // suffix "4_2_1" and 7 * 8 + 1 = 57 mel frames, from which the encoder makes 7 output frames.
  writeModel(folder, o.omit, "parakeet_unified_encoder_streaming_" + suffix + precisionMark(precision) + ".mlmodelc",
             encoderProgram((left + chunk + right) * 8 + 1, o));
  writeShared(folder, o);
}

// Here `folder` is the model itself, not a folder of models, and `omit` has no effect; the same
// holds for the two methods below.
void UnifiedModelBuilder::writeEncoder(const fs::path& folder, int melFrames, const UnifiedModelOptions& o) {
  MLModelWriter().write(folder, encoderProgram(melFrames, o));
}

void UnifiedModelBuilder::writeDecoder(const fs::path& folder, const UnifiedModelOptions& o) {
  MLModelWriter().write(folder, decoderProgram(o));
}

void UnifiedModelBuilder::writeJoint(const fs::path& folder, const UnifiedModelOptions& o) {
  MLModelWriter().write(folder, jointProgram(o));
}

}  // namespace support
