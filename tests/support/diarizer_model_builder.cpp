/*
 * Builds diarizer models that recognise speakers by marker tones, together with synthetic
 * conversations made of those tones. Segmentation and FBank share one graph that measures each
 * marker's energy per 272-sample frame. Segmentation turns the energies into powerset scores,
 * while Embedding pools FBank's energies over the frames and mixes one fixed direction per marker,
 * which PldaRho then scales and cuts to 128 values. The models of a folder must be written with
 * the same marker count, because FBank's output width is Embedding's input width. Random values
 * are computed from a seed and a position or draw number, so equal arguments give equal results.
 */
#include "support/diarizer_model_builder.h"

#include <cmath>
#include <cstring>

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
using Builder = DiarizerModelBuilder;

constexpr int kPaddedSamples = Builder::kFrames * Builder::kFrameSamples;  // 160208
constexpr int kEmbeddingSize = 256;
constexpr int kRhoSize = 128;
constexpr float kClassScore = 10;

// A 64-bit mix of a seed and an index (splitmix64), so values depend on
// nothing but their position.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A standard normal value for (seed, index), by Box-Muller: even indices
// take the cosine of their pair, odd ones the sine.
double gaussian(uint64_t seed, uint64_t index) {
  const uint64_t pair = index / 2;
  const uint64_t a = mix(seed * 0x100000001b3ULL + 2 * pair), b = mix(seed * 0x100000001b3ULL + 2 * pair + 1);
  // Adding 1 keeps u1 above 0, so the logarithm stays finite. The shift by 11 leaves 53 bits, as
  // many as a double holds exactly.
  const double u1 = (double(a >> 11) + 1.0) / 9007199254740993.0, u2 = double(b >> 11) / 9007199254740992.0;
  const double radius = std::sqrt(-2.0 * std::log(u1)), angle = 2.0 * M_PI * u2;
  return radius * (index % 2 ? std::sin(angle) : std::cos(angle));
}

// Adds white noise of `power` to samples that start at sample `begin`.
void addNoise(std::vector<float>& samples, int64_t begin, double power, unsigned seed) {
  // `power` is a variance, so its square root scales the unit normal values. They are keyed by the
  // absolute sample index, which lets parts generated separately carry the same noise as one long
  // recording, up to rounding.
  const double scale = std::sqrt(power);
  int64_t i = begin;
  // Normal values come in pairs that start at even indices. With begin = 5 and four samples,
  // sample 5 is taken alone, 6 and 7 as a pair, and 8 alone after the loop.
  if (i % 2 && !samples.empty()) samples[0] += float(scale * gaussian(seed, uint64_t(i++)));
  for (; i + 1 < begin + int64_t(samples.size()); i += 2) {
    // Same hash and formula as gaussian(), written out so that one logarithm and root serve both
    // samples. The two must change together, or the samples at the edges of a part would stop
    // matching.
    const uint64_t pair = uint64_t(i) / 2;
    const uint64_t a = mix(uint64_t(seed) * 0x100000001b3ULL + 2 * pair), b = mix(uint64_t(seed) * 0x100000001b3ULL + 2 * pair + 1);
    const double u1 = (double(a >> 11) + 1.0) / 9007199254740993.0, u2 = double(b >> 11) / 9007199254740992.0;
    const double radius = scale * std::sqrt(-2.0 * std::log(u1)), angle = 2.0 * M_PI * u2;
    samples[size_t(i - begin)] += float(radius * std::cos(angle));
    samples[size_t(i - begin + 1)] += float(radius * std::sin(angle));
  }
  if (i < begin + int64_t(samples.size())) samples[size_t(i - begin)] += float(scale * gaussian(seed, uint64_t(i)));
}

std::string tensorType(const std::string& dims) { return "tensor<fp32, [" + dims + "]>"; }

// A float matrix stored in the weight blob.
std::string blobConstant(MLModelWriter& writer, const std::string& name, const std::vector<float>& values,
                         int rows, int columns) {
  // `values` must hold rows * columns floats in row-major order. The offset is fixed in the
  // returned text, so the program has to be written by this same writer.
  const uint64_t offset = writer.addFloat32(values);
  const std::string type = tensorType(std::to_string(rows) + ", " + std::to_string(columns));
  return "            " + type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + type +
         "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) +
         ")))];\n";
}

