/*
 * Builds the MIL text of two encoder and decoder pairs and has MLModelWriter store each one as a
 * model folder. The encoders hand the input ids on as a hidden state one value wide. The decoders
 * flatten that state back into ids, pick one target id per decoder row and score it through
 * oneHotLogits, so the best score of a row names the copied id. Only the English pair gets a
 * vocabulary JSON, assembled from the options.
 */
#include "support/g2p_model_builder.h"

#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace support {
namespace {

namespace fs = std::filesystem;

std::string t(const std::string& dtype, const std::string& dims) { return "tensor<" + dtype + ", [" + dims + "]>"; }

// Escapes quotes and backslashes only, so the text must hold no control characters, which JSON
// wants escaped too.
std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

std::string englishEncoder() {
  MilText m;
  // The ids travel as fp32 and the decoder casts them back; fp32 holds whole numbers exactly up to
  // 2^24, so they arrive unchanged.
  m.stringScalar("to32", "fp32").ints("last", {-1});
  m.op(t("fp32", "1, ?"), "ids", "cast(x = input_ids, dtype = to32)")
      .op(t("fp32", "1, ?, 1"), "encoder_hidden_states", "expand_dims(x = ids, axes = last)");
  return m.program(t("int32", "1, ?") + " input_ids", "encoder_hidden_states");
}

// `targets` names an int32 [1, L] of the token each row predicts.
void oneHotLogits(MilText& m, const std::string& targets, int width, const std::string& name) {
  // The class axis goes last, turning [1, L] into [1, L, width]: targets {2, 0} with width 3 give
  // the rows 0 0 1 and 1 0 0.
  m.intScalar("width", width).intScalar("minus_one", -1).floatScalar("on", 1).floatScalar("off", 0);
  m.op(t("fp32", "1, ?, " + std::to_string(width)), name,
       "one_hot(indices = " + targets + ", one_hot_vector_size = width, axis = minus_one, on_value = on, "
       "off_value = off)");
}

// Every row predicts `token` instead of its target.
std::string constantTargets(MilText& m, const std::string& like, int token) {
  // The row count is known only when the model runs, so the constant takes its shape from an
  // input: ids {4, 9} times 0 plus token 7 give {7, 7}.
  m.intScalar("zero_i", 0).intScalar("endless", token);
  m.op(t("int32", "1, ?"), "nothing", "mul(x = " + like + ", y = zero_i)")
      .op(t("int32", "1, ?"), "constant_targets", "add(x = nothing, y = endless)");
  return "constant_targets";
}

std::string englishDecoder(const G2PModelOptions& o) {
  MilText m;
  m.ints("flat", {-1}).intScalar("one_i", 1).intScalar("axis0", 0).stringScalar("toInt", "int32");
  m.ints("last", {-1}).boolScalar("keep", true).floatScalar("one", 1);
  std::string targets = "copy_targets";
  if (o.endlessToken) {
    targets = constantTargets(m, "decoder_input_ids", *o.endlessToken);
  } else {
    // Position p reads the encoder id at index p - 1, so position 2 predicts the first id after
    // the start id. Positions must lie between 1 and the number of encoder ids.
    m.op(t("fp32", "?"), "encoder_ids", "reshape(x = encoder_hidden_states, shape = flat)")
        .op(t("int32", "1, ?"), "next_index", "sub(x = position_ids, y = one_i)")
        .op(t("fp32", "1, ?"), "next_id", "gather(x = encoder_ids, indices = next_index, axis = axis0)")
        .op(t("int32", "1, ?"), "copy_targets", "cast(x = next_id, dtype = toInt)");
  }
  oneHotLogits(m, targets, o.vocabularySize, "scores");
  // A mask row of zeros gives the factor 1 and leaves the scores alone; a single entry of -5 gives
  // -4, which drops the target's score below the zeros of the other ids.
  m.op(t("fp32", "1, ?, 1"), "mask_sum", "reduce_sum(x = causal_mask, axes = last, keep_dims = keep)")
      .op(t("fp32", "1, ?, 1"), "mask_factor", "add(x = mask_sum, y = one)")
      .op(t("fp32", "1, ?, " + std::to_string(o.vocabularySize)), "logits", "mul(x = scores, y = mask_factor)");
  return m.program(t("int32", "1, ?") + " decoder_input_ids, " + t("fp32", "1, ?, 1") + " encoder_hidden_states, " +
                       t("int32", "1, ?") + " position_ids, " + t("fp32", "1, ?, ?") + " causal_mask",
                   "logits");
}

std::string multilingualEncoder() {
  MilText m;
  m.stringScalar("to32", "fp32").ints("last", {-1});
  // An id whose attention mask is 0 turns into 0, so masking a real position changes what the
  // decoder copies.
  m.op(t("int32", "1, ?"), "kept", "mul(x = input_ids, y = attention_mask)")
      .op(t("fp32", "1, ?"), "ids", "cast(x = kept, dtype = to32)")
      .op(t("fp32", "1, ?, 1"), "last_hidden_state", "expand_dims(x = ids, axes = last)");
  return m.program(t("int32", "1, ?") + " input_ids, " + t("int32", "1, ?") + " attention_mask",
                   "last_hidden_state");
}

const std::string kMultilingualDecoderInputs = "tensor<int32, [1, ?]> decoder_input_ids, tensor<fp32, [1, ?, 1]> "
                                               "encoder_hidden_states, tensor<int32, [1, ?]> encoder_attention_mask";

std::string endlessDecoder(MilText& m, int token, int width) {
  oneHotLogits(m, constantTargets(m, "decoder_input_ids", token), width, "logits");
  return m.program(kMultilingualDecoderInputs, "logits");
}

std::string multilingualDecoder(const G2PModelOptions& o) {
  constexpr int kWidth = 262;  // ids 0-261: the byte ids 3-258 and a few beyond
  MilText m;
  // endlessToken takes precedence: with it set, endAfter has no effect.
  if (o.endlessToken) return endlessDecoder(m, *o.endlessToken, kWidth);
  m.ints("flat", {-1}).intScalar("axis0", 0).intScalar("axis1", 1).stringScalar("toInt", "int32");
  m.stringScalar("to32", "fp32").floats("end_id", {1}, {1}).floatScalar("one", 1).floatScalar("zero", 0);
  // Without a position input, rows are numbered by a running count of ones: three decoder tokens
  // give counts 1 2 3 and rows 0 1 2. Encoder ids {10, 11} with the end id 1 appended then predict
  // 10, 11 and 1. More than one decoder token beyond the encoder's ids would index past the list.
  m.op(t("fp32", "?"), "encoder_ids", "reshape(x = encoder_hidden_states, shape = flat)")
      .op(t("fp32", "?"), "with_end", "concat(values = (encoder_ids, end_id), axis = axis0)")
      .op(t("fp32", "1, ?"), "tokens", "cast(x = decoder_input_ids, dtype = to32)")
      .op(t("fp32", "1, ?"), "no_tokens", "mul(x = tokens, y = zero)")
      .op(t("fp32", "1, ?"), "ones", "add(x = no_tokens, y = one)")
      .op(t("fp32", "1, ?"), "counts", "cumsum(x = ones, axis = axis1)")
      .op(t("fp32", "1, ?"), "rows", "sub(x = counts, y = one)")
      .op(t("int32", "1, ?"), "row_index", "cast(x = rows, dtype = toInt)")
      .op(t("fp32", "1, ?"), "next_id", "gather(x = with_end, indices = row_index, axis = axis0)");
  std::string next = "next_id";
  if (o.endAfter) {
    // Rows count from 0, so endAfter = 2 still copies on rows 0 and 1 and predicts the end id from
    // row 2, the third decoder token, onward.
    m.floatScalar("end_after", float(*o.endAfter)).floatScalar("end_token", 1);
    m.op(t("bool", "1, ?"), "past_end", "greater_equal(x = rows, y = end_after)")
        .op(t("fp32", "1, ?"), "cut_id", "select(cond = past_end, a = end_token, b = next_id)");
    next = "cut_id";
  }
  m.op(t("int32", "1, ?"), "copy_targets", "cast(x = " + next + ", dtype = toInt)");
  oneHotLogits(m, "copy_targets", kWidth, "logits");
  return m.program(kMultilingualDecoderInputs, "logits");
}

}  // namespace

