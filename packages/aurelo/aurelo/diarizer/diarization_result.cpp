/*
 * Derives stage totals, shares and the slowest stage of a run, and converts timings and chunk
 * embeddings to and from JSON. Encoding appends each field to an OrderedObject, so the output
 * order is the order of the calls. Decoding parses the whole text into one document first, then
 * fetches every field by key through the typed helpers, which turn a missing key or a wrong type
 * into foundation::JSONError. Each format is spelled out twice, once in encodeJSON and once in
 * decodeJSON, so a new or renamed key must change in both.
 */
#include "aurelo/diarizer/diarization_result.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "foundation/json.h"
#include "foundation/numbers.h"
#include "foundation/uuid.h"

namespace aurelo {
namespace {

using nlohmann::json;

// Matched by position with the local stages arrays in stagePercentages and bottleneckStage, so the
// order must stay the same in all three. The names are also the keys of the shares map.
constexpr const char* kStageNames[] = {"Model Compilation",    "Audio Loading",      "Segmentation",
                                       "Embedding Extraction", "Speaker Clustering", "Post Processing"};

// A JSON object written member by member, keeping the order of the calls.
class OrderedObject {
 public:
  void number(const char* key, double value) { member(key, numberText(value)); }
  void integer(const char* key, int64_t value) { member(key, std::to_string(value)); }
  void text(const char* key, const std::string& value) {
    member(key, foundation::writeJSON(foundation::JSONValue(value)));
  }
  // Widens each element to double, which is exact for float, so both embedding types share one
  // formatter. An empty vector gives "[]"; a non-finite element throws before anything is appended
  // to body_.
  template <typename T>
  void numbers(const char* key, const std::vector<T>& values) {
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i) list += (i ? "," : "") + numberText(static_cast<double>(values[i]));
    member(key, list + "]");
  }
  // Adds the closing brace to a copy, leaving body_ open; with no members the result is "{}".
  std::string finish() const { return body_ + "}"; }

 private:
  // JSON has no literal for NaN or infinity, so such a value must stop the encoding here instead
  // of producing text that no parser accepts.
  static std::string numberText(double value) {
    if (!std::isfinite(value)) throw foundation::JSONError("Unable to encode " + foundation::formatDouble(value) + " directly in JSON.");
    return foundation::formatJSONNumber(value);
  }
  // Expects value to be finished JSON text and appends it unescaped; only the key is quoted here.
  // A body longer than its opening brace already holds a member and so needs a comma first.
  void member(const char* key, const std::string& value) {
    body_ += (body_.size() > 1 ? "," : "") + foundation::writeJSON(foundation::JSONValue(key)) + ":" + value;
  }
  std::string body_ = "{";
};

json parseObject(std::string_view text) {
  // The false turns off nlohmann's parse exceptions: bad text yields a discarded value, which the
  // next line turns into the error type callers expect.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) throw foundation::JSONError("The data couldn't be read because it isn't in the correct format.");
  if (!document.is_object()) throw foundation::JSONError("Expected to decode a dictionary.");
  return document;
}

// The reference points into the given object, so the document must outlive it. A key holding null
// counts as present and fails later, in the caller's type check.
const json& member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw foundation::JSONError(std::string("No value associated with key \"") + key + "\".");
  return *it;
}

[[noreturn]] void wrongType(const char* key) {
  throw foundation::JSONError(std::string("Expected a different type for key \"") + key + "\".");
}

double number(const json& object, const char* key) {
  const json& value = member(object, key);
  // Accepts integers as well as fractions, which is needed because whole values are written
  // without a decimal point: 1.0 goes out as 1.
  if (!value.is_number()) wrongType(key);
  return value.get<double>();
}

int64_t integer(const json& object, const char* key) {
  const json& value = member(object, key);
  // Stricter than number(): 4 passes, but 4.0 is stored as a floating-point value and is refused.
  if (!value.is_number_integer()) wrongType(key);
  return value.get<int64_t>();
}

template <typename T>
std::vector<T> numbers(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_array()) wrongType(key);
  std::vector<T> out;
  out.reserve(value.size());
  for (const json& element : value) {
    // One bad element rejects the whole array, and the error names the array's key, not the index.
    if (!element.is_number()) wrongType(key);
    out.push_back(static_cast<T>(element.get<double>()));
  }
  return out;
}

}  // namespace

// Only this constructor draws an id, so a copy of a segment keeps the id of its source.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : speakerId(std::move(speakerId)),
      embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds),
      qualityScore(qualityScore),
      id_(foundation::newUUIDString()) {}

