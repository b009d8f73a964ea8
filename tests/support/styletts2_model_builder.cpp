/*
 * Builds each stage of a speech synthesis chain as the text of a tiny ML program and writes it out
 * as a bundle. The stages share one convention: a value is copied over the channels by multiplying
 * with a constant of ones, and a later stage gets it back as the channel mean, so a token id
 * survives from the text encoder to the waveform. write() pairs each generator with its file name
 * and hands the text to writeBundle(), which honours the omit set. The bundles are independent of
 * each other, so their order is free, but files() must run after write().
 */
#include "support/styletts2_model_builder.h"

#include <vector>

#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using Builder = StyleTTS2ModelBuilder;

const std::string C = std::to_string(Builder::kChannels);

// Spells a tensor type: t("fp32", "1, ?") gives "tensor<fp32, [1, ?]>", where "?" is an axis whose
// length is known only at run time.
std::string t(const std::string& dtype, const std::string& dims) { return "tensor<" + dtype + ", [" + dims + "]>"; }

// Flexible token and frame axes, as the real models declare them.
const std::string kTokenRange = "[[1, 1], [1, 512]]";

// Broadcasts the ids [1, T] as [1, 1, T] against ones of [1, 4, 1], so id 7 becomes a column of
// four sevens. Only the ids reach t_en: padding ids pass through here, whereas bert() zeroes them.
std::string textEncoder() {
  MilText m;
  m.stringScalar("to32", "fp32").stringScalar("to16", "fp16").ints("middle", {1});
  m.floats("ones", std::vector<float>(Builder::kChannels, 1.0f), {1, Builder::kChannels, 1});
  m.op(t("fp32", "1, ?"), "ids", "cast(x = tokens, dtype = to32)")
      .op(t("fp32", "1, 1, ?"), "row", "expand_dims(x = ids, axes = middle)")
      .op(t("fp32", "1, " + C + ", ?"), "rows", "mul(x = row, y = ones)")
      .op(t("fp16", "1, " + C + ", ?"), "t_en", "cast(x = rows, dtype = to16)");
  return m.program(t("int32", "1, ?") + " tokens, " + t("int32", "1") + " input_lengths, " + t("fp32", "1, ?") +
                       " text_mask",
                   "t_en");
}

// All shapes are fixed at `tokens`. Multiplying by the mask turns padded positions into 0 before
// the spread: ids 7, 9 with mask 1, 0 give rows of 7 and 0. d_en is bert_dur with channels first,
// cut to its first dEnPositions, which must not exceed `tokens`. A dEnBatch of 0 makes the slice,
// and so the output, empty.
std::string bert(int tokens, int dEnPositions, int dEnBatch = 1) {
  const std::string T = std::to_string(tokens);
  MilText m;
  m.stringScalar("to32", "fp32").stringScalar("to16", "fp16").ints("last", {-1}).ints("swap", {0, 2, 1});
  m.floats("ones", std::vector<float>(Builder::kChannels, 1.0f), {1, 1, Builder::kChannels});
  m.ints("origin", {0, 0, 0}).ints("kept_size", {dEnBatch, Builder::kChannels, dEnPositions});
  m.op(t("fp32", "1, " + T), "ids", "cast(x = tokens, dtype = to32)")
      .op(t("fp32", "1, " + T), "mask", "cast(x = attention_mask, dtype = to32)")
      .op(t("fp32", "1, " + T), "kept", "mul(x = ids, y = mask)")
      .op(t("fp32", "1, " + T + ", 1"), "column", "expand_dims(x = kept, axes = last)")
      .op(t("fp32", "1, " + T + ", " + C), "rows", "mul(x = column, y = ones)")
      .op(t("fp16", "1, " + T + ", " + C), "bert_dur", "cast(x = rows, dtype = to16)")
      .op(t("fp16", "1, " + C + ", " + T), "channels", "transpose(x = bert_dur, perm = swap)")
      .op(t("fp16", std::to_string(dEnBatch) + ", " + C + ", " + std::to_string(dEnPositions)), "d_en",
          "slice_by_size(x = channels, begin = origin, size = kept_size)");
  return m.program(t("int32", "1, " + T) + " tokens, " + t("int32", "1, " + T) + " attention_mask", "bert_dur, d_en");
}

std::string refEncoder() {
  MilText m;
  m.ints("all", {1, 2, 3}).boolScalar("keep", true).ints("flat", {1, 1});
  m.floats("ones", std::vector<float>(256, 1.0f), {1, 256});
  m.op(t("fp32", "1, 1, 1, 1"), "mean", "reduce_mean(x = mel, axes = all, keep_dims = keep)")
      .op(t("fp32", "1, 1"), "scalar", "reshape(x = mean, shape = flat)")
      .op(t("fp32", "1, 256"), "ref_s", "mul(x = scalar, y = ones)");
  return m.program(t("fp32", "1, 1, 80, ?") + " mel", "ref_s");
}

