/*
 * Writes a model folder whose encoder and decoder are MIL programs with predictable results. The
 * encoder reduces its input to a number at each frame where a word starts, and each decoder call
 * turns the next such number into a token. The decoder's place is kept in the first cell of its
 * first key cache, so a caller has to feed k_cache_0_out back in to move on to the next word. The
 * helpers return program text that refers to value names set by earlier helpers, so the order in
 * which they are joined matters.
 */
#include "support/cohere_model_builder.h"

#include <cstdio>

#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"
#include "support/unified_model_builder.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using mil::constant;
using mil::intTensor;
using mil::line;
using mil::program;
using mil::tensorType;

constexpr int kFrames = 438;
// One less than kFrames: the encoder adds a silent frame to fill the last place.
constexpr int kHeardFrames = 437;
constexpr int kVocab = 16384;
constexpr int kLayers = 8;

std::string fp32(const std::vector<int64_t>& shape) { return tensorType("fp32", shape); }
std::string i32(const std::vector<int64_t>& shape) { return tensorType("int32", shape); }
std::string flag(const std::vector<int64_t>& shape) { return tensorType("bool", shape); }

// Constants that both programs refer to by name. Each program is a separate text, so each body
// starts with its own copy.
std::string basics() {
  return constant("int32", "axis1", "1") + constant("int32", "axis2", "2") + constant("int32", "axis3", "3") +
         constant("bool", "keep", "true") + constant("bool", "drop", "false") +
         constant("fp32", "zero", milFloat(0)) + constant("fp32", "one", milFloat(1)) +
         constant("fp32", "half", milFloat(0.5f)) + constant("fp32", "minus_one", milFloat(-1)) +
         constant("string", "to_float", "\"fp32\"") + constant("string", "to_int", "\"int32\"") +
         constant("string", "to_half", "\"fp16\"");
}

// Each frame covers 8 input steps of the carrier band, and the index of the largest step, 0 to 7,
// is the frame's value, 0 being silence. Comparing the values with themselves shifted by one frame
// keeps only the start of each run: 0 3 3 0 5 becomes 0 3 0 0 5. Two equal words therefore need a
// different frame between them. The 437 frames use 3496 of the 3500 steps.
std::string encoderProgram(const CohereModelOptions& o) {
  const std::string params = fp32({1, 128, 3500}) + " input_features, " + i32({1}) + " feature_length";
  const std::string name = o.encoderGivesHiddenStates ? "hidden_states" : "states";
  std::string body =
      basics() + intTensor("carrier_band", {kPulseBand}) +
      line(fp32({1, 1, 3500}), "carrier", "gather(x = input_features, indices = carrier_band, axis = axis1)") +
      intTensor("begin", {0, 0, 0}) + intTensor("end", {1, 1, 8 * kHeardFrames}) +
      line(fp32({1, 1, 8 * kHeardFrames}), "whole", "slice_by_index(x = carrier, begin = begin, end = end)") +
      intTensor("frame_shape", {1, kHeardFrames, 8}) +
      line(fp32({1, kHeardFrames, 8}), "by_frame", "reshape(x = whole, shape = frame_shape)") +
      line(i32({1, kHeardFrames}), "position", "reduce_argmax(x = by_frame, axis = axis2, keep_dims = drop)") +
      line(fp32({1, kHeardFrames}), "heard", "cast(x = position, dtype = to_float)") +
      constant(fp32({1, 1}), "silent", "[[" + milFloat(0) + "]]") +
      line(fp32({1, kFrames}), "value", "concat(axis = axis1, interleave = drop, values = (heard, silent))") +
      line(fp32({1, kFrames}), "before", "concat(axis = axis1, interleave = drop, values = (silent, heard))") +
      line(flag({1, kFrames}), "changed", "not_equal(x = value, y = before)") +
      line(fp32({1, kFrames}), "onset", "select(cond = changed, a = value, b = zero)") +
      intTensor("column", {1, kFrames, 1}) +
      line(fp32({1, kFrames, 1}), "onset_column", "reshape(x = onset, shape = column)") +
      intTensor("spread", {1, 1, kCohereWidth}) +
      line(fp32({1, kFrames, kCohereWidth}), o.flatHiddenStates ? "states_3d" : name,
           "tile(x = onset_column, reps = spread)");
  // The flat form needs one more reshape, so the tiled value above is called states_3d and the
  // output name stays free for the result.
  if (!o.flatHiddenStates) return program(params, body, name);
  return program(params,
                 body + intTensor("flat_shape", {kFrames * kCohereWidth}) +
                     line(fp32({kFrames * kCohereWidth}), name, "reshape(x = states_3d, shape = flat_shape)"),
                 name);
}

