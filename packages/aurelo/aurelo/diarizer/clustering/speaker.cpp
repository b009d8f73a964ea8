/*
 * Keeps each speaker's main embedding in step with a history of segment embeddings and converts
 * these records to and from JSON. Adding, removing and merging entries change the history first
 * and then call recalculateMainEmbedding, which derives the main embedding and the update time
 * from it. updateMainEmbedding goes through the same path and then blends the new segment in once
 * more. Decoding fills the fields directly from checked values, with no normalizing or
 * recomputing, and reports a missing or ill-typed value by throwing SpeakerDecodingError.
 * Snapshots copy the fields and turn the text id into a number.
 */
#include "aurelo/diarizer/clustering/speaker.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "aurelo/diarizer/clustering/speaker_decoding_error.h"
#include "aurelo/diarizer/vdsp_operations.h"
#include "foundation/uuid.h"

namespace aurelo {
namespace {

using foundation::JSONArray;
using foundation::JSONObject;
using foundation::JSONValue;
using Decoding = SpeakerDecodingError::Case;

// Timestamps are written as the platform's default date form: seconds since
// 2001-01-01 00:00:00 UTC as a number.
constexpr double kReferenceDateOffset = 978307200.0;

SpeakerTime now() { return std::chrono::system_clock::now(); }

// A float as the shortest double that reads back as the same float, so the
// document shows 0.1 rather than 0.10000000149011612.
double shortestDouble(float value) {
  // Infinities and NaN skip the text round trip, which only serves to shorten finite decimals.
  if (!std::isfinite(value)) return value;
  char buffer[32];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double result = value;
  std::from_chars(buffer, written.ptr, result);
  return result;
}

JSONValue floatsJSON(const std::vector<float>& values) {
  JSONArray array;
  array.reserve(values.size());
  for (float v : values) array.emplace_back(shortestDouble(v));
  return array;
}

// 2001-01-01 00:00:00 UTC is written as 0, earlier instants as negative numbers. decodeTime adds
// the same offset back, so the two must change together.
JSONValue timeJSON(SpeakerTime time) { return foundation::secondsSince1970(time) - kReferenceDateOffset; }

// A JSON null counts as a missing key. The returned reference points into `json`, which must
// outlive it.
const JSONValue& required(const JSONValue& json, const char* key) {
  const JSONValue* value = json.member(key);
  if (value == nullptr || value->isNull()) throw SpeakerDecodingError(Decoding::keyNotFound, key);
  return *value;
}

// `what` only names the offending value in the error.
const JSONObject& objectOf(const JSONValue& json, const char* what) {
  const JSONObject* object = json.asObject();
  if (object == nullptr) throw SpeakerDecodingError(Decoding::typeMismatch, what);
  return *object;
}

// A whole number may be held as an integer or as a double, and both are accepted.
std::optional<double> numberOf(const JSONValue& value) {
  if (const auto* i = value.asInt()) return static_cast<double>(*i);
  if (const auto* d = value.asDouble()) return *d;
  return std::nullopt;
}

double decodeDouble(const JSONValue& json, const char* key) {
  auto number = numberOf(required(json, key));
  if (!number) throw SpeakerDecodingError(Decoding::typeMismatch, key);
  return *number;
}

float decodeFloat(const JSONValue& json, const char* key) {
  const double value = decodeDouble(json, key);
  // Converting a finite double beyond the float range is undefined, so a value such as 1e39 is
  // rejected before the cast.
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
    throw SpeakerDecodingError(Decoding::typeMismatch, key);
  }
  return static_cast<float>(value);
}

// One unusable element rejects the whole array. An empty array is valid and gives an empty vector.
std::vector<float> decodeFloats(const JSONValue& json, const char* key) {
  const JSONArray* array = required(json, key).asArray();
  if (array == nullptr) throw SpeakerDecodingError(Decoding::typeMismatch, key);
  std::vector<float> values;
  values.reserve(array->size());
  for (const JSONValue& element : *array) {
    auto number = numberOf(element);
    if (!number || std::fabs(*number) > std::numeric_limits<float>::max()) {
      throw SpeakerDecodingError(Decoding::typeMismatch, key);
    }
    values.push_back(static_cast<float>(*number));
  }
  return values;
}

SpeakerTime decodeTime(const JSONValue& json, const char* key) {
  const double seconds = decodeDouble(json, key) + kReferenceDateOffset;
  // Beyond a few centuries the clock's nanosecond count overflows.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) throw SpeakerDecodingError(Decoding::typeMismatch, key);
  // A double holds these instants to about a tenth of a microsecond; whole
  // microseconds read back exactly.
  const auto micros = std::chrono::microseconds(std::llround(seconds * 1e6));
  // Converts to the clock's own tick, which differs between standard libraries. A stored 0 becomes
  // 978307200000000 microseconds since 1970 here.
  return SpeakerTime(std::chrono::duration_cast<SpeakerTime::duration>(micros));
}

// Accepts the 8-4-4-4-12 layout: 32 hex digits of either case and four dashes, 36 characters in
// all. A dash anywhere else fails as surely as a missing one.
bool isUUIDText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    // The cast matters because isxdigit is undefined for negative char values, which non-ASCII
    // bytes can be.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The text as stored: a caller that removes an entry by the identifier it
// stored must find it after a round trip, whatever its letter case.
std::string decodeUUID(const JSONValue& json, const char* key) {
  const std::string* text = required(json, key).asString();
  if (text == nullptr || !isUUIDText(*text)) throw SpeakerDecodingError(Decoding::typeMismatch, key);
  return *text;
}

std::string decodeString(const JSONValue& json, const char* key) {
  const std::string* text = required(json, key).asString();
  if (text == nullptr) throw SpeakerDecodingError(Decoding::typeMismatch, key);
  return *text;
}

// The platform's 64-bit hash of a string is per process; this one (FNV-1a)
// keeps the numeric id of a snapshot the same across runs.
std::int64_t stableIdHash(const std::string& text) {
  // The arithmetic is unsigned because the multiplication is meant to wrap modulo 2^64. Changing
  // either constant would change the numeric id of each speaker whose id is not a number.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  const auto signedHash = static_cast<std::int64_t>(hash);
  // The absolute value of the smallest integer does not exist.
  if (signedHash == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
  // Folding the sign keeps the result non-negative, so hashes of 5 and -5 both give 5. Different
  // texts can therefore share a number.
  return signedHash < 0 ? -signedHash : signedHash;
}

}  // namespace

// Compares the squared length, so 0.01 stands for a length of 0.1: {0.06, 0.06} sums to 0.0072 and
// fails, {0.1, 0.1} sums to 0.02 and passes. The negated comparison also makes a NaN sum fail,
// which a plain `<=` would let through.
bool failsEnergyGate(const std::vector<float>& embedding) {
  return !(VDSPOperations::sumOfSquares(embedding) > 0.01f);
}

std::optional<std::int64_t> parseSpeakerNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const bool negative = *begin == '-';
  if (*begin == '+' || *begin == '-') ++begin;
  if (begin == end) return std::nullopt;
  // Rejects blanks, a second sign and trailing text, so "+-5" and "12a" are not numbers. Leading
  // zeros are fine: "007" reads as 7.
  if (!std::all_of(begin, end, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Parse the magnitude unsigned so that the smallest 64-bit value reads too.
  std::uint64_t magnitude = 0;
  // Digits that do not fit 64 unsigned bits come back as an error code and give no number.
  auto parsed = std::from_chars(begin, end, magnitude);
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive one. A magnitude of limit + 1 is
    // returned as the minimum directly, since as a positive signed value it would not exist to be
    // negated.
    if (magnitude > limit + 1) return std::nullopt;
    return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

RawEmbedding::RawEmbedding(std::string segmentId, const std::vector<float>& embedding, SpeakerTime timestamp)
    : segmentId(std::move(segmentId)), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

JSONValue RawEmbedding::toJSON() const {
  return JSONObject{{"segmentId", segmentId}, {"embedding", floatsJSON(embedding)}, {"timestamp", timeJSON(timestamp)}};
}

RawEmbedding RawEmbedding::fromJSON(const JSONValue& json) {
  // Called only for its throw when the value is not an object.
  objectOf(json, "rawEmbeddings");
  // Uses the default constructor rather than the normalizing one, so the embedding keeps its
  // stored values.
  RawEmbedding entry;
  entry.segmentId = decodeUUID(json, "segmentId");
  entry.embedding = decodeFloats(json, "embedding");
  entry.timestamp = decodeTime(json, "timestamp");
  return entry;
}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration, std::optional<SpeakerTime> createdAt,
                 std::optional<SpeakerTime> updatedAt, bool isPermanent)
    : isPermanent(isPermanent) {
  // Read once, so that a speaker created without timestamps has equal creation and update times.
  const SpeakerTime instant = now();
  this->id = id ? std::move(*id) : foundation::newUUIDString();
  // Must follow the id assignment: the default name is the final id, which may have just been
  // generated, and the parameter may already be moved from.
  this->name = name ? std::move(*name) : this->id;
  this->currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
  this->duration = duration;
  this->createdAt = createdAt.value_or(instant);
  this->updatedAt = updatedAt.value_or(instant);
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
  // A rejected entry leaves the history, the main embedding and the update time untouched.
  if (failsEnergyGate(entry.embedding)) return;
  if (rawEmbeddings.size() >= kMaxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
  rawEmbeddings.push_back(entry);
  recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const std::string& segmentId) {
  auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                            [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
  if (found == rawEmbeddings.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element and invalidates the iterator.
  RawEmbedding removed = std::move(*found);
  rawEmbeddings.erase(found);
  // Removing the last entry leaves an empty history, for which the recomputation returns early.
  // The main embedding and update time then stay as they were.
  recalculateMainEmbedding();
  return removed;
}

// The first entry sets the dimension and entries of another length are skipped, so the history's
// order matters when lengths are mixed. For {1, 0} and {0, 1} the mean is {0.5, 0.5}, normalized
// to about {0.707, 0.707}.
void Speaker::recalculateMainEmbedding() {
  if (rawEmbeddings.empty()) return;
  const size_t dimension = rawEmbeddings.front().embedding.size();
  if (dimension == 0) return;
  std::vector<float> sum(dimension, 0.0f);
  size_t count = 0;
  for (const RawEmbedding& entry : rawEmbeddings) {
    if (entry.embedding.size() != dimension) continue;
    for (size_t i = 0; i < dimension; ++i) sum[i] += entry.embedding[i];
    ++count;
  }
  // The count is at least 1 here because the first entry always matches its own dimension.
  for (float& value : sum) value /= static_cast<float>(count);
  currentEmbedding = VDSPOperations::l2Normalize(sum);
  updatedAt = now();
}

void Speaker::updateMainEmbedding(float duration, const std::vector<float>& embedding, const std::string& segmentId,
                                  float alpha) {
  // The gate has to see the embedding before normalization, which would hide how weak the segment
  // was. On failure nothing changes, not even the duration or the update count.
  if (failsEnergyGate(embedding)) return;
  const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
  RawEmbedding entry;
  entry.segmentId = segmentId;
  entry.embedding = normalized;
  entry.timestamp = now();
  addRawEmbedding(entry);
  // At this point the main embedding is normally the fresh history mean, which already includes
  // this segment. If the lengths differ, the blend is skipped but the duration and count still
  // grow.
  if (currentEmbedding.size() == normalized.size() && !normalized.empty()) {
    for (size_t i = 0; i < normalized.size(); ++i) {
      // `alpha` is the weight of the mean: with 0.9, a mean component of 0.8 and a new one of 0.6
      // give 0.72 + 0.06 = 0.78. The result is normalized again because a blend of unit vectors is
      // generally shorter than 1.
      currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * normalized[i];
    }
    currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
  }
  this->duration += duration;
  updatedAt = now();
  updateCount += 1;
}

// This speaker keeps its own id, creation time and permanent flag, and its name unless `keepName`
// is given.
void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  std::vector<RawEmbedding> merged = rawEmbeddings;
  merged.insert(merged.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
  // Up to the limit the joined order stands, own entries first. Beyond it, 30 and 40 entries make
  // 70 and the 20 oldest are dropped. The stable sort lets own entries win ties in timestamp.
  if (merged.size() > kMaxRawEmbeddings) {
    std::stable_sort(merged.begin(), merged.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    merged.resize(kMaxRawEmbeddings);
  }
  rawEmbeddings = std::move(merged);
  duration += other.duration;
  if (keepName) name = *keepName;
  recalculateMainEmbedding();
  // Needed for the case where both histories are empty and the recomputation returns without
  // setting the time.
  updatedAt = now();
  updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

JSONValue Speaker::toJSON() const {
  JSONArray history;
  history.reserve(rawEmbeddings.size());
  for (const RawEmbedding& entry : rawEmbeddings) history.push_back(entry.toJSON());
  return JSONObject{
      {"id", id},
      {"name", name},
      {"currentEmbedding", floatsJSON(currentEmbedding)},
      {"duration", shortestDouble(duration)},
      {"createdAt", timeJSON(createdAt)},
      {"updatedAt", timeJSON(updatedAt)},
      {"updateCount", updateCount},
      {"rawEmbeddings", std::move(history)},
      {"isPermanent", isPermanent},
  };
}

// The stored main embedding is taken as it is, since updateMainEmbedding's blend cannot be rebuilt
// from the history alone.
Speaker Speaker::fromJSON(const JSONValue& json) {
  objectOf(json, "Speaker");
  Speaker speaker;
  // Unlike a segment id, a speaker id may be any string, so numeric ids such as "42" are accepted.
  speaker.id = decodeString(json, "id");
  speaker.name = decodeString(json, "name");
  speaker.currentEmbedding = decodeFloats(json, "currentEmbedding");
  speaker.duration = decodeFloat(json, "duration");
  speaker.createdAt = decodeTime(json, "createdAt");
  speaker.updatedAt = decodeTime(json, "updatedAt");
  // A count held as a double is accepted when whole, so 3.0 reads as 3 and 3.5 is a type mismatch.
  // The 9.2e18 bound keeps the cast inside the 64-bit range.
  const JSONValue& count = required(json, "updateCount");
  if (const auto* i = count.asInt()) {
    speaker.updateCount = *i;
  } else if (const auto* d = count.asDouble(); d != nullptr && std::nearbyint(*d) == *d && std::fabs(*d) < 9.2e18) {
    speaker.updateCount = static_cast<std::int64_t>(*d);
  } else {
    throw SpeakerDecodingError(Decoding::typeMismatch, "updateCount");
  }
  const JSONArray* history = required(json, "rawEmbeddings").asArray();
  if (history == nullptr) throw SpeakerDecodingError(Decoding::typeMismatch, "rawEmbeddings");
  for (const JSONValue& entry : *history) speaker.rawEmbeddings.push_back(RawEmbedding::fromJSON(entry));
  const bool* permanent = required(json, "isPermanent").asBool();
  if (permanent == nullptr) throw SpeakerDecodingError(Decoding::typeMismatch, "isPermanent");
  speaker.isPermanent = *permanent;
  return speaker;
}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 SpeakerTime createdAt, SpeakerTime updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

// The id "42" becomes 42 and "-7" stays -7, while a UUID text goes through the hash. Numerically
// equal texts such as "7" and "007" get the same snapshot id.
SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : id(parseSpeakerNumber(speaker.id).value_or(stableIdHash(speaker.id))),
      name(speaker.name),
      duration(speaker.duration),
      mainEmbedding(speaker.currentEmbedding),
      createdAt(speaker.createdAt),
      updatedAt(speaker.updatedAt) {}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace aurelo