// Only noise_init and features reach s_pred: 0.25 of noise on a feature of 0.5 gives 0.75.
// `tokens` just fixes the length of the embedding, which has to match the bert_dur of the same
// bucket.
std::string sampler(int tokens) {
  MilText m;
  m.ints("flat", {1, 256});
  m.op(t("fp32", "1, 256"), "noise", "reshape(x = noise_init, shape = flat)")
      .op(t("fp32", "1, 256"), "s_pred", "add(x = features, y = noise)");
  return m.program(t("fp32", "1, 1, 256") + " noise_init, " + t("fp32", "4, 1, 1, 256") + " noises_all, " +
                       t("fp32", "1, " + std::to_string(tokens) + ", " + C) + " embedding, " + t("fp32", "1, 256") +
                       " features",
                   "s_pred");
}

// The logits take the shape of d, so kDurationClasses equals kChannels.
std::string durationPredictor() {
  // Multiplying the transposed d_en by zero gives logits that follow the run-time token count
  // without computing a shape. Their last axis is then the channel axis, hence this check. Each
  // token sums four sigmoids of 1/2, which is 2 frames.
  static_assert(Builder::kDurationClasses == Builder::kChannels);
  MilText m;
  m.stringScalar("to16", "fp16").ints("swap", {0, 2, 1}).floatScalar("zero", 0);
  m.op(t("fp32", "1, ?, " + C), "rows", "transpose(x = d_en, perm = swap)")
      .op(t("fp16", "1, ?, " + C), "d", "cast(x = rows, dtype = to16)")
      .op(t("fp32", "1, ?, " + C), "duration", "mul(x = rows, y = zero)");
  return m.program(t("fp32", "1, " + C + ", ?") + " d_en, " + t("fp32", "1, 128") + " s, " + t("fp32", "1, ?") +
                       " text_mask",
                   "d, duration");
}

// F0_pred is the channel mean of each frame, so a frame of sevens gives 7. N_pred repeats s[0] on
// every frame: F0_pred times zero supplies the frame count and the addition broadcasts the style
// value over it. With s[0] = 0.25, N_pred is 0.25 throughout.
std::string f0nHarSource() {
  MilText m;
  m.ints("channels", {1}).boolScalar("drop", false).floatScalar("zero", 0).ints("middle", {1});
  m.ints("origin", {0, 0}).ints("one_by_one", {1, 1});
  m.op(t("fp32", "1, ?"), "F0_pred", "reduce_mean(x = en, axes = channels, keep_dims = drop)")
      .op(t("fp32", "1, 1"), "style_first", "slice_by_size(x = s, begin = origin, size = one_by_one)")
      .op(t("fp32", "1, ?"), "silence", "mul(x = F0_pred, y = zero)")
      .op(t("fp32", "1, ?"), "N_pred", "add(x = silence, y = style_first)")
      .op(t("fp32", "1, 1, ?"), "har_source", "expand_dims(x = F0_pred, axes = middle)");
  return m.program(t("fp32", "1, " + C + ", ?") + " en, " + t("fp32", "1, 128") + " s", "F0_pred, N_pred, har_source");
}

// Doubles the time axis, each frame becoming two neighbouring half frames: 3, 5 turns into 3, 3,
// 5, 5. The transpose puts each frame in its own row before the tiling; tiling the line directly
// would repeat the whole sequence as 3, 5, 3, 5.
std::string decoderPre() {
  MilText m;
  m.ints("channels", {1}).boolScalar("keep", true).ints("swap", {0, 2, 1}).ints("twice", {1, 1, 2});
  m.ints("flat", {1, 1, -1}).floats("ones", std::vector<float>(512, 1.0f), {1, 512, 1});
  m.op(t("fp32", "1, 1, ?"), "ids", "reduce_mean(x = asr, axes = channels, keep_dims = keep)")
      .op(t("fp32", "1, ?, 1"), "column", "transpose(x = ids, perm = swap)")
      .op(t("fp32", "1, ?, 2"), "doubled", "tile(x = column, reps = twice)")
      .op(t("fp32", "1, 1, ?"), "line", "reshape(x = doubled, shape = flat)")
      .op(t("fp32", "1, 512, ?"), "x_pre", "mul(x = line, y = ones)");
  return m.program(t("fp32", "1, " + C + ", ?") + " asr, " + t("fp32", "1, ?") + " f0_pred, " + t("fp32", "1, ?") +
                       " n_pred, " + t("fp32", "1, 128") + " ref",
                   "x_pre");
}

