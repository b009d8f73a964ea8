/*
 * Generates each stage as MIL text and writes it as a bundle with metadata describing some of its
 * inputs. The stages are joined by tensor names and shapes alone, so renaming an output or
 * changing its layout must be matched in the stage that reads it. Token ids travel through the
 * chain as channel values, are stretched from tokens to frames by the alignment stage and from
 * frames to samples by the vocoder. Arithmetic is mostly done in fp32, with casts where a stage
 * hands over fp16.
 */
#include "support/kokoro_model_builder.h"

#include <cstring>

#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using Builder = KokoroModelBuilder;

const std::string C = std::to_string(Builder::kChannels);

// t("fp16", "1, ?, 4") gives "tensor<fp16, [1, ?, 4]>"; a "?" is a length known only when the
// model runs.
std::string t(const std::string& dtype, const std::string& dims) { return "tensor<" + dtype + ", [" + dims + "]>"; }

// One [smallest, largest] pair per dimension: a batch of exactly 1 and 1 to 512 tokens.
const std::string kTokens = "[[1, 1], [1, 512]]";
const std::string kFrames = "[[1, 1], [1, 2000]]";

void writeStage(const fs::path& folder, const std::string& name, const KokoroModelOptions& options,
                const std::string& program, const std::string& meta) {
  // The name must match in full, extension included, for a stage to be left out.
  if (options.omit.count(name)) return;
  MLModelWriter().write(folder / name, program, meta);
}

std::string albert() {
  MilText m;
  m.stringScalar("to32", "fp32").stringScalar("to16", "fp16").ints("last", {-1});
  // Shape [1, 1, kChannels], so that multiplying the [1, n, 1] id column by it broadcasts each id
  // across the channels.
  m.floats("ones", std::vector<float>(Builder::kChannels, 1.0f), {1, 1, Builder::kChannels});
  // Ids are multiplied by the mask first, so padding turns into rows of zeros: ids 5, 7 with mask
  // 1, 0 give (5, 5, 5, 5) and (0, 0, 0, 0).
  m.op(t("fp32", "1, ?"), "ids", "cast(x = input_ids, dtype = to32)")
      .op(t("fp32", "1, ?"), "mask", "cast(x = attention_mask, dtype = to32)")
      .op(t("fp32", "1, ?"), "kept", "mul(x = ids, y = mask)")
      .op(t("fp32", "1, ?, 1"), "column", "expand_dims(x = kept, axes = last)")
      .op(t("fp32", "1, ?, " + C), "rows", "mul(x = column, y = ones)")
      .op(t("fp16", "1, ?, " + C), "bert_dur", "cast(x = rows, dtype = to16)");
  return m.program(t("int32", "1, ?") + " input_ids, " + t("int32", "1, ?") + " attention_mask", "bert_dur");
}

std::string postAlbert(const KokoroModelOptions& o) {
  MilText m;
  m.stringScalar("to32", "fp32").stringScalar("to16", "fp16").ints("last", {-1}).boolScalar("drop", false);
  m.ints("swap", {0, 2, 1}).floatScalar("per_id", o.durationPerId).floatScalar("offset", o.durationOffset);
  // The channels of a row are equal, so their mean is the id again. With the default options, id 6
  // at speed 2 gives (6 * 0.5 + 1) / 2 = 2. A padded position has id 0 and still gets the offset,
  // 1 / speed.
  m.op(t("fp32", "1, ?, " + C), "rows", "cast(x = bert_dur, dtype = to32)")
      .op(t("fp32", "1, ?"), "ids", "reduce_mean(x = rows, axes = last, keep_dims = drop)")
      .op(t("fp32", "1, ?"), "scaled", "mul(x = ids, y = per_id)")
      .op(t("fp32", "1, ?"), "shifted", "add(x = scaled, y = offset)")
      .op(t("fp32", "1"), "rate", "cast(x = speed, dtype = to32)")
      .op(t("fp32", "1, ?"), "duration", "real_div(x = shifted, y = rate)")
      .op(t("fp16", "1, ?, " + C), "d", "cast(x = rows, dtype = to16)")
      .op(t("fp16", "1, " + C + ", ?"), "t_en", "transpose(x = bert_dur, perm = swap)");
  // input_ids, style_s and attention_mask belong to the signature only; no operation reads them,
  // so their values cannot change the outputs.
  return m.program(t("fp16", "1, ?, " + C) + " bert_dur, " + t("int32", "1, ?") + " input_ids, " +
                       t("fp16", "1, 128") + " style_s, " + t("fp16", "1") + " speed, " + t("int32", "1, ?") +
                       " attention_mask",
                   "duration, d, t_en");
}

