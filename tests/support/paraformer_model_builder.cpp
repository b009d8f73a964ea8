/*
 * Builds the text of small ML Programs that carry a token id from audio to scores by arithmetic
 * instead of learned weights, and writes them out as model folders. An id travels as a constant:
 * the preprocessor and encoder repeat it across a frame's width, and the next program averages
 * that width and rounds to get it back. The program functions join text fragments that refer to
 * one another's values by name, so basics() comes first and frame_id must be defined before
 * spread() uses it. The options rename outputs, change sizes or leave files out, giving folders
 * that depart from the expected form.
 */
#include "support/paraformer_model_builder.h"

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
using mil::tensorType;

// This width is also written out as 512 in the inputs of cifProgram and paraformerDecoder, so the
// three must change together.
constexpr int kEncoder = 512;
constexpr int kParaformerVocabulary = 16;
// Must exceed the highest tag id in use, 55 in the default vocabulary, since oneHot gives an id
// outside the range no score.
constexpr int kSenseVoiceVocabulary = 64;

std::string fp32(const std::string& dims) { return "tensor<fp32, [" + dims + "]>"; }
std::string i32(const std::string& dims) { return "tensor<int32, [" + dims + "]>"; }
std::string flag(const std::string& dims) { return "tensor<bool, [" + dims + "]>"; }

// Constants shared by the program bodies. last_axis is 2, so frameIds works only on rank 3 inputs
// laid out as [1, frames, width]. The names are taken in every program that starts with this text,
// so a later fragment must not define them again.
std::string basics() {
  return constant("int32", "axis1", "1") + constant("bool", "drop", "false") + intTensor("last_axis", {2}) +
         constant("fp32", "zero", milFloat(0)) + constant("fp32", "half", milFloat(0.5f)) +
         constant("fp32", "ten", milFloat(10)) + constant("string", "to_float", "\"fp32\"") +
         constant("string", "to_int", "\"int32\"");
}

// [1, ?] values of `source`'s frames (mean over its last axis), rounded.
std::string frameIds(const std::string& source) {
  // Rounding removes any small error from averaging, so that later equality tests and integer
  // casts see whole ids.
  return line(fp32("1, ?"), "frame_mean", "reduce_mean(x = " + source + ", axes = last_axis, keep_dims = drop)") +
         line(fp32("1, ?"), "frame_id", "round(x = frame_mean)");
}

// [1, ?, width] with each frame's id in every element.
std::string spread(const std::string& name, int width) {
  // Reads frame_id, which either frameIds or the preprocessor's own body must have defined
  // earlier. The -1 in the shape lets the frame count follow the input.
  return intTensor("column", {1, -1, 1}) +
         line(fp32("1, ?, 1"), "id_column", "reshape(x = frame_id, shape = column)") +
         intTensor("width", {1, 1, width}) +
         line(fp32("1, ?, " + std::to_string(width)), name, "tile(x = id_column, reps = width)");
}

// scores [1, ?, V]: 10 at `ids` (int32 [1, ?]), 0 elsewhere.
std::string oneHot(const std::string& ids, int vocabulary, const std::string& name) {
  // Compares a column of ids [1, ?, 1] with the row 0 to V - 1, which broadcasts to [1, ?, V] with
  // one true cell per frame. Id 3 with V = 16 gives ten in column 3 and zero in the other 15. An
  // id outside 0 to V - 1 matches no column and leaves its row all zero.
  return intTensor("id_column_shape", {1, -1, 1}) +
         line(i32("1, ?, 1"), "ids_column", "reshape(x = " + ids + ", shape = id_column_shape)") +
         constant("int32", "v_first", "0") + constant("int32", "v_past", std::to_string(vocabulary)) +
         constant("int32", "v_step", "1") +
         line(i32(std::to_string(vocabulary)), "vocabulary", "range_1d(start = v_first, end = v_past, step = v_step)") +
         line(flag("1, ?, " + std::to_string(vocabulary)), "hot", "equal(x = ids_column, y = vocabulary)") +
         line(fp32("1, ?, " + std::to_string(vocabulary)), "hot_value", "cast(x = hot, dtype = to_float)") +
         line(fp32("1, ?, " + std::to_string(vocabulary)), name, "mul(x = hot_value, y = ten)");
}

std::string paraformerEncoder(const FrameModelOptions& o) {
  const std::string params = fp32("1, ?, 560") + " speech, " + i32("1") + " speech_lengths";
  // With the option off the program still works and keeps its shape; just the output name differs,
  // so a lookup of "enc_out" fails.
  const std::string name = o.encoderGivesOutput ? "enc_out" : "encoded";
  return program(params, basics() + frameIds("speech") + spread(name, kEncoder), name);
}

