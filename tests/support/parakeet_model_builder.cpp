/*
 * Builds the text of a small transducer's stages and writes them as a model folder whose
 * transcript is set by the sample values. A frame's mean passes through the encoder unchanged, the
 * prediction network echoes the last token, and the joint network compares the two to choose a
 * token or the blank. The stages meet by input and output names and by shapes, so a change to
 * "mel", "encoder" or a width has to be made on both sides.
 */
#include "support/parakeet_model_builder.h"

#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using mil::constant;
using mil::intTensor;
using mil::line;
using mil::program;

// The window every single-window prediction feeds, and its frame count once
// padded to whole frames.
constexpr int kWindowSamples = 240000;
// 240000 / 1280 is 187.5, rounded up to 188. The same sizes are written out as 188 and 240640 in
// the tensor types below and have to follow any change here.
constexpr int kWindowFrames = 188;

// audio_signal → "mel" [1, 188, 1]: the mean of each 1280-sample frame.
std::string frameMeans() {
  // The amounts are start and end pairs for each axis, so this adds 640 zeros after the samples
  // and nothing else. The last frame is therefore half padding and its mean is halved: token 200
  // held to the window's end reads as 100 in frame 187.
  return intTensor("pad_amounts", {0, 0, 0, kWindowFrames * 1280 - kWindowSamples}) +
         constant("string", "pad_mode", "\"constant\"") +
         constant("fp32", "pad_value", milFloat(0)) +
         line("tensor<fp32, [1, 240640]>", "padded",
              "pad(x = audio_signal, pad = pad_amounts, mode = pad_mode, constant_val = "
              "pad_value)") +
         intTensor("frame_shape", {1, kWindowFrames, 1280}) +
         line("tensor<fp32, [1, 188, 1280]>", "framed",
              "reshape(x = padded, shape = frame_shape)") +
         intTensor("sample_axis", {2}) + constant("bool", "keep", "true") +
         line("tensor<fp32, [1, 188, 1]>", "mel",
              "reduce_mean(x = framed, axes = sample_axis, keep_dims = keep)");
}

// "mel" → "encoder" [1, 188, H]; audio_length → "encoder_length", whole frames rounded up.
std::string encoderBody(int hidden) {
  // Adding 1279 before the floor division rounds up: 1280 samples give 1 frame, 1281 give 2,
  // 240000 give 188 and 0 gives 0. The encoder tensor keeps its 188 frames in each case; the
  // length alone tells how many count.
  return intTensor("spread", {1, 1, hidden}) +
         line("tensor<fp32, [1, 188, " + std::to_string(hidden) + "]>", "encoder",
              "tile(x = mel, reps = spread)") +
         intTensor("round_up", {1279}) + intTensor("frame_samples", {1280}) +
         line("tensor<int32, [1]>", "padded_length", "add(x = audio_length, y = round_up)") +
         line("tensor<int32, [1]>", "encoder_length",
              "floor_div(x = padded_length, y = frame_samples)");
}

const std::string kAudioParams =
    "tensor<fp32, [1, 240000]> audio_signal, tensor<int32, [1]> audio_length";

std::string preprocessorProgram() { return program(kAudioParams, frameMeans(), "mel"); }

// Joins both bodies in one program, where encoderBody picks up "mel" as an inner value instead of
// an input, so that name isn't among the outputs.
std::string fusedPreprocessorProgram(int hidden) {
  return program(kAudioParams, frameMeans() + encoderBody(hidden), "encoder, encoder_length");
}

// Takes "mel" from the preprocessor's output and "audio_length" from its input.
std::string encoderProgram(int hidden) {
  return program("tensor<fp32, [1, 188, 1]> mel, tensor<int32, [1]> audio_length",
                 encoderBody(hidden), "encoder, encoder_length");
}

// Repeats the token id over all 640 channels as a float, which the joint network averages back.
// The states don't affect that output; they only count steps, so from zeros every h and c value is
// n after n runs. Their first dimension is the layer count and must match the state the caller
// passes in.
std::string decoderProgram(int layers) {
  std::string state = "tensor<fp32, [" + std::to_string(layers) + ", 1, 640]>";
  std::string body =
      constant("string", "to_float", "\"fp32\"") +
      line("tensor<fp32, [1, 1]>", "target_value", "cast(x = targets, dtype = to_float)") +
      intTensor("column", {1, 1, 1}) +
      line("tensor<fp32, [1, 1, 1]>", "target_column",
           "reshape(x = target_value, shape = column)") +
      intTensor("width", {1, 640, 1}) +
      line("tensor<fp32, [1, 640, 1]>", "decoder", "tile(x = target_column, reps = width)") +
      constant("fp32", "one", milFloat(1)) + line(state, "h_out", "add(x = h_in, y = one)") +
      line(state, "c_out", "add(x = c_in, y = one)");
  return program("tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, " + state +
                     " h_in, " + state + " c_in",
                 body, "decoder, h_out, c_out");
}