// Frame f belongs to the token whose cumulative durations first pass f.
std::string alignment() {
  // Durations 2, 1, 3 have the running ends 2, 3, 6. Each of the 6 frames counts the ends it has
  // reached, which is its token's index: 0, 0, 1, 2, 2, 2. A token of duration 0 shares its
  // predecessor's end and is skipped. The last frame is total - 1, below the final end, so for
  // whole durations the index stays in range.
  MilText m;
  m.stringScalar("to32", "fp32").stringScalar("toInt", "int32").ints("all", {0, 1}).ints("tokens", {1});
  m.boolScalar("drop", false).floatScalar("zero", 0).floatScalar("one", 1).ints("column_shape", {-1, 1});
  // `d` arrives as [1, tokens, channels] and must be transposed before frames can be gathered
  // along axis 2; `t_en` already has that layout.
  m.ints("swap", {0, 2, 1}).intScalar("frames_axis", 2).intScalar("token_axis", 1);
  // Comparing a [frames, 1] column with [1, tokens] ends broadcasts to a frames by tokens table,
  // whose rows are then summed.
  m.op(t("fp32", "1, ?"), "durations", "cast(x = pred_dur, dtype = to32)")
      .op("fp32", "total", "reduce_sum(x = durations, axes = all, keep_dims = drop)")
      .op(t("fp32", "?"), "frames", "range_1d(end = total, start = zero, step = one)")
      .op(t("fp32", "?, 1"), "frame_column", "reshape(x = frames, shape = column_shape)")
      .op(t("fp32", "1, ?"), "ends", "cumsum(x = durations, axis = token_axis)")
      .op(t("bool", "?, ?"), "passed", "greater_equal(x = frame_column, y = ends)")
      .op(t("fp32", "?, ?"), "passed_count", "cast(x = passed, dtype = to32)")
      .op(t("fp32", "?"), "token_of_frame", "reduce_sum(x = passed_count, axes = tokens, keep_dims = drop)")
      .op(t("int32", "?"), "index", "cast(x = token_of_frame, dtype = toInt)")
      .op(t("fp16", "1, " + C + ", ?"), "asr", "gather(x = t_en, indices = index, axis = frames_axis)")
      .op(t("fp16", "1, " + C + ", ?"), "d_columns", "transpose(x = d, perm = swap)")
      .op(t("fp16", "1, " + C + ", ?"), "en", "gather(x = d_columns, indices = index, axis = frames_axis)");
  return m.program(t("int32", "1, ?") + " pred_dur, " + t("fp16", "1, ?, " + C) + " d, " +
                       t("fp16", "1, " + C + ", ?") + " t_en",
                   "en, asr");
}

std::string prosody() {
  MilText m;
  m.stringScalar("to32", "fp32").ints("channels", {1}).boolScalar("drop", false).floatScalar("zero", 0);
  m.ints("origin", {0, 0}).ints("one_by_one", {1, 1});
  // F0 times zero serves only as a line of the right frame count; adding the single style value to
  // it repeats that value for each frame.
  m.op(t("fp32", "1, " + C + ", ?"), "features", "cast(x = en, dtype = to32)")
      .op(t("fp32", "1, ?"), "F0", "reduce_mean(x = features, axes = channels, keep_dims = drop)")
      .op(t("fp32", "1, 128"), "style", "cast(x = style_s, dtype = to32)")
      .op(t("fp32", "1, 1"), "style_first", "slice_by_size(x = style, begin = origin, size = one_by_one)")
      .op(t("fp32", "1, ?"), "silence", "mul(x = F0, y = zero)")
      .op(t("fp32", "1, ?"), "N", "add(x = silence, y = style_first)");
  return m.program(t("fp16", "1, " + C + ", ?") + " en, " + t("fp16", "1, 128") + " style_s", "F0, N");
}