// Marks a frame as an onset when its id is above 0.5 and differs from the frame before, then adds
// the same marks moved one frame later and halves the sum. Ids 0 0 3 3 3 4 4 give onsets 0 0 1 0 0
// 1 0 and weights 0 0 0.5 0.5 0 0.5 0.5, which is a total of 1 per word. A one-frame word spills
// its second half into the next frame: 3 4 4 gives 0.5 1 0.5.
std::string cifProgram(const FrameModelOptions& o) {
  const std::string name = o.cifGivesAlphas ? "alphas" : "weights";
  // The silent cell stands before the first frame, so speech starting at frame 0 counts as an
  // onset. Dropping the last cell first keeps both shifted rows as long as the original, which the
  // elementwise steps need.
  std::string body =
      basics() + frameIds("enc_out") + constant(fp32("1, 1"), "silent", "[[" + milFloat(0) + "]]") +
      intTensor("begin", {0, 0}) + intTensor("all_but_last", {1, -1}) +
      line(fp32("1, ?"), "head", "slice_by_index(x = frame_id, begin = begin, end = all_but_last)") +
      line(fp32("1, ?"), "before", "concat(axis = axis1, interleave = drop, values = (silent, head))") +
      line(flag("1, ?"), "changed", "not_equal(x = frame_id, y = before)") +
      line(flag("1, ?"), "voiced", "greater(x = frame_id, y = half)") +
      line(flag("1, ?"), "onset", "logical_and(x = changed, y = voiced)") +
      line(fp32("1, ?"), "onset_value", "cast(x = onset, dtype = to_float)") +
      line(fp32("1, ?"), "onset_head", "slice_by_index(x = onset_value, begin = begin, end = all_but_last)") +
      line(fp32("1, ?"), "second", "concat(axis = axis1, interleave = drop, values = (silent, onset_head))") +
      line(fp32("1, ?"), "both", "add(x = onset_value, y = second)");
  if (o.cifWeights > 0) {
    // Keeps the first cifWeights columns whatever the number of frames, so the output length no
    // longer follows enc_out.
    body += line(fp32("1, ?"), "every", "mul(x = both, y = half)") + intTensor("few", {1, o.cifWeights}) +
            line(fp32("1, " + std::to_string(o.cifWeights)), name, "slice_by_index(x = every, begin = begin, end = few)");
  } else {
    body += line(fp32("1, ?"), name, "mul(x = both, y = half)");
  }
  return program(fp32("1, ?, 512") + " enc_out", body, name);
}

// The scores come from ac and tn alone. With tn = 2 and slots holding 3 and 4, slots 0 and 1 score
// tokens 3 and 4, and slots 2 to 127 score the blank whatever ac holds there. The slot ids must
// stay below kParaformerVocabulary to get a score.
std::string paraformerDecoder(const FrameModelOptions& o) {
  const std::string params = fp32("1, 512, 512") + " enc, " + i32("1") + " elen, " + fp32("1, 128, 512") + " ac, " +
                             i32("1") + " tn";
  const std::string name = o.decoderGivesLogits ? "logits" : "scores";
  const std::string body =
      basics() + frameIds("ac") + line(i32("1, ?"), "slot_id", "cast(x = frame_id, dtype = to_int)") +
      constant("int32", "s_first", "0") + constant("int32", "s_past", "128") + constant("int32", "s_step", "1") +
      line(i32("128"), "slot", "range_1d(start = s_first, end = s_past, step = s_step)") +
      line(flag("128"), "in_use", "less(x = slot, y = tn)") + constant("int32", "blank", "0") +
      line(i32("1, ?"), "token", "select(cond = in_use, a = slot_id, b = blank)") +
      oneHot("token", kParaformerVocabulary, name);
  return program(params, body, name);
}

// Puts four tag cells ahead of the frames, so B feature frames give B + 4 rows of scores. Language
// 3 and textnorm 14 become 43 and 54, and the ids read 43, 50, 51, 54, then the frames' own. Their
// order is fixed by the concat; 50 and 51 don't depend on the input.
std::string senseVoiceEncoder(const FrameModelOptions& o) {
  const std::string params = fp32("1, ?, 560") + " speech, " + i32("1") + " speech_lengths, " + i32("1") +
                             " language, " + i32("1") + " textnorm";
  const std::string name = o.encoderGivesOutput ? "ctc_logits" : "scores";
  const std::string body =
      basics() + frameIds("speech") + line(i32("1, ?"), "frame_token", "cast(x = frame_id, dtype = to_int)") +
      constant("int32", "tag_base", std::to_string(kSenseVoiceTagBase)) + intTensor("cell", {1, 1}) +
      line(i32("1"), "language_tag", "add(x = language, y = tag_base)") +
      line(i32("1, 1"), "language_cell", "reshape(x = language_tag, shape = cell)") +
      line(i32("1"), "textnorm_tag", "add(x = textnorm, y = tag_base)") +
      line(i32("1, 1"), "textnorm_cell", "reshape(x = textnorm_tag, shape = cell)") +
      constant(i32("1, 2"), "emotion_event", "[[50, 51]]") +
      line(i32("1, ?"), "ids",
           "concat(axis = axis1, interleave = drop, values = (language_cell, emotion_event, textnorm_cell, "
           "frame_token))") +
      oneHot("ids", kSenseVoiceVocabulary, name);
  return program(params, body, name);
}

