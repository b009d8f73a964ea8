#pragma once
// Writes the offline diarizer's four models as small ML Programs, with the
// names, shapes and types the engine expects, computing speaker activity
// and embeddings from marker tones so that a recording of known turns
// diarizes to a known answer (the "marker speech" contract):
//
//   - Speaker k speaks as a tone at markerFrequency(k) (1000, 2000, ...
//     Hz). Each 17 ms frame (272 samples, a whole number of cycles of every
//     marker) is projected onto the markers; a frame's energy at a marker
//     above kActivityEnergy means that marker speaks.
//   - Segmentation: "audio" [n, 1, 160000] → "segments" [n, 589, 7]:
//     marker k speaks in local slot k % 3; the scores are 10 per active
//     slot of the class and -10 per silent one, so the powerset class of
//     exactly the active slots wins.
//   - FBank: "audio" [1, 1, 160000] → "fbank_features" [1, 589, markers],
//     the per-frame marker energies.
//   - Embedding: "fbank_features" and "weights" [1, 589] → "embedding"
//     [1, 256]: the weighted mean of the frames' marker energies, made a
//     distribution over markers, times one fixed unit vector per marker
//     (markerEmbedding), so one speaker's frames give its own vector.
//   - PldaRho: "embedding" [b, 256], b 1..32 → "rho" [b, 128]: the first
//     128 values times kRhoScale, a PLDA space whitened for the small
//     variation of one speaker's embeddings; psi kPsi per value.
//
// The output is byte-for-byte the same on every call (the speaker-model
// release meetings verify is this set). Not thread-safe; one call at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct DiarizerModelOptions {
  int markers = 6;
  std::string segmentationOutput = "segments";
  int segmentationClasses = 7;     // extra classes score like the silent class, never winning
  bool pldaGivesRho = true;        // false: the PLDA output is named "projection"
  bool embeddingTakesWeights = true;  // false: no "weights" input
};

class DiarizerModelBuilder {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr int kWindowSamples = 160000;
  static constexpr int kFrames = 589;
  static constexpr int kFrameSamples = 272;
  static constexpr float kActivityEnergy = 20;
  static constexpr float kRhoScale = 50;
  static constexpr float kPsi = 10;

  static double markerFrequency(int marker) { return 1000.0 * (marker + 1); }
  // The unit 256-value direction of a marker's embedding.
  static std::vector<float> markerEmbedding(int marker, int markers = DiarizerModelOptions{}.markers);

  // Segmentation, FBank, Embedding and PldaRho .mlmodelc folders, each with
  // analytics/coremldata.bin, and plda-parameters.json, into `folder`.
  static void write(const std::filesystem::path& folder, const DiarizerModelOptions& options = {});

  static void writeSegmentation(const std::filesystem::path& model, const DiarizerModelOptions& options = {});
  static void writeFBank(const std::filesystem::path& model, const DiarizerModelOptions& options = {});
  static void writeEmbedding(const std::filesystem::path& model, const DiarizerModelOptions& options = {});
  static void writePldaRho(const std::filesystem::path& model, const DiarizerModelOptions& options = {});
  // {"tensors": {"psi": {"data_base64": ...}}} of `values` little-endian floats.
  static std::string pldaParametersJson(const std::vector<float>& values);
};

// A recording of marker speech: each turn is a tone at its speaker's
// marker, softly modulated like syllables (amplitude 0.12 to 0.3) with 10 ms
// ramps at its ends.
struct MarkerTurn {
  int marker;
  double start;  // seconds
  double end;
};

// A conversation of `speakers` (markers 0, 1, ...) over `seconds`: turns
// of 1.5 to 9 s, each by another speaker than the last, mostly after a
// pause of 0.3 to 1.2 s, sometimes at once, and now and then overlapping
// the last turn's end by 0.5 to 1.5 s. The same seed gives the same turns.
std::vector<MarkerTurn> markerConversation(double seconds, int speakers, unsigned seed);

// 16 kHz mono samples of `seconds`; with noiseSnrDb, white noise whose
// power is the speech's mean power (over the samples where someone speaks)
// that many decibels down. The same seed gives the same noise.
std::vector<float> markerRecording(const std::vector<MarkerTurn>& turns, double seconds,
                                   const std::optional<double>& noiseSnrDb = std::nullopt, unsigned seed = 1);
// Samples [begin, end) of the same recording, computed on their own (for
// recordings too long to hold); noise needs the speech power given.
std::vector<float> markerRecordingPart(const std::vector<MarkerTurn>& turns, int64_t begin, int64_t end,
                                       double noisePower, unsigned seed);

}  // namespace support