// Samples × (cos, sin) of every marker over one frame.
std::vector<float> frameBasis(int markers) {
  // Row t holds cosine and sine of marker k in columns 2k and 2k + 1. The phase starts again at 0
  // in every frame; using both waves lets the summed squares register a tone whatever its phase at
  // the frame's start.
  std::vector<float> basis(size_t(Builder::kFrameSamples) * 2 * size_t(markers));
  for (int t = 0; t < Builder::kFrameSamples; ++t)
    for (int k = 0; k < markers; ++k) {
      const double phase = 2 * M_PI * Builder::markerFrequency(k) * t / Builder::kSampleRate;
      basis[size_t(t) * 2 * size_t(markers) + 2 * size_t(k)] = float(std::cos(phase));
      basis[size_t(t) * 2 * size_t(markers) + 2 * size_t(k) + 1] = float(std::sin(phase));
    }
  return basis;
}

// The body from `audio` [batch, 1, 160000] to `energy` [batch, 589, markers].
std::string markerEnergies(MLModelWriter& writer, const std::string& batch, int markers) {
  const std::string m = std::to_string(markers);
  // A 2m by m matrix that adds each marker's squared cosine and sine projections. For two markers
  // the ones stand at (0, 0), (1, 0), (2, 1) and (3, 1).
  std::vector<float> pairs(size_t(2 * markers * markers), 0.0f);
  for (int k = 0; k < markers; ++k) pairs[size_t(2 * k * markers + k)] = pairs[size_t((2 * k + 1) * markers + k)] = 1;
  // 208 zeros at the end turn 160000 samples into 589 whole frames; the last frame has 64 real
  // samples. The -1 in the frame shape takes up the batch size, so the same text serves a fixed
  // and a flexible batch.
  return intTensor("pad_amounts", {0, kPaddedSamples - Builder::kWindowSamples}) +
         constant("string", "pad_mode", "\"constant\"") + constant("fp32", "pad_value", milFloat(0)) +
         line(tensorType(batch + ", 1, " + std::to_string(kPaddedSamples)), "padded",
              "pad(x = audio, pad = pad_amounts, mode = pad_mode, constant_val = pad_value)") +
         intTensor("frame_shape", {-1, Builder::kFrames, Builder::kFrameSamples}) +
         line(tensorType(batch + ", 589, 272"), "framed", "reshape(x = padded, shape = frame_shape)") +
         blobConstant(writer, "basis", frameBasis(markers), Builder::kFrameSamples, 2 * markers) +
         line(tensorType(batch + ", 589, " + std::to_string(2 * markers)), "projections",
              "matmul(x = framed, y = basis)") +
         line(tensorType(batch + ", 589, " + std::to_string(2 * markers)), "squares", "square(x = projections)") +
         blobConstant(writer, "pairs", pairs, 2 * markers, markers) +
         line(tensorType(batch + ", 589, " + m), "energy", "matmul(x = squares, y = pairs)");
}

// Local speakers of each powerset class, classes 0 to 7.
const std::vector<std::vector<int>> kPowerset = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};

std::string metadata(const std::vector<std::string>& inputs) {
  std::string schema;
  for (const auto& input : inputs) schema += (schema.empty() ? "" : ", ") + input;
  return "[{\"metadataOutputVersion\": \"3.0\", \"specificationVersion\": 8, \"inputSchema\": [" + schema + "]}]";
}

std::string schemaEntry(const std::string& name, const std::string& shape, const std::string& range = "") {
  return "{\"name\": \"" + name + "\", \"type\": \"MultiArray\", \"dataType\": \"Float32\", \"shape\": \"" + shape +
         "\"" + (range.empty() ? "" : ", \"shapeRange\": \"" + range + "\"") + "}";
}

