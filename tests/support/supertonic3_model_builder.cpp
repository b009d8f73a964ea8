/*
 * Generates the four kinds of model in a text-to-speech chain as small ML program texts and writes
 * them with the two JSON files they are used with. The estimator marks each unmasked latent frame
 * with the number of the step just done, and the vocoder turns that mark into samples, so the
 * audio shows how many steps ran and which frames were masked. write() picks the estimator files
 * from the variant string, and writeModel() and writeFile() skip omitted names. writeVoiceStyle()
 * is separate and writes a single style file wherever it is told.
 */
#include "support/supertonic3_model_builder.h"

#include <vector>

#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using Builder = Supertonic3ModelBuilder;

const std::string C = std::to_string(Builder::kChannels);
const std::string kTextInputs = "tensor<int32, [1, 128]> text_ids, tensor<fp32, [1, 1, 128]> text_mask";

std::string t(const std::string& dtype, const std::string& dims) { return "tensor<" + dtype + ", [" + dims + "]>"; }

// Sums the mask over both of its non-batch axes: 50 marked slots give 0.5 seconds. The ids and the
// style do not affect the result.
std::string durationPredictor(bool fp16) {
  MilText m;
  m.ints("all", {1, 2}).boolScalar("drop", false).floatScalar("per_slot", Builder::kSecondsPerSlot);
  m.stringScalar("to16", "fp16");
  m.op(t("fp32", "1"), "slots", "reduce_sum(x = text_mask, axes = all, keep_dims = drop)");
  // Both branches name their output "duration", so only its type differs. Half precision rounds:
  // 30 slots give about 0.30005 instead of 0.3.
  if (fp16) {
    m.op(t("fp32", "1"), "seconds", "mul(x = slots, y = per_slot)")
        .op(t("fp16", "1"), "duration", "cast(x = seconds, dtype = to16)");
  } else {
    m.op(t("fp32", "1"), "duration", "mul(x = slots, y = per_slot)");
  }
  return m.program(kTextInputs + ", " + t("fp32", "1, 8, 16") + " style_dp", "duration");
}

// Stretches the mask [1, 1, 128] over 256 rows by broadcasting, so marked slots read 1 in every
// row and the others 0.
std::string textEncoder() {
  MilText m;
  m.floats("ones", std::vector<float>(256, 1.0f), {1, 256, 1});
  m.op(t("fp32", "1, 256, 128"), "text_emb", "mul(x = text_mask, y = ones)");
  return m.program(kTextInputs + ", " + t("fp32", "1, 50, 256") + " style_ttl", "text_emb");
}

// `frames`: the fixed latent length of a bucket, or "?" for a dynamic one.
std::string vectorEstimator(const std::string& frames) {
  // The result does not depend on the latent passed in, only on the mask and current_step.
  // Counting from 0, the fifth step has current_step 4 and writes 5 into each unmasked frame;
  // masked frames are 0.
  MilText m;
  m.floatScalar("one", 1.0f).ints("flat", {1, 1, 1}).floats("ones", std::vector<float>(Builder::kChannels, 1.0f),
                                                               {1, Builder::kChannels, 1});
  m.op(t("fp32", "1"), "next_step", "add(x = current_step, y = one)")
      .op(t("fp32", "1, 1, 1"), "step", "reshape(x = next_step, shape = flat)")
      .op(t("fp32", "1, 1, " + frames), "row", "mul(x = latent_mask, y = step)")
      .op(t("fp32", "1, " + C + ", " + frames), "denoised_latent", "mul(x = row, y = ones)");
  return m.program(t("fp32", "1, " + C + ", " + frames) + " noisy_latent, " + t("fp32", "1, 256, 128") +
                       " text_emb, " + t("fp32", "1, 50, 256") + " style_ttl, " + t("fp32", "1, 1, " + frames) +
                       " latent_mask, " + t("fp32", "1, 1, 128") + " text_mask, " + t("fp32", "1") +
                       " current_step, " + t("fp32", "1") + " total_step",
                   "denoised_latent");
}

// Puts each frame's mean in its own row before tiling, so its copies stay together: frames 5, 0
// give 3072 samples of 5, then 3072 of silence.
std::string vocoder() {
  MilText m;
  m.ints("channels", {1}).boolScalar("keep", true).ints("swap", {0, 2, 1});
  m.ints("reps", {1, 1, Builder::kSamplesPerFrame}).ints("flat", {1, -1});
  m.op(t("fp32", "1, 1, ?"), "means", "reduce_mean(x = latent, axes = channels, keep_dims = keep)")
      .op(t("fp32", "1, ?, 1"), "column", "transpose(x = means, perm = swap)")
      .op(t("fp32", "1, ?, " + std::to_string(Builder::kSamplesPerFrame)), "spread", "tile(x = column, reps = reps)")
      .op(t("fp32", "1, ?"), "wav", "reshape(x = spread, shape = flat)");
  return m.program(t("fp32", "1, " + C + ", ?") + " latent", "wav");
}