std::string decoderUpsample() {
  // decoderPre() has already doubled the frames, so each position here yields half a frame, 150
  // samples. kSamplesPerFrame has to stay even, or the division would drop a sample per frame.
  const int perHalfFrame = Builder::kSamplesPerFrame / 2;
  MilText m;
  m.ints("channels", {1}).boolScalar("keep", true).ints("swap", {0, 2, 1});
  m.ints("reps", {1, 1, perHalfFrame}).ints("flat", {1, -1}).ints("origin", {0, 0}).ints("one_by_one", {1, 1});
  // Uses the same transpose, tile and reshape as decoderPre() to keep the copies of one position
  // together. Positions 3, 3 with ref[0] = 0.5 become 300 samples of 3.5.
  m.op(t("fp32", "1, 1, ?"), "ids", "reduce_mean(x = x_pre, axes = channels, keep_dims = keep)")
      .op(t("fp32", "1, ?, 1"), "column", "transpose(x = ids, perm = swap)")
      .op(t("fp32", "1, ?, " + std::to_string(perHalfFrame)), "spread", "tile(x = column, reps = reps)")
      .op(t("fp32", "1, ?"), "samples", "reshape(x = spread, shape = flat)")
      .op(t("fp32", "1, 1"), "ref_first", "slice_by_size(x = ref, begin = origin, size = one_by_one)")
      .op(t("fp32", "1, ?"), "waveform", "add(x = samples, y = ref_first)");
  return m.program(t("fp32", "1, 512, ?") + " x_pre, " + t("fp32", "1, 128") + " ref, " + t("fp32", "1, 1, ?") +
                       " har_source",
                   "waveform");
}

// The omit set is matched against the full bundle name, bucket suffix and extension included.
// Without `meta` the bundle's metadata gets no input schema entries.
void writeBundle(const fs::path& folder, const std::string& name, const StyleTTS2ModelOptions& options,
                 const std::string& program, const std::string& meta = modelMetadata({})) {
  if (options.omit.count(name)) return;
  MLModelWriter().write(folder / name, program, meta);
}

}  // namespace

void StyleTTS2ModelBuilder::write(const fs::path& folder, const StyleTTS2ModelOptions& options) {
  // The "?" in a program states no bounds, so the permitted 1 to 512 tokens are given in the
  // metadata.
  const std::string tokens = inputSchemaEntry("tokens", "Int32", "[1, 8]", kTokenRange);
  writeBundle(folder, "text_encoder_fp16.mlmodelc", options, textEncoder(),
              modelMetadata({tokens, inputSchemaEntry("text_mask", "Float32", "[1, 8]", kTokenRange)}));
  // The default BERT keeps all 57 positions in d_en, and the default sampler below is built for
  // the same 57 tokens.
  writeBundle(folder, "bert_fp16.mlmodelc", options, bert(57, 57));
  writeBundle(folder, "ref_encoder_fp16.mlmodelc", options, refEncoder(),
              modelMetadata(
                  {inputSchemaEntry("mel", "Float32", "[1, 1, 80, 64]", "[[1, 1], [1, 1], [80, 80], [1, 4000]]")}));
  writeBundle(folder, "fused_diffusion_sampler_fp16.mlmodelc", options, sampler(57));
  writeBundle(folder, "duration_predictor_fp16.mlmodelc", options, durationPredictor());
  writeBundle(folder, "fused_f0n_har_source.mlmodelc", options, f0nHarSource());
  writeBundle(folder, "decoder_pre_fp16.mlmodelc", options, decoderPre());
  writeBundle(folder, "decoder_upsample_fp16.mlmodelc", options, decoderUpsample());
  if (!options.withBuckets) return;
  for (int bucket : {64, 128, 256}) {
    const std::string suffix = "_t" + std::to_string(bucket) + ".mlmodelc";
    // The condition groups as (bucket == 64 && shortBucket64DEn), so the other buckets keep their
    // full length. This option and emptyBatch64DEn can be combined, giving a d_en of [0, 4, 60].
    const int positions = bucket == 64 && options.shortBucket64DEn ? 60 : bucket;
    const int batch = bucket == 64 && options.emptyBatch64DEn ? 0 : 1;
    writeBundle(folder, "bert_fp16" + suffix, options, bert(bucket, positions, batch));
    writeBundle(folder, "fused_diffusion_sampler_fp16" + suffix, options, sampler(bucket));
  }
}

// Directories themselves get no entry, and keys are relative to `folder`, so they begin with the
// bundle name. A missing folder makes the iterator throw.
std::map<std::string, std::string> StyleTTS2ModelBuilder::files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = readText(entry.path());
  return out;
}

}  // namespace support