void writeModel(const fs::path& folder, const MLModelWriter& writer, const std::string& text,
                const std::string& meta) {
  writer.write(folder, text, meta);
  writeText(folder / "analytics" / "coremldata.bin", "vantle test model analytics\n");
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The uint8_t casts stop bytes from 0x80 up from being sign-extended over their neighbours.
    // Bytes past the end count as 0 and their characters become '=': the single byte "M" gives
    // "TQ==".
    const uint32_t a = uint8_t(bytes[i]), b = i + 1 < bytes.size() ? uint8_t(bytes[i + 1]) : 0,
                   c = i + 2 < bytes.size() ? uint8_t(bytes[i + 2]) : 0;
    const uint32_t v = a << 16 | b << 8 | c;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

// Draws 256 normal values from a seed of the marker's own and scales them to length 1. The result
// does not depend on `markers`, so a marker keeps its embedding when the marker count changes.
std::vector<float> DiarizerModelBuilder::markerEmbedding(int marker, int markers) {
  (void)markers;
  std::vector<double> v(kEmbeddingSize);
  double sum = 0;
  for (int i = 0; i < kEmbeddingSize; ++i) {
    v[size_t(i)] = gaussian(1000 + uint64_t(marker), uint64_t(i));
    sum += v[size_t(i)] * v[size_t(i)];
  }
  std::vector<float> out(kEmbeddingSize);
  for (int i = 0; i < kEmbeddingSize; ++i) out[size_t(i)] = float(v[size_t(i)] / std::sqrt(sum));
  return out;
}

// Scores a class as kClassScore times the sum of its speakers' signed activities, each from -1
// (silent) to 1 (active). With speaker 0 alone active, class {0} gets 10, the empty class and {0,
// 1} get 0, and {0, 1, 2} gets -10. In silence the empty class wins with 0, as classes with
// speakers go negative. An activity crosses 0 at half of kActivityEnergy, which is where a lone
// speaker begins to win.
void DiarizerModelBuilder::writeSegmentation(const fs::path& model, const DiarizerModelOptions& o) {
  MLModelWriter writer;
  const std::string classes = std::to_string(o.segmentationClasses);
  std::vector<float> slots(size_t(o.markers) * 3, 0.0f);
  // Markers share the three local speakers by remainder, so markers 0 and 3 both feed slot 0.
  // Speaking together, they add their energies and look like one speaker.
  for (int k = 0; k < o.markers; ++k) slots[size_t(k) * 3 + size_t(k % 3)] = 1;
  std::vector<float> powerset(3 * size_t(o.segmentationClasses), 0.0f);
  // Columns are classes and rows are local speakers. Fewer than 8 classes cut the list short, so 7
  // drops the three-speaker class; columns past the eighth stay zero and score 0 throughout.
  for (int c = 0; c < o.segmentationClasses && c < int(kPowerset.size()); ++c)
    for (int s : kPowerset[size_t(c)]) powerset[size_t(s) * size_t(o.segmentationClasses) + size_t(c)] = kClassScore;
  const std::string body =
      markerEnergies(writer, "?", o.markers) + constant("fp32", "inverse_threshold", milFloat(1 / kActivityEnergy)) +
      line(tensorType("?, 589, " + std::to_string(o.markers)), "relative", "mul(x = energy, y = inverse_threshold)") +
      blobConstant(writer, "slots", slots, o.markers, 3) +
      line(tensorType("?, 589, 3"), "slot_energy", "matmul(x = relative, y = slots)") +
      constant("fp32", "zero", milFloat(0)) + constant("fp32", "one", milFloat(1)) +
      line(tensorType("?, 589, 3"), "activity", "clip(x = slot_energy, alpha = zero, beta = one)") +
      constant("fp32", "two", milFloat(2)) + constant("fp32", "minus_one", milFloat(-1)) +
      line(tensorType("?, 589, 3"), "doubled", "mul(x = activity, y = two)") +
      line(tensorType("?, 589, 3"), "signed_activity", "add(x = doubled, y = minus_one)") +
      blobConstant(writer, "powerset", powerset, 3, o.segmentationClasses) +
      line(tensorType("?, 589, " + classes), o.segmentationOutput, "matmul(x = signed_activity, y = powerset)");
  // The graph leaves the batch open with "?", while the metadata states a default shape with batch
  // 1 and a range of 1 to 32.
  writeModel(model, writer, program("tensor<fp32, [?, 1, 160000]> audio", body, o.segmentationOutput),
             metadata({schemaEntry("audio", "[1, 1, 160000]", "[[1, 32], [1, 1], [160000, 160000]]")}));
}

void DiarizerModelBuilder::writeFBank(const fs::path& model, const DiarizerModelOptions& o) {
  MLModelWriter writer;
  // The features are the marker energies themselves; the identity operation is there to give them
  // the output name that Embedding takes as its input.
  const std::string body = markerEnergies(writer, "1", o.markers) +
                           line(tensorType("1, 589, " + std::to_string(o.markers)), "fbank_features",
                                "identity(x = energy)");
  writeModel(model, writer, program("tensor<fp32, [1, 1, 160000]> audio", body, "fbank_features"),
             metadata({schemaEntry("audio", "[1, 1, 160000]")}));
}

// Sums the energies over the frames by weight, divides by their total and mixes the marker
// directions by these shares. Pooled energies of 3 and 1 give about 0.75 of the first direction
// plus 0.25 of the second. The mix is not normalised again, so it is usually shorter than 1 when
// several markers are heard.
void DiarizerModelBuilder::writeEmbedding(const fs::path& model, const DiarizerModelOptions& o) {
  MLModelWriter writer;
  const std::string m = std::to_string(o.markers);
  std::vector<float> directions;
  // Row k must belong to marker k, because the shares come in the column order of the FBank
  // energies.
  for (int k = 0; k < o.markers; ++k) {
    const auto v = markerEmbedding(k, o.markers);
    directions.insert(directions.end(), v.begin(), v.end());
  }
  std::string weights;
  if (o.embeddingTakesWeights) {
    weights = intTensor("weight_shape", {1, 1, kFrames}) +
              line(tensorType("1, 1, 589"), "frame_weights", "reshape(x = weights, shape = weight_shape)");
  } else {
    // Without the weights input every frame counts the same, so the embedding describes the whole
    // window rather than one speaker's frames.
    weights = constant(tensorType("1, 1, 589"), "frame_weights",
                       milFloats(std::vector<float>(kFrames, 1.0f), {1, 1, kFrames}));
  }
  // The epsilon keeps the division defined when the weights or the energies are all zero; the
  // embedding is then all zeros instead of NaN.
  const std::string body =
      weights + line(tensorType("1, 1, " + m), "pooled", "matmul(x = frame_weights, y = fbank_features)") +
      intTensor("marker_axis", {2}) + constant("bool", "keep", "true") +
      line(tensorType("1, 1, 1"), "total", "reduce_sum(x = pooled, axes = marker_axis, keep_dims = keep)") +
      constant("fp32", "epsilon", milFloat(1e-6f)) + line(tensorType("1, 1, 1"), "safe_total", "add(x = total, y = epsilon)") +
      line(tensorType("1, 1, " + m), "share", "real_div(x = pooled, y = safe_total)") +
      blobConstant(writer, "directions", directions, o.markers, kEmbeddingSize) +
      line(tensorType("1, 1, 256"), "projected", "matmul(x = share, y = directions)") +
      intTensor("embedding_shape", {1, kEmbeddingSize}) +
      line(tensorType("1, 256"), "embedding", "reshape(x = projected, shape = embedding_shape)");
  // The parameter list and the schema have to name the same inputs, so `weights` joins both or
  // neither.
  std::string params = "tensor<fp32, [1, 589, " + m + "]> fbank_features";
  std::vector<std::string> schema{schemaEntry("fbank_features", "[1, 589, " + m + "]")};
  if (o.embeddingTakesWeights) {
    params += ", tensor<fp32, [1, 589]> weights";
    schema.push_back(schemaEntry("weights", "[1, 589]"));
  }
  writeModel(model, writer, program(params, body, "embedding"), metadata(schema));
}

void DiarizerModelBuilder::writePldaRho(const fs::path& model, const DiarizerModelOptions& o) {
  MLModelWriter writer;
  std::vector<float> projection(size_t(kEmbeddingSize) * kRhoSize, 0.0f);
  // With kRhoScale on the diagonal of a 256 by 128 matrix, the product is the first 128 embedding
  // values times kRhoScale; the other 128 have no effect.
  for (int i = 0; i < kRhoSize; ++i) projection[size_t(i) * kRhoSize + size_t(i)] = kRhoScale;
  // Without `pldaGivesRho` the same values come out under another name, so a reader that asks for
  // "rho" finds no such output.
  const std::string output = o.pldaGivesRho ? "rho" : "projection";
  const std::string body = blobConstant(writer, "plda", projection, kEmbeddingSize, kRhoSize) +
                           line(tensorType("?, 128"), output, "matmul(x = embedding, y = plda)");
  writeModel(model, writer, program("tensor<fp32, [?, 256]> embedding", body, output),
             metadata({schemaEntry("embedding", "[1, 256]", "[[1, 32], [256, 256]]")}));
}

std::string DiarizerModelBuilder::pldaParametersJson(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    // Shifting the bits out from the lowest byte up gives little-endian data on any host: 1.0 is
    // 0x3f800000 and becomes the bytes 00 00 80 3f.
    uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + size_t(b)] = char(bits >> (8 * b) & 0xff);
  }
  return "{\"tensors\": {\"psi\": {\"dtype\": \"float32\", \"data_base64\": \"" + base64(bytes) + "\"}}}\n";
}

