/*
 * Generates the text of two ML Programs and two JSON files and writes them as one model folder.
 * The programs are joined by a frame's mean: the mel program reduces the audio to 188 means, and
 * the encoder program scales and rounds each mean into a row index of a score table. That table
 * lives in the encoder's weight blob, so it has to be added to the writer before the program text,
 * which carries its offset, is built. The class count and the generated JSON come from the same
 * list of pieces, which keeps ids and classes in step.
 */
#include "support/ctc_model_builder.h"

#include <stdexcept>

#include "foundation/json.h"
#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using mil::constant;
using mil::intTensor;
using mil::ints;
using mil::line;
using mil::program;

std::string melProgram(const CtcModelOptions& o) {
  const std::string audioType = std::string("tensor<") + (o.float16Audio ? "fp16" : "fp32") +
                                (o.rankOneAudio ? ", [240000]>" : ", [1, 240000]>");
  std::string body;
  std::string audio = "audio";
  if (o.float16Audio) {
    body += constant("string", "to_fp32", "\"fp32\"") +
            line(std::string("tensor<fp32, ") + (o.rankOneAudio ? "[240000]>" : "[1, 240000]>"), "audio32",
                 "cast(x = audio, dtype = to_fp32)");
    audio = "audio32";
  }
  // 240000 samples fill 187.5 frames of 1280, so 188 * 1280 - 240000 = 640 zeros are appended to
  // make the reshape into frames exact. The last frame's mean is therefore taken over 640 real
  // samples and 640 zeros. The first reshape gives both audio ranks one common form.
  body += intTensor("row_shape", {1, 240000}) +
          line("tensor<fp32, [1, 240000]>", "audio_row", "reshape(x = " + audio + ", shape = row_shape)") +
          intTensor("pad_amounts", {0, 0, 0, CtcModelBuilder::kFrames * 1280 - 240000}) +
          constant("string", "pad_mode", "\"constant\"") + constant("fp32", "pad_value", milFloat(0)) +
          line("tensor<fp32, [1, 240640]>", "padded",
               "pad(x = audio_row, pad = pad_amounts, mode = pad_mode, constant_val = pad_value)") +
          intTensor("frame_shape", {1, CtcModelBuilder::kFrames, 1280}) +
          line("tensor<fp32, [1, 188, 1280]>", "framed", "reshape(x = padded, shape = frame_shape)") +
          intTensor("sample_axis", {2}) + constant("bool", "keep", "false") +
          line("tensor<fp32, [1, 188]>", "means", "reduce_mean(x = framed, axes = sample_axis, keep_dims = keep)") +
          intTensor("mel_shape", {1, 1, CtcModelBuilder::kFrames}) +
          line("tensor<fp32, [1, 1, 188]>", o.melName, "reshape(x = means, shape = mel_shape)");
  std::string outputs = o.melName;
  if (o.melLengthOutput) {
    // Rounds up to whole frames with integer arithmetic: 1280 samples give (1280 + 1279) / 1280 =
    // 1 frame, 1281 give 2, and 0 give 0.
    body += intTensor("round_up", {1279}) + intTensor("frame_samples", {1280}) +
            line("tensor<int32, [1]>", "padded_length", "add(x = audio_length, y = round_up)") +
            line("tensor<int32, [1]>", "mel_length", "floor_div(x = padded_length, y = frame_samples)");
    outputs += ", mel_length";
  }
  return program(audioType + " audio, tensor<int32, [1]> audio_length", body, outputs);
}

