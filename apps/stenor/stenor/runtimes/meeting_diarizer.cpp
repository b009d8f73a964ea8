/*
 * Finds out who spoke when in a recording and gives each transcript word to a speaker. process()
 * verifies the model folder, loads the models from the candidate that passed, runs the engine and
 * converts its output through segments(). align() then sweeps the words and those segments
 * together in time order, asks speakerOf() about each word and merges neighbouring words into
 * turns. The two halves meet only in MeetingDiarizationResult, so align() needs neither models nor
 * audio.
 */
#include "stenor/runtimes/meeting_diarizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string_view>

#include "aurelo/audio/audio_sample_source.h"
#include "aurelo/diarizer/offline/offline_diarizer_manager.h"
#include "aurelo/shared/little_endian_floats.h"
#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "stenor/runtimes/speaker_model_release.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using aurelo::OfflineDiarizerConfig;

// The longest pause inside one turn: after a word ending at 1000 ms, the same speaker's next word
// joins the turn if it starts by 1750 ms.
constexpr std::int64_t kTurnGapMs = 750;

std::int64_t roundedMilliseconds(float seconds) { return std::int64_t(std::round(seconds * 1000.0f)); }

aurelo::OfflineDiarizerModels loadModels(const fs::path& folder) {
  const coreml::MLModelConfiguration all{.computeUnits = coreml::MLComputeUnits::all};
  const coreml::MLModelConfiguration cpu{.computeUnits = coreml::MLComputeUnits::cpuOnly};
  aurelo::OfflineDiarizerModels models;
  // Read first, so an unusable parameter file throws before any model is loaded.
  models.pldaPsi = MeetingDiarizer::pldaPsi(folder);
  models.segmentationModel = coreml::MLModel::load(folder / "Segmentation.mlmodelc", all);
  models.fbankModel = coreml::MLModel::load(folder / "FBank.mlmodelc", cpu);
  models.embeddingModel = coreml::MLModel::load(folder / "Embedding.mlmodelc", all);
  models.pldaRhoModel = coreml::MLModel::load(folder / "PldaRho.mlmodelc", all);
  return models;
}

// The defaults are the answer for a word nobody clearly holds. `overlap` is set apart from them,
// so an uncertain word can still be marked as overlapped.
struct WordSpeaker {
  std::string speakerId = "speaker-unknown";
  std::string speakerLabel = "Uncertain speaker";
  double confidence = 0;
  bool overlap = false;
};

// The speaker of one word among the segments active around it.
WordSpeaker speakerOf(const modelry::TranscribedWord& word, const std::vector<const MeetingDiarizationSegment*>& active) {
  const std::int64_t s = word.startMs, e = word.endMs, d = e - s;
  std::map<std::string, std::int64_t> weight;
  std::map<std::string, const MeetingDiarizationSegment*> segmentOf;
  for (const auto* segment : active) {
    // A word without length cannot overlap anything by duration, so it counts 1 for a segment that
    // contains its instant, start included and end excluded. For other words the difference is
    // zero or negative when the two do not meet.
    const std::int64_t overlap = d == 0 ? (segment->startMs <= s && s < segment->endMs ? 1 : 0)
                                        : std::min(segment->endMs, e) - std::max(segment->startMs, s);
    if (overlap < 1) continue;
    auto& w = weight[segment->speakerId];
    // One speaker's segments may overlap each other, so the sum is capped at the word's length.
    // For a word of 400 ms, two segments covering 300 ms each count 400, not 600. The floor of 1
    // keeps the vote of a word without length.
    w = std::min(w + overlap, std::max<std::int64_t>(d, 1));
    // The last overlapping segment of a speaker supplies the label and confidence.
    segmentOf[segment->speakerId] = segment;
  }
  std::vector<std::pair<std::string, std::int64_t>> ranked(weight.begin(), weight.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  WordSpeaker result;
  result.overlap = ranked.size() >= 2;
  if (ranked.empty()) return result;
  // The runner-up must stay below half of the leader: 300 ms against 150 is contested, 300 against
  // 149 is not. Ties are always contested, so their order in the ranking does not matter.
  const bool contested = ranked.size() >= 2 && 2 * ranked[1].second >= ranked[0].second;
  // The leader must also cover at least half of the word, so 200 ms of a 400 ms word is enough and
  // 199 is not.
  if (contested || 2 * ranked[0].second < d) return result;
  const auto* segment = segmentOf[ranked[0].first];
  result.speakerId = segment->speakerId;
  result.speakerLabel = segment->speakerLabel;
  result.confidence = std::clamp(segment->confidence, 0.0, 1.0);
  return result;
}

}  // namespace