// `name` may contain a subfolder, and the omit set must hold that same relative path.
void writeModel(const fs::path& folder, const std::string& name, const Supertonic3ModelOptions& options,
                const std::string& program) {
  if (options.omit.count(name)) return;
  MLModelWriter().write(folder / name, program, modelMetadata());
}

void writeFile(const fs::path& folder, const std::string& name, const Supertonic3ModelOptions& options,
               const std::string& text) {
  if (options.omit.count(name)) return;
  writeText(folder / name, text);
}

// Writes a three-level JSON array of 0.5, stopping after `values` numbers in total but still
// opening and closing every row. nested(1, 2, 3, 4) gives [[[0.5,0.5,0.5],[0.5]]]. A count above
// planes · rows · width has no further effect.
std::string nested(int planes, int rows, int width, int values) {
  std::string data = "[";
  int written = 0;
  for (int p = 0; p < planes; ++p) {
    data += p ? ",[" : "[";
    for (int r = 0; r < rows; ++r) {
      data += r ? ",[" : "[";
      for (int i = 0; i < width && written < values; ++i, ++written) data += (i ? ",0.5" : "0.5");
      data += "]";
    }
    data += "]";
  }
  return data + "]";
}

}  // namespace

void Supertonic3ModelBuilder::write(const fs::path& folder, const Supertonic3ModelOptions& options) {
  writeModel(folder, "TextEncoder.mlmodelc", options, textEncoder());
  writeModel(folder, "DurationPredictor.mlmodelc", options, durationPredictor(options.durationFp16));
  writeModel(folder, "Vocoder.mlmodelc", options, vocoder());
  // rfind(prefix, 0) == 0 tests for a prefix, and substr(4) drops it: "dyn-abc" writes
  // VectorEstimator_abc. No variant, or one with neither prefix, ends in the plain
  // VectorEstimator.
  const std::string variant = options.veVariant.value_or("");
  if (variant.rfind("dyn-", 0) == 0) {
    writeModel(folder, "VectorEstimatorVariants/VectorEstimator_" + variant.substr(4) + ".mlmodelc", options,
               vectorEstimator("?"));
  } else if (variant.rfind("ane-", 0) == 0) {
    // Each fixed latent length needs its own model, so an "ane-" variant writes three files.
    for (int bucket : {128, 256, 512})
      writeModel(folder,
                 "VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) + "_" + variant.substr(4) +
                     ".mlmodelc",
                 options, vectorEstimator(std::to_string(bucket)));
  } else {
    writeModel(folder, "VectorEstimator.mlmodelc", options, vectorEstimator("?"));
  }
  // These numbers have to agree with the constants: 24 · 6 = 144 is kChannels and 512 · 6 = 3072
  // is kSamplesPerFrame.
  writeFile(folder, "tts.json", options,
            "{\"ae\": {\"sample_rate\": 44100, \"base_chunk_size\": 512}, "
            "\"ttl\": {\"chunk_compress_factor\": 6, \"latent_dim\": 24}}");
  // Entry i holds i, so a code point maps to itself; length 3 gives [0,1,2] and length 0 an empty
  // array.
  std::string indexer = "[";
  for (int i = 0; i < options.indexerLength; ++i) indexer += (i ? "," : "") + std::to_string(i);
  writeFile(folder, "unicode_indexer.json", options, indexer + "]");
}

// The dims stay [1, 50, 256] whatever ttlValues is, so a smaller count gives a file whose data and
// dims disagree. With 300 values, the rows hold 256, 44 and then none.
void Supertonic3ModelBuilder::writeVoiceStyle(const fs::path& file, int ttlValues) {
  writeText(file, "{\"style_ttl\": {\"data\": " + nested(1, 50, 256, ttlValues) +
                      ", \"dims\": [1, 50, 256], \"type\": \"float32\"}, \"style_dp\": {\"data\": " +
                      nested(1, 8, 16, 8 * 16) + ", \"dims\": [1, 8, 16], \"type\": \"float32\"}}");
}

std::map<std::string, std::string> Supertonic3ModelBuilder::files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = readText(entry.path());
  return out;
}

}  // namespace support
