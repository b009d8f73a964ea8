/*
 * Composes the text of two ML Programs and hands it to MLModelWriter. In both, markerActivity
 * turns mel frames into one activity per marker, and arrivalOrder blanks the invalid frames and
 * sorts the columns by first appearance; the streaming program runs packFrames in between to put
 * remembered frames ahead of the new ones. The helpers append to one shared MilText and refer to
 * each other's values by name, so their order matters: arrivalOrder uses the "keep" and "drop"
 * constants that markerActivity defines, and the streaming program uses "remembered" from
 * packFrames.
 */
#include "support/sortformer_model_builder.h"

#include <vector>

#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/speaker_marker_audio.h"

namespace support {
namespace {

constexpr int64_t kMelBands = 128;
constexpr int64_t kSubsampling = 8;
constexpr int64_t kSpeakers = 4;
constexpr int64_t kEmbeddingDims = 512;
constexpr double kSampleRate = 16000;

std::string f32(const std::vector<int64_t>& shape) { return milTensor("fp32", shape); }
std::string i32(const std::vector<int64_t>& shape) { return milTensor("int32", shape); }
std::string flag(const std::vector<int64_t>& shape) { return milTensor("bool", shape); }

std::vector<int64_t> iota(int64_t n) {
  std::vector<int64_t> values;
  for (int64_t k = 0; k < n; ++k) values.push_back(k);
  return values;
}

// The float twin of iota, for places where indices meet fp32 values: frame times and marker ids.
std::vector<float> fiota(int64_t n) {
  std::vector<float> values;
  for (int64_t k = 0; k < n; ++k) values.push_back(float(k));
  return values;
}

// `frameMel` [1, frames, 128] (time-major log-mel, 8 mel frames per output
// frame) → "act" [1, frames / 8, 4], each marker's activity.
void markerActivity(MilText& mil, const std::string& frameMel, int64_t melFrames) {
  // The reshape below keeps the element count, so `melFrames` must be a multiple of 8.
  const int64_t frames = melFrames / kSubsampling;
  std::vector<float> select(size_t(kMelBands * kSpeakers), 0.0f);
  // The matrix is stored row by row, 128 bands by 4 markers, with a single 1 per column, so the
  // matmul below copies each marker's band into its own column. Were marker 2 at band 40, element
  // 40 * 4 + 2 = 162 would be set.
  for (int64_t k = 0; k < kSpeakers; ++k) select[size_t(markerMelBand(int(k), int(kMelBands), kSampleRate) * kSpeakers + k)] = 1;
  // Axis 2 serves both means: first it holds the 8 mel frames of an output frame, and once that
  // axis is dropped it holds the 128 bands. With threshold 4 and slope 2, a contrast of 4 gives an
  // activity of 0.5, 6 gives sigmoid(4), about 0.98, and 2 gives about 0.02.
  mil.ints("frame_shape", {1, frames, kSubsampling, kMelBands})
      .op(f32({1, frames, kSubsampling, kMelBands}), "framed", "reshape(x = " + frameMel + ", shape = frame_shape)")
      .ints("sub_axis", {2})
      .boolScalar("keep", true)
      .boolScalar("drop", false)
      .op(f32({1, frames, kMelBands}), "frame_mel", "reduce_mean(x = framed, axes = sub_axis, keep_dims = drop)")
      .op(f32({1, frames, 1}), "frame_level", "reduce_mean(x = frame_mel, axes = sub_axis, keep_dims = keep)")
      .op(f32({1, frames, kMelBands}), "contrast", "sub(x = frame_mel, y = frame_level)")
      .floats("marker_bands", select, {kMelBands, kSpeakers})
      .op(f32({1, frames, kSpeakers}), "marker_level", "matmul(x = contrast, y = marker_bands)")
      .floatScalar("threshold", SortformerModelBuilder::kActivityThreshold)
      .floatScalar("slope", SortformerModelBuilder::kActivitySlope)
      .op(f32({1, frames, kSpeakers}), "above", "sub(x = marker_level, y = threshold)")
      .op(f32({1, frames, kSpeakers}), "steep", "mul(x = above, y = slope)")
      .op(f32({1, frames, kSpeakers}), "act", "sigmoid(x = steep)");
}

// `activity` [1, T, 4] with validity `valid` (int32 [1]: the first `valid`
// frames count) → "preds" [1, T, 4]: invalid frames zero, columns ordered by
// each marker's first active frame.
void arrivalOrder(MilText& mil, const std::string& activity, const std::string& valid, int64_t frames) {
  // A marker's key is its first frame above 0.5, times 8, plus its id, so markers that start
  // together still get distinct keys. A marker that is never present gets 1e6 as its first frame
  // and sorts last; keys near 8e6 are still exact in fp32. First frames 5, none, 5 and 2 give keys
  // 40, 8000001, 42 and 19. Row i of "earlier" marks the keys below marker i's, and its sum is the
  // marker's rank: here 1, 3, 2 and 0. "permutation" has a 1 at (marker, rank), so the matmul
  // moves each marker's column to its slot.
  mil.ints("frame_index", iota(frames))
      .op(flag({frames}), "is_valid", "less(x = frame_index, y = " + valid + ")")
      .stringScalar("to_float", "fp32")
      .op(f32({frames}), "valid_value", "cast(x = is_valid, dtype = to_float)")
      .ints("column", {1, frames, 1})
      .op(f32({1, frames, 1}), "valid_column", "reshape(x = valid_value, shape = column)")
      .op(f32({1, frames, kSpeakers}), "masked", "mul(x = " + activity + ", y = valid_column)")
      .floatScalar("half", 0.5f)
      .op(flag({1, frames, kSpeakers}), "present", "greater(x = masked, y = half)")
      .floats("frame_time", fiota(frames), {1, frames, 1})
      .floatScalar("never", 1e6f)
      .op(f32({1, frames, kSpeakers}), "onsets", "select(cond = present, a = frame_time, b = never)")
      .ints("time_axis", {1})
      .op(f32({1, kSpeakers}), "first", "reduce_min(x = onsets, axes = time_axis, keep_dims = drop)")
      .floatScalar("eight", 8.0f)
      .floats("marker_id", fiota(kSpeakers), {1, kSpeakers})
      .op(f32({1, kSpeakers}), "first_scaled", "mul(x = first, y = eight)")
      .op(f32({1, kSpeakers}), "order_key", "add(x = first_scaled, y = marker_id)")
      .ints("key_column", {kSpeakers, 1})
      .op(f32({kSpeakers, 1}), "own_key", "reshape(x = order_key, shape = key_column)")
      .op(flag({kSpeakers, kSpeakers}), "earlier", "less(x = order_key, y = own_key)")
      .op(f32({kSpeakers, kSpeakers}), "earlier_value", "cast(x = earlier, dtype = to_float)")
      .ints("other_axis", {1})
      .op(f32({kSpeakers, 1}), "rank", "reduce_sum(x = earlier_value, axes = other_axis, keep_dims = keep)")
      .op(flag({kSpeakers, kSpeakers}), "slot_of", "equal(x = rank, y = marker_id)")
      .op(f32({kSpeakers, kSpeakers}), "permutation", "cast(x = slot_of, dtype = to_float)")
      .op(f32({1, frames, kSpeakers}), "preds", "matmul(x = masked, y = permutation)");
}

// The cache and FIFO frames' stored activities, then the chunk's, packed:
// index i reads cache frame i below `spkcache_lengths`, then FIFO frames,
// then chunk frames.
void packFrames(MilText& mil, int64_t cache, int64_t fifo, int64_t chunk) {
  // "stacked" holds the three blocks at their full sizes, and "source" maps each packed slot to a
  // row of it, skipping the unused tails. With sizes 188, 40 and 14 and lengths 10 and 5, slot 3
  // reads row 3, slot 12 reads 12 - 10 + 188 = 190, and slot 15 reads 15 - 15 + 228 = 228. Slots
  // past the chunk would point beyond the end, such as slot 241 at row 454; the clamp keeps gather
  // in range, and arrivalOrder later zeroes those frames. The slices take the first four embedding
  // values, where the activities are stored.
  const int64_t total = cache + fifo + chunk;
  mil.ints("origin", {0, 0, 0})
      .ints("cache_size", {1, cache, kSpeakers})
      .ints("fifo_size", {1, fifo, kSpeakers})
      .op(f32({1, cache, kSpeakers}), "cache_act", "slice_by_size(x = spkcache, begin = origin, size = cache_size)")
      .op(f32({1, fifo, kSpeakers}), "fifo_act", "slice_by_size(x = fifo, begin = origin, size = fifo_size)")
      .intScalar("frame_axis", 1)
      .boolScalar("no", false)
      .op(f32({1, total, kSpeakers}), "stacked",
          "concat(axis = frame_axis, interleave = no, values = (cache_act, fifo_act, act))")
      .ints("slot", iota(total))
      .op(i32({1}), "remembered", "add(x = spkcache_lengths, y = fifo_lengths)")
      .op(flag({total}), "in_cache", "less(x = slot, y = spkcache_lengths)")
      .op(flag({total}), "in_fifo", "less(x = slot, y = remembered)")
      .intScalar("fifo_start", cache)
      .intScalar("chunk_start", cache + fifo)
      .op(i32({total}), "past_cache", "sub(x = slot, y = spkcache_lengths)")
      .op(i32({total}), "from_fifo", "add(x = past_cache, y = fifo_start)")
      .op(i32({total}), "past_fifo", "sub(x = slot, y = remembered)")
      .op(i32({total}), "from_chunk", "add(x = past_fifo, y = chunk_start)")
      .op(i32({total}), "after_cache", "select(cond = in_fifo, a = from_fifo, b = from_chunk)")
      .op(i32({total}), "source", "select(cond = in_cache, a = slot, b = after_cache)")
      .intScalar("last", total - 1)
      .intScalar("zero", 0)
      .op(i32({total}), "source_low", "minimum(x = source, y = last)")
      .op(i32({total}), "source_index", "maximum(x = source_low, y = zero)")
      .op(f32({1, total, kSpeakers}), "packed", "gather(x = stacked, indices = source_index, axis = frame_axis)");
}

std::string streamingProgram(const SortformerModelOptions& o) {
  // Context frames count as chunk frames throughout. The default options give 14 frames, 112 mel
  // frames and 188 + 40 + 14 = 242 packed frames.
  const int64_t frames = o.chunkLen + o.chunkLeftContext + o.chunkRightContext;
  const int64_t melFrames = frames * kSubsampling;
  const int64_t total = o.spkcacheLen + o.fifoLen + frames;
  MilText mil;
  markerActivity(mil, "chunk", melFrames);
  packFrames(mil, o.spkcacheLen, o.fifoLen, frames);
  // Adding 7 before the division rounds up, so a partly filled output frame counts as valid: 104
  // mel frames give 13, 105 give 14.
  mil.intScalar("round_up", kSubsampling - 1)
      .intScalar("per_frame", kSubsampling)
      .op(i32({1}), "padded_length", "add(x = chunk_lengths, y = round_up)")
      .op(i32({1}), o.lengthsName, "floor_div(x = padded_length, y = per_frame)")
      .op(i32({1}), "valid_frames", "add(x = remembered, y = " + o.lengthsName + ")");
  arrivalOrder(mil, "packed", "valid_frames", total);
  // arrivalOrder's result has the fixed name "preds"; identity republishes it under the configured
  // output name. "widen" holds a before and after pair for each axis, so only the end of the last
  // one grows, by 508 values from 4 to 512.
  mil.op(f32({1, total, kSpeakers}), o.predsName, "identity(x = preds)")
      .ints("widen", {0, 0, 0, 0, 0, kEmbeddingDims - kSpeakers})
      .stringScalar("pad_mode", "constant")
      .floatScalar("pad_value", 0.0f);
  // The op that makes the final value must carry the output's name. When a cast to fp16 follows,
  // the padded fp32 value therefore takes an internal name.
  const std::string embeddings = o.halfEmbeddings ? "embeddings" : o.embeddingsName;
  // The embeddings come from "act", which is in marker order and not in slot order. Columns in a
  // returned cache or FIFO thus keep their meaning from call to call, and the slots are worked out
  // afresh from all the packed frames.
  mil.op(f32({1, frames, kEmbeddingDims}), embeddings,
         "pad(x = act, pad = widen, mode = pad_mode, constant_val = pad_value)");
  if (o.halfEmbeddings) {
    mil.stringScalar("to_half", "fp16")
        .op(milTensor("fp16", {1, frames, kEmbeddingDims}), o.embeddingsName, "cast(x = embeddings, dtype = to_half)");
  }
  // "fifo" and "spkcache" are declared at the full 512 values per frame, the width of the
  // embeddings returned, though packFrames reads four.
  const std::string params = f32({1, melFrames, kMelBands}) + " chunk, " + i32({1}) + " chunk_lengths, " +
                             f32({1, o.fifoLen, kEmbeddingDims}) + " fifo, " + i32({1}) + " fifo_lengths, " +
                             f32({1, o.spkcacheLen, kEmbeddingDims}) + " spkcache, " + i32({1}) + " spkcache_lengths";
  return mil.program(params, o.predsName + ", " + o.lengthsName + ", " + o.embeddingsName);
}

std::string offlineProgram(const OfflineSortformerModelOptions& o) {
  constexpr int64_t kWindowMelFrames = 3072;
  constexpr int64_t kWindowFrames = kWindowMelFrames / kSubsampling;
  MilText mil;
  // The input has bands before time, while markerActivity expects time before bands.
  mil.ints("to_time_major", {0, 2, 1})
      .op(f32({1, kWindowMelFrames, kMelBands}), "time_major", "transpose(x = mel, perm = to_time_major)");
  markerActivity(mil, "time_major", kWindowMelFrames);
  mil.intScalar("round_up", kSubsampling - 1)
      .intScalar("per_frame", kSubsampling)
      .op(i32({1}), "padded_length", "add(x = mel_length, y = round_up)")
      .op(i32({1}), "valid_frames", "floor_div(x = padded_length, y = per_frame)");
  // Arrival order is settled over all 384 frames before the slice below, so a smaller
  // `outputFrames` shortens the output without changing the slots. It can be at most 384.
  arrivalOrder(mil, "act", "valid_frames", kWindowFrames);
  mil.ints("out_origin", {0, 0, 0})
      .ints("out_size", {1, o.outputFrames, kSpeakers})
      .op(f32({1, o.outputFrames, kSpeakers}), "speaker_preds",
          "slice_by_size(x = preds, begin = out_origin, size = out_size)");
  return mil.program(f32({1, kMelBands, kWindowMelFrames}) + " mel, " + i32({1}) + " mel_length", "speaker_preds");
}

}  // namespace

// Entries come out in the map's key order. Keys and values are written as they are, so they must
// hold nothing that JSON would need escaped; an empty map gives an empty object.
std::string metadataJson(const std::map<std::string, std::string>& userDefined) {
  std::string entries;
  for (const auto& [key, value] : userDefined)
    entries += (entries.empty() ? "" : ", ") + ("\"" + key + "\" : \"" + value + "\"");
  return "[{\"userDefinedMetadata\" : {" + entries + "}}]";
}

std::map<std::string, std::string> SortformerModelBuilder::sizeMetadata(const SortformerModelOptions& o) {
  return {{"chunk_len", std::to_string(o.chunkLen)},
          {"chunk_left_context", std::to_string(o.chunkLeftContext)},
          {"chunk_right_context", std::to_string(o.chunkRightContext)},
          {"fifo_len", std::to_string(o.fifoLen)},
          {"spkcache_len", std::to_string(o.spkcacheLen)}};
}

void SortformerModelBuilder::writeStreaming(const std::filesystem::path& folder, const SortformerModelOptions& options) {
  // Only absent metadata falls back to the sizes; a map that is present but empty is written as
  // empty.
  MLModelWriter().write(folder, streamingProgram(options), metadataJson(options.metadata.value_or(sizeMetadata(options))));
}

void SortformerModelBuilder::writeOffline(const std::filesystem::path& folder,
                                          const OfflineSortformerModelOptions& options) {
  MLModelWriter().write(folder, offlineProgram(options));
}

}  // namespace support