// The omit set is matched against the full name with ".mlmodelc", so one precision can be left out
// while its sibling is written.
void writeModel(const fs::path& folder, const std::set<std::string>& omit, const std::string& name,
                const std::string& text) {
  const std::string file = name + ".mlmodelc";
  if (!omit.contains(file)) MLModelWriter().write(folder / file, text);
}

void writeVocabulary(const fs::path& folder, const FrameModelOptions& o, const std::string& own) {
  if (!o.omit.contains("vocab.json")) writeText(folder / "vocab.json", o.vocabularyJson.empty() ? own : o.vocabularyJson);
}

}  // namespace

// Dividing by 1024, a power of two, keeps the sample values exact in a float: token 3 for 3 frames
// is 2880 samples of 0.0029296875.
std::vector<float> frameSpeech(const std::vector<std::pair<int, int>>& segments) {
  std::vector<float> samples;
  for (const auto& [token, frames] : segments)
    samples.insert(samples.end(), static_cast<size_t>(frames) * kFrameSpeechSamples, float(token) / 1024);
  return samples;
}

// Gives back the id only when the waveform input holds the samples multiplied by 32768: token 3 is
// 3 / 1024 in the audio, 96 after that scaling, and 96 / 32 = 3 here. The reshape fails unless the
// sample count is a multiple of 960. No rounding is done here; the encoders do it through
// frameIds.
std::string ParaformerModelBuilder::preprocessorProgram(const FrameModelOptions& o) {
  const std::string name = o.preprocessorGivesFeatures ? "features" : "frames";
  const std::string body = basics() + intTensor("frame_shape", {1, -1, kFrameSpeechSamples}) +
                           line(fp32("1, ?, 960"), "by_frame", "reshape(x = waveform, shape = frame_shape)") +
                           line(fp32("1, ?"), "level", "reduce_mean(x = by_frame, axes = last_axis, keep_dims = drop)") +
                           constant("fp32", "unscale", milFloat(1.0f / 32)) +
                           line(fp32("1, ?"), "frame_id", "mul(x = level, y = unscale)") + spread(name, o.featureWidth);
  return program(fp32("1, ?") + " waveform", body, name);
}

void ParaformerModelBuilder::write(const fs::path& folder, const FrameModelOptions& o) {
  writeModel(folder, o.omit, "ParaformerPreprocessor", preprocessorProgram(o));
  // Both precisions get the same program, so results don't tell which one was loaded.
  for (const char* suffix : {"", "_int8"}) {
    writeModel(folder, o.omit, std::string("ParaformerEncoder") + suffix, paraformerEncoder(o));
    writeModel(folder, o.omit, std::string("ParaformerDecoder") + suffix, paraformerDecoder(o));
  }
  writeModel(folder, o.omit, "ParaformerCifAlphas", cifProgram(o));
  writeVocabulary(folder, o,
                  "[\"<blank>\", \"<s>\", \"</s>\", \"\u4f60\", \"\u597d\", \"\u4e16\", \"\u754c\", \"\u2581ok\"]");
}

void SenseVoiceModelBuilder::write(const fs::path& folder, const FrameModelOptions& o) {
  writeModel(folder, o.omit, "SenseVoicePreprocessor", ParaformerModelBuilder::preprocessorProgram(o));
  for (const char* suffix : {"", "_int8", "_fp32"})
    writeModel(folder, o.omit, std::string("SenseVoiceSmall") + suffix, senseVoiceEncoder(o));
  // The object form lets ids have gaps, which the tags from 40 upwards need.
  writeVocabulary(folder, o,
                  "{\"0\": \"<blank>\", \"3\": \"\u2581hello\", \"4\": \"\u2581world\", \"5\": \"\u4f60\", "
                  "\"6\": \"\u597d\", \"7\": \"<|open\", \"40\": \"<|auto|>\", \"43\": \"<|zh|>\", "
                  "\"44\": \"<|en|>\", \"50\": \"<|NEUTRAL|>\", \"51\": \"<|Speech|>\", \"54\": \"<|withitn|>\", "
                  "\"55\": \"<|woitn|>\"}");
}

}  // namespace support
