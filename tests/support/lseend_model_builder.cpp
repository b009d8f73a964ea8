/*
 * Builds a diarisation model whose speaker probabilities can be predicted from marker tones: each
 * speaker has one mel band, and the band's level above the frame average drives a sigmoid. Output
 * lags input by kConvDelay frames, and the frames held back travel in cnn_window. The model keeps
 * no state itself, so the caller must pass each "_new" output back as the matching input of the
 * next call. write() stores this program with a JSON configuration in its metadata.
 */
#include "support/lseend_model_builder.h"

#include <vector>

#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/speaker_marker_audio.h"

namespace support {
namespace {

constexpr int64_t kMels = 64;
constexpr int64_t kContext = 10;
constexpr int64_t kSubsampling = 10;
// Equals 10 * kT + 11: program() skips the first 10 frames as context and uses the next 10 * kT,
// leaving one at the end.
constexpr int64_t kMelFrames = (LSEENDModelBuilder::kChunkFrames - 1) * kSubsampling + 2 * kContext + 1;
constexpr int64_t kT = LSEENDModelBuilder::kChunkFrames;
constexpr int64_t kS = LSEENDModelBuilder::kSpeakers;
// Must equal kConvDelay * kSpeakers, because the held-back frames are reshaped between one column
// of kUnits values and a [kConvDelay, kSpeakers] block.
constexpr int64_t kUnits = 8;
constexpr float kThreshold = 2.0f;
// Sets how sharply a speaker switches: a marker level of 2 gives 0.5, 3 gives sigmoid(4), about
// 0.98, and 1 gives about 0.02.
constexpr float kSlope = 4.0f;

std::string f32(const std::vector<int64_t>& shape) { return milTensor("fp32", shape); }

std::string program(const LSEENDModelOptions& options) {
  // A mels by speakers matrix with a single 1 per column, so the matmul copies each speaker's own
  // band into that speaker's column.
  std::vector<float> select(size_t(kMels * kS), 0.0f);
  for (int k = 0; k < kS; ++k)
    select[size_t(markerMelBand(k, int(kMels), LSEENDModelBuilder::kSampleRate) * kS + k)] = 1;
  // `sub_axis` is used twice: on the framed tensor axis 2 is the ten mel frames, and on the
  // averaged one it is the mel bands. Subtracting the band average cancels any level common to all
  // bands, so overall loudness does not activate a speaker.
  MilText mil;
  // The chunk's own frames, ten mel frames per output frame.
  mil.ints("own_begin", {0, kContext, 0})
      .ints("own_size", {1, kT * kSubsampling, kMels})
      .op(f32({1, kT * kSubsampling, kMels}), "own", "slice_by_size(x = features, begin = own_begin, size = own_size)")
      .ints("framed_shape", {1, kT, kSubsampling, kMels})
      .op(f32({1, kT, kSubsampling, kMels}), "framed", "reshape(x = own, shape = framed_shape)")
      .ints("sub_axis", {2})
      .boolScalar("keep", true)
      .boolScalar("drop", false)
      .op(f32({1, kT, kMels}), "frame_mel", "reduce_mean(x = framed, axes = sub_axis, keep_dims = drop)")
      .op(f32({1, kT, 1}), "frame_level", "reduce_mean(x = frame_mel, axes = sub_axis, keep_dims = keep)")
      .op(f32({1, kT, kMels}), "contrast", "sub(x = frame_mel, y = frame_level)")
      .floats("marker_bands", select, {kMels, kS})
      .op(f32({1, kT, kS}), "marker_level", "matmul(x = contrast, y = marker_bands)")
      .floatScalar("threshold", kThreshold)
      .floatScalar("slope", kSlope)
      .op(f32({1, kT, kS}), "above", "sub(x = marker_level, y = threshold)")
      .op(f32({1, kT, kS}), "steep", "mul(x = above, y = slope)")
      .op(f32({1, kT, kS}), "act", "sigmoid(x = steep)");
  // Delay by two frames: the previous chunk's last two come first.
  const int64_t D = LSEENDModelBuilder::kConvDelay;
  // Column 0 of cnn_window carries the previous chunk's tail, and the zero columns only fill the
  // window to its 2 * D width. With a zeroed window the first D output frames are therefore 0.
  // valid_mask silences the delayed output but not the tail handed on to the next call.
  mil.ints("held_begin", {0, 0, 0})
      .ints("held_size", {1, kUnits, 1})
      .op(f32({1, kUnits, 1}), "held", "slice_by_size(x = cnn_window, begin = held_begin, size = held_size)")
      .ints("tail_shape", {1, D, kS})
      .op(f32({1, D, kS}), "previous", "reshape(x = held, shape = tail_shape)")
      .ints("head_begin", {0, 0, 0})
      .ints("head_size", {1, kT - D, kS})
      .op(f32({1, kT - D, kS}), "head", "slice_by_size(x = act, begin = head_begin, size = head_size)")
      .intScalar("frame_axis", 1)
      .op(f32({1, kT, kS}), "delayed", "concat(axis = frame_axis, interleave = drop, values = (previous, head))")
      .ints("mask_shape", {1, kT, 1})
      .op(f32({1, kT, 1}), "mask_column", "reshape(x = valid_mask, shape = mask_shape)")
      .op(f32({1, kT, kS}), "probs", "mul(x = delayed, y = mask_column)")
      .ints("tail_begin", {0, kT - D, 0})
      .op(f32({1, D, kS}), "tail", "slice_by_size(x = act, begin = tail_begin, size = tail_shape)")
      .ints("column_shape", {1, kUnits, 1})
      .op(f32({1, kUnits, 1}), "tail_column", "reshape(x = tail, shape = column_shape)")
      .floats("spare", std::vector<float>(size_t(kUnits * (2 * D - 1)), 0.0f), {1, kUnits, 2 * D - 1})
      .intScalar("window_axis", 2)
      .op(f32({1, kUnits, 2 * D}), "cnn_window_new",
          "concat(axis = window_axis, interleave = drop, values = (tail_column, spare))");
  // The state counts the calls; the rest passes through.
  mil.floatScalar("one", 1.0f);
  // Returns the counter as [1, 2] although the enc_scale input is [1, 1], so the output cannot be
  // fed back unchanged.
  if (options.misshapenState) {
    mil.op(f32({1, 1}), "counted", "add(x = enc_scale, y = one)")
        .intScalar("pair_axis", 1)
        .op(f32({1, 2}), "enc_scale_new", "concat(axis = pair_axis, interleave = drop, values = (counted, counted))");
  } else {
    // Starting from 0, three calls with the state fed back leave 3 here.
    mil.op(f32({1, 1}), "enc_scale_new", "add(x = enc_scale, y = one)");
  }
  // The identity operations give each unchanged state an output name distinct from its input.
  mil.op(f32({1, 1, 2, 4, 4}), "enc_kv_new", "identity(x = enc_kv)")
      .op(f32({1, 1, 3, kUnits}), "enc_conv_cache_new", "identity(x = enc_conv_cache)")
      .op(f32({1, kS, 2, 4, 4}), "dec_kv_new", "identity(x = dec_kv)")
      .op(f32({1, 1}), "dec_scale_new", "identity(x = dec_scale)");
  const std::string inputs = f32({1, kMelFrames, kMels}) + " features, " + f32({1, 1, 2, 4, 4}) + " enc_kv, " +
                             f32({1, 1}) + " enc_scale, " + f32({1, 1, 3, kUnits}) + " enc_conv_cache, " +
                             f32({1, kUnits, 2 * D}) + " cnn_window, " + f32({1, kS, 2, 4, 4}) + " dec_kv, " +
                             f32({1, 1}) + " dec_scale, " + f32({kT}) + " valid_mask";
  return mil.program(inputs,
                     "probs, enc_kv_new, enc_scale_new, enc_conv_cache_new, cnn_window_new, dec_kv_new, dec_scale_new");
}

}  // namespace

// Sizes shared with the program come from the same constants, so the two agree. The 0.1 s frame is
// written out by hand: 80 * 10 = 800 samples, which is 0.1 s at 8000 Hz, so it must follow a
// change of hop, subsampling or rate.
nlohmann::json LSEENDModelBuilder::defaultConfig() {
  return {{"chunk_size", kChunkFrames}, {"frame_duration_seconds", 0.1}, {"max_speakers", kSpeakers},
          {"sample_rate", kSampleRate}, {"max_nspks", kSpeakers},        {"hop_length", 80},
          {"win_length", 512},          {"n_mels", kMels},               {"context_size", kContext},
          {"subsampling", kSubsampling}, {"conv_delay", kConvDelay},     {"n_units", kUnits},
          {"n_heads", 2},               {"enc_n_layers", 1},             {"dec_n_layers", 1},
          {"conv_kernel_size", 3}};
}

void LSEENDModelBuilder::write(const std::filesystem::path& folder, const LSEENDModelOptions& options) {
  nlohmann::json metadata = nlohmann::json::array();
  nlohmann::json user = nlohmann::json::object();
  // The configuration is stored as a string of JSON text, not a nested object. omitConfig wins
  // over a supplied config, which otherwise replaces the default whole.
  if (!options.omitConfig) user["config"] = options.config.value_or(defaultConfig().dump());
  user["kind"] = "ls-eend stand-in";
  metadata.push_back({{"userDefinedMetadata", user}});
  MLModelWriter().write(folder, program(options), metadata.dump());
}

}  // namespace support