// Builds a lookup from frame mean to score row. With three rows, a mean of 2/8192 scales to code 2
// and picks row 2; the clip sends code 5 to row 2 as well and negative means to row 0, so gather
// never gets an index outside the table. `tableOffset` must come from the writer that later writes
// this program.
std::string encoderProgram(const CtcModelOptions& o, int classes, uint64_t tableOffset) {
  const int codes = int(o.codeScores.size());
  const std::string table = "tensor<fp32, [" + std::to_string(codes) + ", " + std::to_string(classes) + "]>";
  const std::string width = std::to_string(classes);
  std::string body =
      intTensor("flat_shape", {CtcModelBuilder::kFrames}) +
      line("tensor<fp32, [188]>", "flat", "reshape(x = melspectrogram_features, shape = flat_shape)") +
      constant("fp32", "scale", milFloat(float(CtcModelBuilder::kCodeScale))) +
      line("tensor<fp32, [188]>", "scaled", "mul(x = flat, y = scale)") +
      line("tensor<fp32, [188]>", "rounded", "round(x = scaled)") + constant("fp32", "lowest", milFloat(0)) +
      constant("fp32", "highest", milFloat(float(codes - 1))) +
      line("tensor<fp32, [188]>", "clipped", "clip(x = rounded, alpha = lowest, beta = highest)") +
      constant("string", "to_int", "\"int32\"") +
      line("tensor<int32, [188]>", "codes", "cast(x = clipped, dtype = to_int)") +
      "            " + table + " table = const()[name = string(\"table\"), val = " + table +
      "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(tableOffset) +
      ")))];\n" + constant("int32", "row_axis", "0") +
      line("tensor<fp32, [188, " + width + "]>", "picked", "gather(x = table, indices = codes, axis = row_axis)");
  // The picked scores lie frame by frame, so the class-major form needs a real transpose; a
  // reshape alone would keep the element order and mix frames with classes.
  if (o.classMajorOutput) {
    body += intTensor("swap", {1, 0}) +
            line("tensor<fp32, [" + width + ", 188]>", "by_class", "transpose(x = picked, perm = swap)") +
            intTensor("out_shape", {1, classes, 1, CtcModelBuilder::kFrames}) +
            line("tensor<fp32, [1, " + width + ", 1, 188]>", o.scoresName, "reshape(x = by_class, shape = out_shape)");
  } else {
    body += intTensor("out_shape", {1, CtcModelBuilder::kFrames, classes}) +
            line("tensor<fp32, [1, 188, " + width + "]>", o.scoresName, "reshape(x = picked, shape = out_shape)");
  }
  return program(
      "tensor<fp32, [1, 1, 188]> melspectrogram_features, tensor<int32, [1]> mel_length, "
      "tensor<fp16, [1, 1, 1, 1]> input_1",
      body, o.scoresName);
}

std::string vocabularyJson(const CtcModelOptions& o) {
  foundation::JSONObject object;
  for (size_t id = 0; id < o.pieces.size(); ++id) object[std::to_string(id)] = o.pieces[id];
  return foundation::writeJSON(object);
}

// Maps piece to id, the reverse of the vocab.json object. A piece listed twice keeps its last id
// here, while vocab.json holds both ids.
std::string tokenizerJson(const CtcModelOptions& o) {
  foundation::JSONObject vocab;
  for (size_t id = 0; id < o.pieces.size(); ++id) vocab[o.pieces[id]] = std::int64_t(id);
  foundation::JSONArray merges(o.merges.begin(), o.merges.end());
  foundation::JSONObject model{{"type", "BPE"}, {"vocab", std::move(vocab)}, {"merges", std::move(merges)}};
  return foundation::writeJSON(foundation::JSONObject{{"model", std::move(model)}});
}

}  // namespace

// Validates the whole score table before the first file is written, even when the encoder is
// omitted, so bad options leave no partial folder behind. The extra class is the blank, with id
// pieces.size().
void CtcModelBuilder::write(const fs::path& folder, const CtcModelOptions& o) {
  const int classes = int(o.pieces.size()) + 1;
  std::vector<float> table;
  for (const std::vector<float>& row : o.codeScores) {
    if (int(row.size()) != classes) throw std::invalid_argument("every code scores pieces.size() + 1 classes");
    // Rows are joined end to end, giving the row-major [codes, classes] layout that the encoder's
    // table constant declares.
    table.insert(table.end(), row.begin(), row.end());
  }
  if (table.empty()) throw std::invalid_argument("at least one code row is needed");
  if (!o.omit.contains("MelSpectrogram.mlmodelc")) MLModelWriter().write(folder / "MelSpectrogram.mlmodelc", melProgram(o));
  if (!o.omit.contains("AudioEncoder.mlmodelc")) {
    MLModelWriter writer;
    const uint64_t offset = writer.addFloat32(table);
    writer.write(folder / "AudioEncoder.mlmodelc", encoderProgram(o, classes, offset));
  }
  if (!o.omit.contains("vocab.json")) writeText(folder / "vocab.json", o.vocabularyJson.value_or(vocabularyJson(o)));
  if (!o.omit.contains("tokenizer.json")) writeText(folder / "tokenizer.json", tokenizerJson(o));
}

std::vector<float> CtcModelBuilder::peak(int classes, int winner, float others) {
  std::vector<float> scores(size_t(classes), others);
  // at() makes a winner outside 0 ... classes - 1 throw; a negative one turns into a huge index
  // and throws too. peak(4, 1) gives {-12, 0, -12, -12}, so `others` has to be below 0 for the
  // winner to win.
  scores.at(size_t(winner)) = 0.0f;
  return scores;
}

}  // namespace support
