/*
 * Writes two small diarization models whose results follow from marker tones in the audio. Both
 * share one front end: a convolution with windowed cosine and sine kernels measures each marker's
 * power per frame, and a sigmoid turns it into an activity between 0 and 1. The segmentation model
 * scores seven speaker combinations per frame from these activities. The embedding model weights
 * fixed marker directions by how much each marker is active under a mask. The kernels are added to
 * the weight file first, because the program text needs their offset.
 */
#include "support/online_diarizer_model_builder.h"

#include <cmath>

#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/speaker_marker_audio.h"

namespace support {
namespace {

constexpr int64_t kWindow = 160000;
constexpr int64_t kFrameSamples = 991;
// With valid padding a window yields floor((160000 - 991) / 270) + 1 = 589 frames. kFrames has to
// equal this, since the op types and reshapes state it outright.
constexpr int64_t kFrameStep = 270;
constexpr int64_t kMarkers = 3;
constexpr int64_t kDims = 256;
// ln of the power of a tone filling half a frame: (A * sum(w) / 2)^2 / 4.
constexpr float kActiveLogPower = 7.2f;
// Steepness of the sigmoid around the active level: a log power of 8.2 gives sigmoid(2), about
// 0.88, and 6.2 gives about 0.12.
constexpr float kSlope = 2.0f;

std::string f32(const std::vector<int64_t>& shape) { return milTensor("fp32", shape); }

// Kernels [6, 1, 991]: for marker k, rows 2k and 2k + 1 are the
// Hann-windowed cosine and sine of its frequency at 16 kHz.
std::vector<float> markerKernels() {
  // Filled in row-major order, marker, phase, sample, to match the [6, 1, 991] shape declared for
  // the blob.
  std::vector<float> kernels;
  for (int64_t k = 0; k < kMarkers; ++k) {
    // Radians per sample.
    const double omega = 2 * M_PI * kMarkerFrequencies[size_t(k)] / 16000.0;
    for (int phase = 0; phase < 2; ++phase) {
      for (int64_t n = 0; n < kFrameSamples; ++n) {
        const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * double(n) / double(kFrameSamples - 1));
        kernels.push_back(float(hann * (phase == 0 ? std::cos(omega * double(n)) : std::sin(omega * double(n)))));
      }
    }
  }
  return kernels;
}

// `signal` [rows, 1, 160000] → "act" [rows, 3, 589], each marker's activity.
void markerActivity(MilText& mil, const std::string& signal, int64_t rows, uint64_t kernelOffset) {
  // Squaring and adding the cosine and sine responses gives a power that does not depend on where
  // in its cycle the tone meets the frame. Rows 2k and 2k + 1 lie side by side, so a plain reshape
  // to [rows, 3, 2, frames] pairs them. The small floor keeps the logarithm finite in silence:
  // ln(1e-6) is about -13.8, which the sigmoid maps to nearly 0. The value names are fixed, so a
  // program can hold this part only once, and embeddingProgram reuses "act", "tiny", "drop" and
  // "keep".
  mil.blobFloats("kernels", {2 * kMarkers, 1, kFrameSamples}, kernelOffset)
      .ints("frame_step", {kFrameStep})
      .ints("no_dilation", {1})
      .intScalar("one_group", 1)
      .stringScalar("valid", "valid")
      .op(f32({rows, 2 * kMarkers, OnlineDiarizerModelBuilder::kFrames}), "responses",
          "conv(dilations = no_dilation, groups = one_group, pad_type = valid, strides = frame_step, weight = kernels, x = " +
              signal + ")")
      .op(f32({rows, 2 * kMarkers, OnlineDiarizerModelBuilder::kFrames}), "squared", "square(x = responses)")
      .ints("pairs", {rows, kMarkers, 2, OnlineDiarizerModelBuilder::kFrames})
      .op(f32({rows, kMarkers, 2, OnlineDiarizerModelBuilder::kFrames}), "paired", "reshape(x = squared, shape = pairs)")
      .ints("phase_axis", {2})
      .boolScalar("drop", false)
      .boolScalar("keep", true)
      .op(f32({rows, kMarkers, OnlineDiarizerModelBuilder::kFrames}), "power",
          "reduce_sum(x = paired, axes = phase_axis, keep_dims = drop)")
      .floatScalar("tiny", 1e-6f)
      .op(f32({rows, kMarkers, OnlineDiarizerModelBuilder::kFrames}), "floored", "add(x = power, y = tiny)")
      .op(f32({rows, kMarkers, OnlineDiarizerModelBuilder::kFrames}), "level", "log(x = floored)")
      .floatScalar("active_level", kActiveLogPower)
      .floatScalar("slope", kSlope)
      .op(f32({rows, kMarkers, OnlineDiarizerModelBuilder::kFrames}), "above", "sub(x = level, y = active_level)")
      .op(f32({rows, kMarkers, OnlineDiarizerModelBuilder::kFrames}), "steep", "mul(x = above, y = slope)")
      .op(f32({rows, kMarkers, OnlineDiarizerModelBuilder::kFrames}), "act", "sigmoid(x = steep)");
}

// Class c of the powerset table against the active set: +1 for each marker
// that agrees, -1 for each that does not; the matching class scores highest.
std::vector<float> powersetAgreement() {
  // Columns are classes: silence, the three single markers, then the three pairs. With markers 0
  // and 1 active the signs are (1, 1, -1), so class {1, 1, 0} scores 3 and {1, 0, 0} scores 1.
  // Three active markers have no class of their own; the pairs then tie at 1.
  const int members[7][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
  std::vector<float> table;
  // The marker loop is outside so that each row holds one marker's seven signs, as the matmul with
  // [frames, 3] needs.
  for (int64_t k = 0; k < kMarkers; ++k)
    for (const auto& member : members) table.push_back(member[k] ? 1.0f : -1.0f);
  return table;  // [3, 7]
}

std::string segmentationProgram(uint64_t kernelOffset) {
  constexpr int64_t F = OnlineDiarizerModelBuilder::kFrames;
  MilText mil;
  markerActivity(mil, "audio", 1, kernelOffset);
  // Maps activity from 0..1 to -1..1, so an undecided 0.5 adds nothing to a class score. The
  // transpose then puts the markers last for the matmul.
  mil.floatScalar("two", 2.0f)
      .floatScalar("one", 1.0f)
      .op(f32({1, kMarkers, F}), "doubled", "mul(x = act, y = two)")
      .op(f32({1, kMarkers, F}), "signs", "sub(x = doubled, y = one)")
      .ints("to_frames", {0, 2, 1})
      .op(f32({1, F, kMarkers}), "frame_signs", "transpose(x = signs, perm = to_frames)")
      .floats("agreement", powersetAgreement(), {kMarkers, 7})
      .op(f32({1, F, 7}), "segments", "matmul(x = frame_signs, y = agreement)");
  return mil.program(f32({1, 1, kWindow}) + " audio", "segments");
}

// Each of the three rows pairs a waveform with its own mask and yields one vector, a mix of the
// marker directions in proportion to their activity under that mask.
std::string embeddingProgram(uint64_t kernelOffset, int maskFrames, bool omitEmbedding) {
  constexpr int64_t F = OnlineDiarizerModelBuilder::kFrames;
  // The rows are joined end to end into the [3, 256] matrix that the last matmul uses.
  std::vector<float> directions;
  for (int k = 0; k < kMarkers; ++k) {
    const auto row = OnlineDiarizerModelBuilder::markerEmbedding(k);
    directions.insert(directions.end(), row.begin(), row.end());
  }
  MilText mil;
  // The convolution needs a channel axis, so [3, 160000] becomes [3, 1, 160000].
  mil.ints("rows", {3, 1, kWindow}).op(f32({3, 1, kWindow}), "signal", "reshape(x = waveform, shape = rows)");
  markerActivity(mil, "signal", 3, kernelOffset);
  // A mask of another length than the frames is cut or zero-extended to them.
  mil.ints("mask_column", {3, 1, maskFrames}).op(f32({3, 1, maskFrames}), "mask_rows", "reshape(x = mask, shape = mask_column)");
  std::string mask = "mask_rows";
  // Cutting and padding are both emitted, and one of them changes nothing: 400 mask frames are
  // kept whole and padded by 189, while 600 are cut to 589 and padded by 0. The pad list holds a
  // before and after amount per axis, so only the end of the last axis grows.
  if (maskFrames != F) {
    mil.ints("mask_origin", {0, 0, 0})
        .ints("mask_size", {3, 1, std::min<int64_t>(maskFrames, F)})
        .op(f32({3, 1, std::min<int64_t>(maskFrames, F)}), "mask_cut",
            "slice_by_size(x = mask_rows, begin = mask_origin, size = mask_size)")
        .ints("mask_widen", {0, 0, 0, 0, 0, std::max<int64_t>(0, F - maskFrames)})
        .stringScalar("pad_mode", "constant")
        .floatScalar("pad_value", 0.0f)
        .op(f32({3, 1, F}), "mask_fit", "pad(x = mask_cut, pad = mask_widen, mode = pad_mode, constant_val = pad_value)");
    mask = "mask_fit";
  }
  // Only the output's name changes; the vector is computed the same way.
  const std::string output = omitEmbedding ? "speaker_vector" : "embedding";
  // The mask's single middle row broadcasts over the three markers. If a mask covers 100 frames,
  // with marker 0 active in 60 and marker 1 in 20, the shares are 0.6 and 0.2 and the mix is 0.75
  // and 0.25. An all-zero mask gives a zero vector, because the small floors keep both divisions
  // from being 0 / 0.
  mil.op(f32({3, kMarkers, F}), "masked", "mul(x = act, y = " + mask + ")")
      .ints("frame_axis", {2})
      .op(f32({3, kMarkers}), "active_frames", "reduce_sum(x = masked, axes = frame_axis, keep_dims = drop)")
      .op(f32({3, 1}), "mask_total", "reduce_sum(x = " + mask + ", axes = frame_axis, keep_dims = drop)")
      .op(f32({3, 1}), "mask_floor", "add(x = mask_total, y = tiny)")
      .op(f32({3, kMarkers}), "shares", "real_div(x = active_frames, y = mask_floor)")
      .ints("marker_axis", {1})
      .op(f32({3, 1}), "share_total", "reduce_sum(x = shares, axes = marker_axis, keep_dims = keep)")
      .op(f32({3, 1}), "share_floor", "add(x = share_total, y = tiny)")
      .op(f32({3, kMarkers}), "mix", "real_div(x = shares, y = share_floor)")
      .floats("directions", directions, {kMarkers, kDims})
      .op(f32({3, kDims}), output, "matmul(x = mix, y = directions)");
  return mil.program(f32({3, kWindow}) + " waveform, " + f32({3, maskFrames}) + " mask", output);
}

}  // namespace

std::vector<float> OnlineDiarizerModelBuilder::markerEmbedding(int marker) {
  std::vector<float> values(kDims, 0.0f);
  // Each marker gets a single nonzero position, 3, 10 and 17 for markers 0 to 2, so their vectors
  // are orthogonal. Markers 0 to 36 fit into the 256 values; at() throws for others.
  values.at(size_t(7 * marker + 3)) = kEmbeddingNorm;
  return values;
}

void OnlineDiarizerModelBuilder::writeSegmentation(const std::filesystem::path& modelFolder) {
  MLModelWriter writer;
  // The offset must exist before the program text is built, and the same writer has to write both.
  const uint64_t kernels = writer.addFloat32(markerKernels());
  writer.write(modelFolder, segmentationProgram(kernels));
}

void OnlineDiarizerModelBuilder::writeEmbedding(const std::filesystem::path& modelFolder, int maskFrames,
                                                bool omitEmbedding) {
  MLModelWriter writer;
  // The kernels are stored again, since each model folder carries its own weight file.
  const uint64_t kernels = writer.addFloat32(markerKernels());
  writer.write(modelFolder, embeddingProgram(kernels, maskFrames, omitEmbedding));
}

void OnlineDiarizerModelBuilder::write(const std::filesystem::path& folder) {
  writeSegmentation(folder / "pyannote_segmentation.mlmodelc");
  writeEmbedding(folder / "wespeaker_v2.mlmodelc");
}

}  // namespace support