// The cursor: element 0 of k_cache_0, as fp32 [1].
std::string readCursor(const std::string& cache) {
  return intTensor("origin", {0, 0, 0, 0}) + intTensor("cell_end", {1, 1, 1, 1}) +
         line(tensorType(cache, {1, 1, 1, 1}), "cursor_cell",
              "slice_by_index(x = k_cache_0, begin = origin, end = cell_end)") +
         line(fp32({1, 1, 1, 1}), "cursor_wide", "cast(x = cursor_cell, dtype = to_float)") + intTensor("flat", {1}) +
         line(fp32({1}), "cursor", "reshape(x = cursor_wide, shape = flat)");
}

// best: the first visible word frame at or after the cursor; found: whether there is one.
std::string findWord() {
  return intTensor("width_axis", {2}) +
         line(fp32({1, kFrames}), "words", "reduce_mean(x = encoder_hidden_states, axes = width_axis, keep_dims = drop)") +
         constant("fp32", "first", milFloat(0)) + constant("fp32", "past", milFloat(float(kFrames))) +
         line(fp32({kFrames}), "frame_index", "range_1d(start = first, end = past, step = one)") +
         intTensor("row", {1, kFrames}) +
         line(fp32({1, kFrames}), "index", "reshape(x = frame_index, shape = row)") +
         line(fp32({1, 1, 1, kFrames}), "cross_wide", "cast(x = cross_attention_mask, dtype = to_float)") +
         line(fp32({1, kFrames}), "cross", "reshape(x = cross_wide, shape = row)") +
         line(flag({1, kFrames}), "has_word", "greater(x = words, y = half)") +
         line(flag({1, kFrames}), "after", "greater_equal(x = index, y = cursor)") +
         line(flag({1, kFrames}), "visible", "greater(x = cross, y = minus_one)") +
         line(flag({1, kFrames}), "later_word", "logical_and(x = has_word, y = after)") +
         line(flag({1, kFrames}), "eligible", "logical_and(x = later_word, y = visible)") +
         constant("fp32", "big", milFloat(1000)) + line(fp32({1, kFrames}), "rank", "sub(x = big, y = index)") +
         line(fp32({1, kFrames}), "score", "select(cond = eligible, a = rank, b = minus_one)") +
         line(i32({1}), "best", "reduce_argmax(x = score, axis = axis1, keep_dims = drop)") +
         intTensor("frame_axes", {1}) +
         line(fp32({1}), "best_score", "reduce_max(x = score, axes = frame_axes, keep_dims = drop)") +
         line(flag({1}), "found", "greater(x = best_score, y = zero)") +
         line(fp32({1, 1}), "word_cell", "gather(x = words, indices = best, axis = axis1)") +
         line(fp32({1}), "word", "reshape(x = word_cell, shape = flat)");
}