void DiarizerModelBuilder::write(const fs::path& folder, const DiarizerModelOptions& o) {
  writeSegmentation(folder / "Segmentation.mlmodelc", o);
  writeFBank(folder / "FBank.mlmodelc", o);
  writeEmbedding(folder / "Embedding.mlmodelc", o);
  writePldaRho(folder / "PldaRho.mlmodelc", o);
  // One psi value for each of the 128 rho dimensions, so the count has to follow kRhoSize.
  writeText(folder / "plda-parameters.json", pldaParametersJson(std::vector<float>(kRhoSize, kPsi)));
}

// Turns come out ordered by start time and end at least 0.3 s before `seconds`. A length of 2 s
// yields none, since the earliest possible end is 0.3 + 1.5 = 1.8 s. `speakers` must be at least
// 1.
std::vector<MarkerTurn> markerConversation(double seconds, int speakers, unsigned seed) {
  std::vector<MarkerTurn> turns;
  uint64_t draw = 0;
  // Every call uses up one number of the seed's sequence, so adding, removing or reordering calls
  // changes the conversations that existing seeds produce.
  auto uniform = [&](double low, double high) {
    return low + (high - low) * (double(mix(uint64_t(seed) * 7919 + draw++) >> 11) / 9007199254740992.0);
  };
  int speaker = 0;
  double start = uniform(0.3, 1.0);
  while (true) {
    const double end = start + uniform(1.5, 9.0);
    if (end > seconds - 0.3) break;
    turns.push_back({speaker, start, end});
    // Steps ahead by 1 to speakers - 1 places, so the next speaker differs from this one: of three
    // speakers, 1 is followed by 2 or 0. With a single speaker the remainder is always 0.
    speaker = (speaker + 1 + int(uniform(0, speakers - 1))) % speakers;
    const double kind = uniform(0, 1);
    // About 70% of the turns follow a pause, 20% start right at the end of the last one and 10%
    // overlap it. An overlap is at most 1.5 s and a turn at least that long, so no turn starts
    // before its predecessor.
    start = kind < 0.7 ? end + uniform(0.3, 1.2) : kind < 0.9 ? end : end - uniform(0.5, 1.5);
  }
  return turns;
}