std::string MeetingDiarizationError::description() const {
  switch (case_) {
    case Case::sizeMismatch: return "Diarization artifact size mismatch: " + path_;
    case Case::checksumMismatch: return "Diarization artifact checksum mismatch: " + path_;
    case Case::noVerifiedModel:
      return "Meeting transcription requires a verified app-owned speaker model. No model was downloaded and no "
             "recording was deleted.";
    case Case::invalidParameters: return "Invalid speaker model parameters.";
  }
  return {};
}

namespace MeetingDiarizer {

const std::vector<ArtifactFile>& artifactFiles() { return speakerModelRelease(); }

std::vector<double> pldaPsi(const fs::path& folder) {
  const foundation::JSONValue document = foundation::parseJSON(foundation::readRegularFile(folder / "plda-parameters.json"));
  const foundation::JSONValue* node = &document;
  for (const char* key : {"tensors", "psi", "data_base64"}) {
    node = node->member(key);
    if (!node) throw MeetingDiarizationError::invalidParameters();
  }
  const std::string* text = node->asString();
  if (!text) throw MeetingDiarizationError::invalidParameters();
  const auto bytes = crypto::base64Decode(*text);
  // Each float takes four bytes, so a remainder means the data is not a float array.
  if (!bytes || bytes->empty() || bytes->size() % 4 != 0) throw MeetingDiarizationError::invalidParameters();
  const std::vector<float> values = aurelo::littleEndianFloats(*bytes);
  return std::vector<double>(values.begin(), values.end());
}

std::vector<MeetingDiarizationSegment> segments(const aurelo::DiarizationResult& result) {
  const auto& engine = result.segments;
  std::vector<const aurelo::TimedSpeakerSegment*> kept;
  // Reversed stretches and NaN times fail this comparison too, which keeps NaN out of the sort
  // below. The pointers refer into `result` and are used only during this call.
  for (const auto& s : engine)
    if (s.startTimeSeconds < s.endTimeSeconds) kept.push_back(&s);
  // Segments with equal starts keep the engine's order, so the numbering below is repeatable.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto* a, const auto* b) { return a->startTimeSeconds < b->startTimeSeconds; });
  std::map<std::string, int> numbers;
  std::vector<MeetingDiarizationSegment> out;
  for (const auto* s : kept) {
    // The size is read before the insertion, so the first speaker gets 1, and a known speaker
    // keeps the number already stored. Engine speakers B, A, B become 1, 2, 1.
    const int number = numbers.try_emplace(s->speakerId, int(numbers.size()) + 1).first->second;
    // Compared in the engine's seconds, before rounding. Segments that only touch, such as 0 to 2
    // s and 2 to 3 s, do not overlap, nor do two of the same speaker.
    bool overlap = false;
    for (const auto* other : kept)
      if (other->speakerId != s->speakerId && other->startTimeSeconds < s->endTimeSeconds &&
          s->startTimeSeconds < other->endTimeSeconds)
        overlap = true;
    // NaN needs its own case below, because clamp would hand it through unchanged.
    const double quality = double(s->qualityScore);
    out.push_back({.speakerId = "speaker-" + std::to_string(number),
                   .speakerLabel = "Speaker " + std::to_string(number),
                   .startMs = std::max<std::int64_t>(0, roundedMilliseconds(s->startTimeSeconds)),
                   .endMs = std::max<std::int64_t>(1, roundedMilliseconds(s->endTimeSeconds)),
                   .confidence = std::isnan(quality) ? 0.0 : std::clamp(quality, 0.0, 1.0),
                   .overlap = overlap});
  }
  return out;
}

fs::path verifyArtifact(const fs::path& folder) {
  const fs::path candidates[] = {folder, folder / "speaker-diarization-coreml", folder / "speaker-diarization"};
  for (const auto& candidate : candidates) {
    // Only a missing file moves the search on to the next candidate. Once a folder has them all, a
    // wrong size or digest throws, even if a later candidate would match. A failed existence check
    // counts as missing.
    const bool complete = std::all_of(artifactFiles().begin(), artifactFiles().end(), [&](const ArtifactFile& f) {
      std::error_code error;
      return fs::exists(candidate / f.path, error);
    });
    if (!complete) continue;
    for (const ArtifactFile& file : artifactFiles()) {
      // A FIFO, socket or device in a file's place is damage, never opened:
      // a FIFO without a writer would hold the agent's main thread for good.
      if (foundation::isSpecialFile(candidate / file.path)) throw MeetingDiarizationError::sizeMismatch(file.path);
      // Mapped, so the weights are hashed without a copy.
      const aurelo::MappedSampleData data(candidate / file.path);
      // The size is compared before hashing, so a truncated file is refused without reading its
      // contents through.
      if (std::int64_t(data.size()) != file.size) throw MeetingDiarizationError::sizeMismatch(file.path);
      const std::string_view bytes(reinterpret_cast<const char*>(data.bytes()), data.size());
      if (crypto::sha256Hex(bytes) != file.sha256) throw MeetingDiarizationError::checksumMismatch(file.path);
    }
    return candidate;
  }
  throw MeetingDiarizationError::noVerifiedModel();
}

MeetingDiarizationResult process(const fs::path& audio, const fs::path& modelDirectory) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.clustering.maxSpeakers = 10;
  // Keeps segments where several people talk at once, which the overlap flags in segments() and
  // speakerOf() rely on.
  config.postProcessing.exclusiveSegments = false;
  aurelo::OfflineDiarizerManager manager(config);
  const fs::path folder = verifyArtifact(modelDirectory);
  manager.initialize(loadModels(folder));
  // Times the engine run alone; verifying and loading the models are left out.
  const auto start = std::chrono::steady_clock::now();
  const aurelo::DiarizationResult result = manager.process(audio);
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {.inferenceMs = std::int64_t(std::round(elapsed)), .segments = segments(result)};
}