void G2PModelBuilder::writeEnglish(const fs::path& folder, const G2PModelOptions& options) {
  MLModelWriter().write(folder / "G2PEncoder.mlmodelc", englishEncoder());
  MLModelWriter().write(folder / "G2PDecoder.mlmodelc", englishDecoder(options));
  std::string graphemes, phonemes;
  for (const auto& [g, id] : options.graphemes)
    graphemes += (graphemes.empty() ? "" : ", ") + jsonText(g) + ": " + std::to_string(id);
  for (const auto& [id, p] : options.phonemes)
    phonemes += (phonemes.empty() ? "" : ", ") + jsonText(std::to_string(id)) + ": " + jsonText(p);
  // extraVocabMembers lands right after the id_to_phoneme object closes, so it must be empty or
  // begin with a comma.
  writeText(folder / "g2p_vocab.json", "{\"grapheme_to_id\": {" + graphemes + "}, \"id_to_phoneme\": {" + phonemes +
                                           "}" + options.extraVocabMembers + "}");
}

void G2PModelBuilder::writeMultilingual(const fs::path& folder, const G2PModelOptions& options) {
  MLModelWriter().write(folder / "MultilingualG2PEncoder.mlmodelc", multilingualEncoder());
  MLModelWriter().write(folder / "MultilingualG2PDecoder.mlmodelc", multilingualDecoder(options));
}

G2PModelOptions G2PModelBuilder::lettersAsPhonemes() {
  G2PModelOptions options;
  for (int k = 0; k < 26; ++k) {
    options.graphemes[std::string(1, char('a' + k))] = 4 + k;
    options.phonemes[4 + k] = std::string(1, char('A' + k));
  }
  options.graphemes["'"] = 30;
  options.phonemes[30] = "'";
  return options;
}

}  // namespace support