// Renders samples `begin` up to but not including `end` of a longer recording. Parts join without
// a seam when they are given the same turns, noise power and seed; an empty or reversed range
// gives no samples.
std::vector<float> markerRecordingPart(const std::vector<MarkerTurn>& turns, int64_t begin, int64_t end,
                                       double noisePower, unsigned seed) {
  constexpr double kRamp = 0.010;
  std::vector<float> samples(size_t(std::max<int64_t>(0, end - begin)), 0.0f);
  for (const MarkerTurn& turn : turns) {
    // Rounding both ends up takes the samples at or after the start and before the end, so two
    // turns that meet share no sample. A turn outside the part gives first >= last and adds
    // nothing.
    const auto first = std::max(begin, int64_t(std::ceil(turn.start * Builder::kSampleRate)));
    const auto last = std::min(end, int64_t(std::ceil(turn.end * Builder::kSampleRate)));
    const double frequency = Builder::markerFrequency(turn.marker);
    for (int64_t i = first; i < last; ++i) {
      // Time counts from the start of the recording, not of the part, which keeps the tone's phase
      // running on across parts.
      const double t = double(i) / Builder::kSampleRate;
      // Fades the tone in and out over 10 ms, since an abrupt edge would spread energy to other
      // markers' frequencies. The factor is 0 at the turn's start and 0.5 after 5 ms.
      const double ramp = std::min({1.0, (t - turn.start) / kRamp, (turn.end - t) / kRamp});
      // The level swings between 0.12 and 0.30 at 3.7 Hz. The marker number shifts the phase, so
      // overlapping speakers do not rise and fall together.
      const double syllables = 0.21 + 0.09 * std::sin(2 * M_PI * 3.7 * t + turn.marker);
      samples[size_t(i - begin)] += float(ramp * syllables * std::sin(2 * M_PI * frequency * t));
    }
  }
  if (noisePower > 0) addNoise(samples, begin, noisePower, seed);
  return samples;
}

std::vector<float> markerRecording(const std::vector<MarkerTurn>& turns, double seconds,
                                   const std::optional<double>& noiseSnrDb, unsigned seed) {
  const auto count = int64_t(std::llround(seconds * Builder::kSampleRate));
  // Rendered without noise first, because the level of the noise is derived from the clean signal.
  std::vector<float> samples = markerRecordingPart(turns, 0, count, 0, seed);
  if (!noiseSnrDb) return samples;
  double power = 0;
  int64_t speaking = 0;
  // Exact zeros are left out, so pauses do not lower the measured power and the ratio refers to
  // speech alone.
  for (float s : samples)
    if (s != 0) {
      power += double(s) * s;
      ++speaking;
    }
  // A mean speech power of 0.02 at 20 dB gives noise of 0.02 / 100 = 0.0002. A recording without
  // turns has no power to compare with and stays silent.
  const double noise = speaking ? power / double(speaking) / std::pow(10.0, *noiseSnrDb / 10) : 0;
  if (noise > 0) addNoise(samples, 0, noise, seed);
  return samples;
}

}  // namespace support