// mask_ok: the self-attention mask shows exactly positions 0 ... position_id.
std::string checkSelfMask(const std::string& maskLength) {
  const std::string mask = "tensor<fp32, [1, 1, 1, " + maskLength + "]>";
  const std::string seen = "tensor<bool, [1, 1, 1, " + maskLength + "]>";
  return line(mask, "self_wide", "cast(x = attention_mask, dtype = to_float)") +
         line(seen, "self_seen", "greater(x = self_wide, y = minus_one)") +
         line(mask, "self_count", "cast(x = self_seen, dtype = to_float)") + intTensor("last_axis", {3}) +
         line(fp32({1, 1, 1, 1}), "visible_cells",
              "reduce_sum(x = self_count, axes = last_axis, keep_dims = keep)") +
         line(fp32({1}), "visible_count", "reshape(x = visible_cells, shape = flat)") +
         line(fp32({1, 1}), "position_wide", "cast(x = position_id, dtype = to_float)") +
         line(fp32({1}), "position", "reshape(x = position_wide, shape = flat)") +
         line(fp32({1}), "fed", "add(x = position, y = one)") +
         line(flag({1}), "mask_ok", "equal(x = visible_count, y = fed)");
}

// Gives the chosen id a score of 10 and the others 0. Word value 3 picks id kCohereWordBase + 3.
// With no word left, or with a wrong mask count, the pick is id 3, the vocabulary's <|endoftext|>,
// so a mask mistake shows up as text that stops early.
std::string logits(const CohereModelOptions& o) {
  const std::string name = o.decoderGivesLogits ? "logits" : "scores";
  return constant("fp32", "word_base", milFloat(float(kCohereWordBase))) +
         constant("fp32", "end_id", milFloat(3)) + constant("fp32", "ten", milFloat(10)) +
         line(fp32({1}), "token", "add(x = word, y = word_base)") +
         line(flag({1}), "ok", "logical_and(x = found, y = mask_ok)") +
         line(fp32({1}), "decision", "select(cond = ok, a = token, b = end_id)") +
         line(i32({1}), "decision_id", "cast(x = decision, dtype = to_int)") +
         constant("int32", "id_first", "0") + constant("int32", "id_past", std::to_string(kVocab)) +
         constant("int32", "id_step", "1") +
         line(i32({kVocab}), "ids", "range_1d(start = id_first, end = id_past, step = id_step)") +
         line(flag({kVocab}), "hot", "equal(x = ids, y = decision_id)") +
         line(fp32({kVocab}), "hot_value", "cast(x = hot, dtype = to_float)") +
         line(fp32({kVocab}), "scaled", "mul(x = hot_value, y = ten)") + intTensor("logit_shape", {1, 1, kVocab}) +
         line(fp32({1, 1, kVocab}), name, "reshape(x = scaled, shape = logit_shape)");
}

// Moves the cursor past the word just emitted, from position 9 on.
std::string moveCursor(const std::string& cache) {
  std::string body = constant("fp32", "nine", milFloat(9)) +
                     line(flag({1}), "in_text", "greater_equal(x = position, y = nine)") +
                     line(flag({1}), "advance", "logical_and(x = in_text, y = found)") +
                     line(fp32({1}), "best_value", "cast(x = best, dtype = to_float)") +
                     line(fp32({1}), "past_best", "add(x = best_value, y = one)") +
                     line(fp32({1}), "new_cursor", "select(cond = advance, a = past_best, b = cursor)");
  std::string wide = "new_cursor";
  // The update must have the cache's own type. The cursor never exceeds 438, and fp16 holds whole
  // numbers exactly up to 2048.
  if (cache == "fp16") {
    body += line(tensorType("fp16", {1}), "new_cursor_half", "cast(x = new_cursor, dtype = to_half)");
    wide = "new_cursor_half";
  }
  return body + line(tensorType(cache, {1, 1, 1, 1}), "new_cell", "reshape(x = " + wide + ", shape = cell_end)") +
         line(tensorType(cache, {1, 8, 108, 128}), "k_cache_0_out",
              "slice_update(x = k_cache_0, update = new_cell, begin = origin, end = cell_end)");
}