// Floating-point addition depends on grouping, so the parentheses fix the last bits of both
// totals. Stages 1, 2, 3, 4, 5, 5 give 3+4+5 = 12 for inference and 20 for processing. The totals
// are stored, so changing a stage field later does not update them.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds((segmentationSeconds + embeddingExtractionSeconds) + speakerClusteringSeconds),
      totalProcessingSeconds(((((modelCompilationSeconds + audioLoadingSeconds) + segmentationSeconds) +
                               embeddingExtractionSeconds) +
                              speakerClusteringSeconds) +
                             postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> shares;
  // Written as a negated comparison so that a NaN total also returns the empty map, along with
  // zero, which would otherwise be divided by.
  if (!(totalProcessingSeconds > 0)) return shares;
  const double stages[] = {modelCompilationSeconds,    audioLoadingSeconds,      segmentationSeconds,
                           embeddingExtractionSeconds, speakerClusteringSeconds, postProcessingSeconds};
  // A stage of 3 in a total of 20 gives 15. The divisor is the stored total, so decoded timings
  // whose total disagrees with their stages have shares that don't add up to 100.
  for (size_t i = 0; i < 6; ++i) shares[kStageNames[i]] = stages[i] / totalProcessingSeconds * 100;
  return shares;
}

std::string PipelineTimings::bottleneckStage() const {
  const double stages[] = {modelCompilationSeconds,    audioLoadingSeconds,      segmentationSeconds,
                           embeddingExtractionSeconds, speakerClusteringSeconds, postProcessingSeconds};
  size_t best = 0;
  for (size_t i = 1; i < 6; ++i)
    if (stages[i] > stages[best]) best = i;
  return kStageNames[best];
}

std::string PipelineTimings::encodeJSON() const {
  OrderedObject o;
  o.number("modelCompilationSeconds", modelCompilationSeconds);
  o.number("audioLoadingSeconds", audioLoadingSeconds);
  o.number("segmentationSeconds", segmentationSeconds);
  o.number("embeddingExtractionSeconds", embeddingExtractionSeconds);
  o.number("speakerClusteringSeconds", speakerClusteringSeconds);
  o.number("postProcessingSeconds", postProcessingSeconds);
  o.number("totalInferenceSeconds", totalInferenceSeconds);
  o.number("totalProcessingSeconds", totalProcessingSeconds);
  return o.finish();
}

PipelineTimings PipelineTimings::decodeJSON(std::string_view text) {
  const json document = parseObject(text);
  // The private default constructor leaves every number uninitialised, so each field has to be
  // assigned below before t is returned.
  PipelineTimings t;
  t.modelCompilationSeconds = number(document, "modelCompilationSeconds");
  t.audioLoadingSeconds = number(document, "audioLoadingSeconds");
  t.segmentationSeconds = number(document, "segmentationSeconds");
  t.embeddingExtractionSeconds = number(document, "embeddingExtractionSeconds");
  t.speakerClusteringSeconds = number(document, "speakerClusteringSeconds");
  t.postProcessingSeconds = number(document, "postProcessingSeconds");
  t.totalInferenceSeconds = number(document, "totalInferenceSeconds");
  t.totalProcessingSeconds = number(document, "totalProcessingSeconds");
  return t;
}

std::string ChunkEmbedding::encodeJSON() const {
  OrderedObject o;
  o.text("speakerId", speakerId);
  o.integer("chunkIndex", chunkIndex);
  o.integer("speakerIndex", speakerIndex);
  o.number("startTimeSeconds", startTimeSeconds);
  o.number("endTimeSeconds", endTimeSeconds);
  o.numbers("embedding256", embedding256);
  o.numbers("rho128", rho128);
  return o.finish();
}

ChunkEmbedding ChunkEmbedding::decodeJSON(std::string_view text) {
  const json document = parseObject(text);
  ChunkEmbedding e;
  const json& id = member(document, "speakerId");
  // Checked by hand because get<std::string> on another type would throw nlohmann's own exception
  // instead of JSONError.
  if (!id.is_string()) wrongType("speakerId");
  e.speakerId = id.get<std::string>();
  e.chunkIndex = integer(document, "chunkIndex");
  e.speakerIndex = integer(document, "speakerIndex");
  e.startTimeSeconds = number(document, "startTimeSeconds");
  e.endTimeSeconds = number(document, "endTimeSeconds");
  // Parsed as double and narrowed to float, while rho128 keeps full double precision.
  e.embedding256 = numbers<float>(document, "embedding256");
  e.rho128 = numbers<double>(document, "rho128");
  return e;
}

}  // namespace aurelo