// With v = 100 / 8192 the candidate is 100. If the last token differs, the result is 100 with
// probability 0.75; once 100 is fed back, the following frames of the same value give the blank
// with 0.5. Silence rounds to 0 and fails the test against one half. A caller that keeps the last
// token through blanks gets no second 100 after a pause, so repeats need another token between
// them. The last token isn't rounded, so the comparison relies on the mean of 640 equal whole
// numbers being whole.
std::string jointProgram(int hidden, int blankId) {
  std::string body =
      intTensor("width_axis", {1}) + constant("bool", "keep", "true") +
      line("tensor<fp32, [1, 1, 1]>", "frame_value",
           "reduce_mean(x = encoder_step, axes = width_axis, keep_dims = keep)") +
      constant("fp32", "scale", milFloat(float(ParakeetModelBuilder::kTokenScale))) +
      line("tensor<fp32, [1, 1, 1]>", "scaled", "mul(x = frame_value, y = scale)") +
      line("tensor<fp32, [1, 1, 1]>", "candidate", "round(x = scaled)") +
      line("tensor<fp32, [1, 1, 1]>", "last_token",
           "reduce_mean(x = decoder_step, axes = width_axis, keep_dims = keep)") +
      constant("fp32", "half", milFloat(0.5f)) +
      line("tensor<bool, [1, 1, 1]>", "present", "greater(x = candidate, y = half)") +
      line("tensor<bool, [1, 1, 1]>", "fresh", "not_equal(x = candidate, y = last_token)") +
      line("tensor<bool, [1, 1, 1]>", "emit", "logical_and(x = present, y = fresh)") +
      constant("tensor<fp32, [1, 1, 1]>", "blank", "[[[" + milFloat(float(blankId)) + "]]]") +
      line("tensor<fp32, [1, 1, 1]>", "token_value",
           "select(cond = emit, a = candidate, b = blank)") +
      constant("string", "to_int", "\"int32\"") +
      line("tensor<int32, [1, 1, 1]>", "token_id", "cast(x = token_value, dtype = to_int)") +
      constant("tensor<fp32, [1, 1, 1]>", "emit_probability",
               "[[[" + milFloat(ParakeetModelBuilder::kTokenProbability) + "]]]") +
      constant("tensor<fp32, [1, 1, 1]>", "blank_probability",
               "[[[" + milFloat(ParakeetModelBuilder::kBlankProbability) + "]]]") +
      line("tensor<fp32, [1, 1, 1]>", "token_prob",
           "select(cond = emit, a = emit_probability, b = blank_probability)") +
      constant("tensor<int32, [1, 1, 1]>", "one_bin", "[[[1]]]") +
      line("tensor<int32, [1, 1, 1]>", "duration", "identity(x = one_bin)");
  return program("tensor<fp32, [1, 640, 1]> decoder_step, tensor<fp32, [1, " +
                     std::to_string(hidden) + ", 1]> encoder_step",
                 body, "token_id, token_prob, duration");
}

}  // namespace

ParakeetModelOptions ParakeetModelBuilder::v3() { return ParakeetModelOptions{}; }

ParakeetModelOptions ParakeetModelBuilder::tdtCtc110m() {
  // Designated initializers must follow the order of the struct's fields. Those not named keep
  // their defaults, among them the preprocessor, decoder and vocabulary file names.
  return ParakeetModelOptions{.hiddenSize = 512,
                              .blankId = 1024,
                              .decoderLayers = 1,
                              .fusedEncoder = true,
                              .jointFile = "JointDecision.mlmodelc"};
}

void ParakeetModelBuilder::write(const fs::path& folder, const ParakeetModelOptions& o) {
  // The omit set is compared with the file names held in these options, so a renamed stage has to
  // be omitted under its new name.
  auto stage = [&](const std::string& file, const std::string& text) {
    if (!o.omit.contains(file)) MLModelWriter().write(folder / file, text);
  };
  stage(o.preprocessorFile,
        o.fusedEncoder ? fusedPreprocessorProgram(o.hiddenSize) : preprocessorProgram());
  // A fused preprocessor already gives the encoder's outputs, so no separate encoder folder is
  // written.
  if (!o.fusedEncoder) stage(o.encoderFile, encoderProgram(o.hiddenSize));
  stage(o.decoderFile, decoderProgram(o.decoderLayers));
  stage(o.jointFile, jointProgram(o.hiddenSize, o.blankId));
  if (!o.omit.contains(o.vocabularyFile)) writeText(folder / o.vocabularyFile, o.vocabularyJson);
}

// The scale is a power of two, so token / 8192 is exact in a float and the joint network's
// multiplication restores it. The result is as long as its segments: 3 + 4 + 2 frames make 11520
// samples, and filling the model's fixed window of 240000 is left to the caller.
std::vector<float> ParakeetModelBuilder::tokenWaveform(
    const std::vector<std::pair<int, int>>& segments) {
  std::vector<float> samples;
  for (const auto& [token, count] : segments)
    samples.insert(samples.end(), size_t(count) * kSamplesPerFrame,
                   float(token) / float(kTokenScale));
  return samples;
}

}  // namespace support