std::string decoderProgram(const CohereModelOptions& o) {
  const std::string cache = tensorType(o.cacheType, {1, 8, 108, 128});
  const std::string maskLength = o.staticSelfMask ? "108" : "?";
  // A decoder that keeps its cache to itself takes it under another name.
  const std::string firstCache = o.cacheExternal ? "k_cache_0" : "k_state_0";
  std::string params = i32({1, 1}) + " input_id, " + i32({1, 1}) + " position_id, " +
                       fp32({1, kFrames, kCohereWidth}) + " encoder_hidden_states, " +
                       tensorType(o.cacheType, {1, 1, 1, kFrames}) + " cross_attention_mask, " + "tensor<" +
                       o.cacheType + ", [1, 1, 1, " + maskLength + "]> attention_mask";
  std::string body = basics();
  // The identity gives the input its usual name, so the helpers need not know which form is built.
  if (!o.cacheExternal) body += line(cache, "k_cache_0", "identity(x = k_state_0)");
  std::string outputs = o.decoderGivesLogits ? "logits" : "scores";
  params += ", " + cache + " " + firstCache;
  // findWord needs the cursor, logits needs found and mask_ok, and moveCursor needs position and
  // best, so this order is fixed.
  body += readCursor(o.cacheType) + findWord() + checkSelfMask(maskLength) + logits(o) + moveCursor(o.cacheType);
  outputs += ", k_cache_0_out";
  for (int layer = 0; layer < kLayers; ++layer) {
    for (const char* kind : {"k", "v"}) {
      const std::string name = std::string(kind) + "_cache_" + std::to_string(layer);
      // Its input was added above, and its output comes from moveCursor.
      if (name == "k_cache_0") continue;
      params += ", " + cache + " " + name;
      // That layer keeps its value cache as an input and lacks only the output.
      if (layer == o.layerWithoutValueOutput && kind == std::string("v")) continue;
      body += line(cache, name + "_out", "identity(x = " + name + ")");
      outputs += ", " + name + "_out";
    }
  }
  return program(params, body, outputs);
}

void writeModel(const fs::path& folder, const std::set<std::string>& omit, const std::string& file,
                const std::string& text) {
  // Names in omit must match the file name in full, extension included.
  if (!omit.contains(file)) MLModelWriter().write(folder / file, text);
}

}  // namespace

// The texts for the ids the decoder can pick, along with control and byte tokens. Word k sits at
// kCohereWordBase + k, the same sum that logits computes.
std::string CohereModelBuilder::vocabularyJson() {
  std::string json = "{\"0\": \"<unk>\", \"1\": \"<|nospeech|>\", \"2\": \"<pad>\", \"3\": \"<|endoftext|>\", "
                     "\"4\": \"<|startoftranscript|>\"";
  for (int id = 5; id <= 16; ++id) json += ", \"" + std::to_string(id) + "\": \"<|control" + std::to_string(id) + "|>\"";
  for (int k = 1; k <= kPulseTokens; ++k)
    json += ", \"" + std::to_string(kCohereWordBase + k) + "\": \"\u2581w" + std::to_string(k) + "\"";
  // Byte tokens take ids 300 to 555: byte 65 is id 365, "<0x41>". Each piece is six characters and
  // a terminator, which fits the buffer.
  for (int byte = 0; byte < 256; ++byte) {
    char piece[8];
    std::snprintf(piece, sizeof piece, "<0x%02X>", byte);
    json += ", \"" + std::to_string(300 + byte) + "\": \"" + piece + "\"";
  }
  return json + ", \"13764\": \"<|wordboundary|>\"}";
}

// The decoder's file name depends on staticSelfMask, so leaving the decoder out takes the name
// that goes with that option; the other name has no effect.
void CohereModelBuilder::write(const fs::path& folder, const CohereModelOptions& o) {
  writeModel(folder, o.omit, "cohere_encoder.mlmodelc", encoderProgram(o));
  writeModel(folder, o.omit,
             o.staticSelfMask ? "cohere_decoder_cache_external_v2.mlmodelc" : "cohere_decoder_cache_external.mlmodelc",
             decoderProgram(o));
  if (!o.omit.contains("vocab.json")) writeText(folder / "vocab.json", vocabularyJson());
}

}  // namespace support