std::string noise() {
  MilText m;
  m.floatScalar("zero", 0).ints("origin", {0, 0}).ints("one_by_one", {1, 1}).ints("middle", {1});
  // Uses the same zero line as prosody() to stretch the first timbre value over the frames, then
  // inserts a middle axis, [1, frames] to [1, 1, frames]. The inputs are fp32 here, so no casts
  // are needed.
  m.op(t("fp32", "1, 1"), "timbre_first", "slice_by_size(x = style_timbre, begin = origin, size = one_by_one)")
      .op(t("fp32", "1, ?"), "silence", "mul(x = F0_curve, y = zero)")
      .op(t("fp32", "1, ?"), "timbre_line", "add(x = silence, y = timbre_first)")
      .op(t("fp32", "1, 1, ?"), "x_source_0", "expand_dims(x = timbre_line, axes = middle)")
      .op(t("fp32", "1, 1, ?"), "x_source_1", "expand_dims(x = F0_curve, axes = middle)");
  return m.program(t("fp32", "1, ?") + " F0_curve, " + t("fp32", "1, 128") + " style_timbre",
                   "x_source_0, x_source_1");
}

std::string vocoder() {
  MilText m;
  // The id reaches this stage by two routes, through `asr` and through F0 as x_source_1, and half
  // their sum is the id only when both agree. If the routes gave 6 and 4 for a frame, the samples
  // would carry 5.
  m.stringScalar("to32", "fp32").ints("channels", {1}).boolScalar("keep", true).floatScalar("half", 0.5f);
  // `swap` makes the frames a column before `reps` tiles it, so flattening gives a, a, ..., b, b,
  // .... Tiling the frames as a line would repeat the whole sequence instead.
  m.ints("middle", {1}).ints("swap", {0, 2, 1}).ints("reps", {1, 1, Builder::kSamplesPerFrame});
  m.ints("flat", {1, 1, -1});
  m.op(t("fp32", "1, " + C + ", ?"), "features", "cast(x = asr, dtype = to32)")
      .op(t("fp32", "1, 1, ?"), "id_from_asr", "reduce_mean(x = features, axes = channels, keep_dims = keep)")
      .op(t("fp32", "1, 1, ?"), "id_from_f0", "cast(x = x_source_1, dtype = to32)")
      .op(t("fp32", "1, 1, ?"), "ids_twice", "add(x = id_from_asr, y = id_from_f0)")
      .op(t("fp32", "1, 1, ?"), "ids", "mul(x = ids_twice, y = half)")
      .op(t("fp32", "1, ?"), "n", "cast(x = N_pred, dtype = to32)")
      .op(t("fp32", "1, 1, ?"), "n_line", "expand_dims(x = n, axes = middle)")
      .op(t("fp32", "1, 1, ?"), "source", "cast(x = x_source_0, dtype = to32)")
      .op(t("fp32", "1, 1, ?"), "with_style", "add(x = ids, y = n_line)")
      .op(t("fp32", "1, 1, ?"), "frame_values", "add(x = with_style, y = source)")
      .op(t("fp32", "1, ?, 1"), "frame_column", "transpose(x = frame_values, perm = swap)")
      .op(t("fp32", "1, ?, " + std::to_string(Builder::kSamplesPerFrame)), "spread",
          "tile(x = frame_column, reps = reps)")
      .op(t("fp32", "1, 1, ?"), "x_pre", "reshape(x = spread, shape = flat)");
  // F0_curve and style_timbre are not read by any operation; their effect arrives through the two
  // sources computed by the noise stage.
  return m.program(t("fp16", "1, " + C + ", ?") + " asr, " + t("fp16", "1, ?") + " F0_curve, " + t("fp16", "1, ?") +
                       " N_pred, " + t("fp16", "1, 1, ?") + " x_source_0, " + t("fp16", "1, 1, ?") +
                       " x_source_1, " + t("fp16", "1, 128") + " style_timbre",
                   "x_pre");
}