std::vector<MeetingTranscriptTurn> align(const modelry::TimedTranscript& transcript,
                                         const MeetingDiarizationResult& result, const std::string& sessionId) {
  transcript.validate();
  std::vector<const MeetingDiarizationSegment*> sorted;
  // Rounding in segments() can make a very short stretch empty, as 5.0001 s to 5.0004 s both
  // become 5000 ms. Such segments are dropped here.
  for (const auto& s : result.segments)
    if (s.startMs >= 0 && s.startMs < s.endMs) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return a->startMs != b->startMs ? a->startMs < b->startMs : a->speakerId < b->speakerId;
  });
  std::vector<MeetingTranscriptTurn> turns;
  // The segments that may still touch the current word. `next` only moves forward, so each segment
  // enters once.
  std::vector<const MeetingDiarizationSegment*> active;
  size_t next = 0;
  for (const auto& word : transcript.words()) {
    while (next < sorted.size() && sorted[next]->startMs <= word.endMs) active.push_back(sorted[next++]);
    // Removed for good, which is right only while word starts never go back. Segments starting
    // exactly at the word's end were let in above so that a word without length can find the one
    // beginning at its instant.
    std::erase_if(active, [&](const auto* s) { return s->endMs <= word.startMs; });
    const WordSpeaker speaker = speakerOf(word, active);
    if (!turns.empty()) {
      MeetingTranscriptTurn& last = turns.back();
      // All three must hold, so a change in overlap starts a new turn even for the same speaker.
      // Words that overlap in time give a negative gap and still join. Uncertain words group in
      // the same way.
      if (last.speakerId == speaker.speakerId && word.startMs - last.endMs <= kTurnGapMs &&
          last.overlap == speaker.overlap) {
        last.text += " " + word.text;
        // An earlier word may end after this one, so the end never moves back.
        last.endMs = std::max(last.endMs, word.endMs);
        // A turn is only as certain as its weakest word.
        last.confidence = std::min(last.confidence, speaker.confidence);
        continue;
      }
    }
    // Numbered from the count before this turn is added, so the first id ends in "-turn-1".
    turns.push_back({.id = sessionId + "-turn-" + std::to_string(turns.size() + 1),
                     .speakerId = speaker.speakerId,
                     .speakerLabel = speaker.speakerLabel,
                     .text = word.text,
                     .startMs = word.startMs,
                     .endMs = word.endMs,
                     .confidence = speaker.confidence,
                     .overlap = speaker.overlap});
  }
  return turns;
}

}  // namespace MeetingDiarizer

}  // namespace stenor