std::string tail() {
  MilText m;
  // The scale is a power of two, so it shifts the exponent without rounding: a frame value of 6.5
  // becomes 6.5 / 4096.
  m.floatScalar("scale", Builder::kAudioScale).ints("flat", {1, -1});
  m.op(t("fp32", "1, 1, ?"), "scaled", "mul(x = x_pre, y = scale)")
      .op(t("fp32", "1, ?"), "audio", "reshape(x = scaled, shape = flat)");
  return m.program(t("fp32", "1, 1, ?") + " x_pre", "audio");
}

// Symbols come out in map order, and an empty vocabulary gives "{}".
std::string vocabJson(const std::map<std::string, int>& vocab) {
  std::string json = "{";
  for (const auto& [symbol, id] : vocab) {
    std::string escaped;
    // Only quotes and backslashes are escaped; other bytes, UTF-8 included, are copied unchanged.
    for (char c : symbol) escaped += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    // A size above 1 means an entry already follows the opening brace, so a comma is due.
    json += (json.size() > 1 ? ", " : "") + std::string("\"") + escaped + "\": " + std::to_string(id);
  }
  return json + "}";
}

}  // namespace

void KokoroModelBuilder::write(const fs::path& folder, const KokoroModelOptions& options) {
  // The default shape, 8 tokens, has to lie inside the range given by kTokens.
  const std::string tokens = "[1, 8]";
  writeStage(folder, "KokoroAlbert.mlmodelc", options, albert(),
             modelMetadata({inputSchemaEntry("input_ids", "Int32", tokens, kTokens),
                       inputSchemaEntry("attention_mask", "Int32", tokens, kTokens)}));
  // Equal bounds, as in the last pair for bert_dur, pin a dimension; here the channel count stays
  // fixed while the token count varies.
  writeStage(folder, "KokoroPostAlbert.mlmodelc", options, postAlbert(options),
             modelMetadata({inputSchemaEntry("bert_dur", "Float16", "[1, 8, " + C + "]",
                                   "[[1, 1], [1, 512], [" + C + ", " + C + "]]"),
                       inputSchemaEntry("input_ids", "Int32", tokens, kTokens),
                       inputSchemaEntry("attention_mask", "Int32", tokens, kTokens)}));
  writeStage(folder, "KokoroAlignment.mlmodelc", options, alignment(),
             modelMetadata({inputSchemaEntry("pred_dur", "Int32", tokens, kTokens)}));
  writeStage(folder, "KokoroProsody.mlmodelc", options, prosody(),
             modelMetadata({inputSchemaEntry("en", "Float16", "[1, " + C + ", 16]",
                                   "[[1, 1], [" + C + ", " + C + "], [1, 2000]]")}));
  writeStage(folder, "KokoroNoise_v2.mlmodelc", options, noise(),
             modelMetadata({inputSchemaEntry("F0_curve", "Float32", "[1, 16]", kFrames)}));
  // The vocoder and the tail are written with no input entries in their metadata.
  writeStage(folder, "KokoroVocoder.mlmodelc", options, vocoder(), modelMetadata({}));
  writeStage(folder, "KokoroTail.mlmodelc", options, tail(), modelMetadata({}));
  if (!options.omit.count("vocab.json")) writeText(folder / "vocab.json", vocabJson(options.vocab));
}

std::string KokoroModelBuilder::voicePack(float rowOffset) {
  // 510 * 256 floats make 522240 bytes, copied below in the host's byte order. With no offset, row
  // 2 holds 0.25 in columns 0 to 127 and 1.0 in columns 128 to 255.
  std::vector<float> values(size_t(510) * 256);
  for (int r = 0; r < 510; ++r)
    for (int c = 0; c < 256; ++c) values[size_t(r) * 256 + size_t(c)] = c < 128 ? timbreOf(r, rowOffset) : styleOf(r);
  std::string bytes(values.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Folders get no entry of their own, since their names are part of the relative keys. A folder
// that cannot be opened throws.
std::map<std::string, std::string> KokoroModelBuilder::files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = readText(entry.path());
  return out;
}

}  // namespace support
