#pragma once
// Speaker: one known voice of the online speaker database, with its main
// embedding, speech time and a bounded history of segment embeddings from
// which the main embedding is recomputed. RawEmbedding is one history entry,
// SendableSpeaker a read-only snapshot for other threads.
//
// Plain values with no synchronization: a copy may be read on any thread,
// mutation belongs to the owner. Writing a field directly applies no rule.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/time_stamp.h"

namespace aurelo {

using SpeakerTime = foundation::SystemTime;

struct RawEmbedding {
  std::string segmentId;           // canonical upper-case UUID text
  std::vector<float> embedding;    // normalized
  SpeakerTime timestamp;

  RawEmbedding() = default;
  // Stores `embedding` normalized.
  RawEmbedding(std::string segmentId, const std::vector<float>& embedding, SpeakerTime timestamp);

  // Keys "segmentId", "embedding", "timestamp", all required; decoding keeps
  // the values as stored. Throws SpeakerDecodingError.
  foundation::JSONValue toJSON() const;
  static RawEmbedding fromJSON(const foundation::JSONValue& json);
};

struct SendableSpeaker;

class Speaker {
 public:
  // The longest history that adding and merging keep.
  static constexpr size_t kMaxRawEmbeddings = 50;

  // An absent id becomes a new random UUID text, an absent name the id,
  // absent timestamps one "now". The embedding is stored normalized.
  Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
          float duration = 0, std::optional<SpeakerTime> createdAt = std::nullopt,
          std::optional<SpeakerTime> updatedAt = std::nullopt, bool isPermanent = false);

  std::string id;
  std::string name;
  std::vector<float> currentEmbedding;
  float duration = 0;
  SpeakerTime createdAt;
  SpeakerTime updatedAt;
  std::int64_t updateCount = 1;
  std::vector<RawEmbedding> rawEmbeddings;
  bool isPermanent = false;

  // Appends an entry (dropping the oldest at 50) and recomputes the main
  // embedding; an entry of length 0.1 or less is ignored.
  void addRawEmbedding(const RawEmbedding& entry);
  // Removes the first entry with that segment id and recomputes.
  std::optional<RawEmbedding> removeRawEmbedding(const std::string& segmentId);
  // Main embedding = normalized mean of the history entries that have the
  // first entry's length; nothing happens with an empty history.
  void recalculateMainEmbedding();
  // Folds one segment in: a history entry, the recomputed mean averaged with
  // the new embedding by `alpha`, the duration and one more update.
  void updateMainEmbedding(float duration, const std::vector<float>& embedding, const std::string& segmentId,
                           float alpha);
  // Absorbs `other` (which is not changed): histories joined (the 50 newest
  // kept, newest first, when longer), durations and counts added.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

  SendableSpeaker toSendable() const;

  // Keys in the order "id", "name", "currentEmbedding", "duration",
  // "createdAt", "updatedAt", "updateCount", "rawEmbeddings", "isPermanent",
  // all required. Throws SpeakerDecodingError.
  foundation::JSONValue toJSON() const;
  static Speaker fromJSON(const foundation::JSONValue& json);

  // Identity is the id alone.
  friend bool operator==(const Speaker& a, const Speaker& b) { return a.id == b.id; }

 private:
  Speaker() = default;
};

struct SendableSpeaker {
  std::int64_t id = 0;
  std::string name;
  float duration = 0;
  std::vector<float> mainEmbedding;
  SpeakerTime createdAt;
  SpeakerTime updatedAt;

  SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                  SpeakerTime createdAt, SpeakerTime updatedAt);
  // The id read as a decimal integer, else a stable non-negative hash of it.
  explicit SendableSpeaker(const Speaker& speaker);

  // `name`, or "Speaker #" and the id when the name is empty.
  std::string label() const;

  friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
    return a.id == b.id && a.name == b.name;
  }
};

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// An optional sign followed by decimal digits only, within 64 bits.
std::optional<std::int64_t> parseSpeakerNumber(const std::string& text);

// Shared by the record and the assignment rules: length 0.1 or less.
bool failsEnergyGate(const std::vector<float>& embedding);

}  // namespace aurelo

template <>
struct std::hash<aurelo::Speaker> {
  size_t operator()(const aurelo::Speaker& speaker) const noexcept { return std::hash<std::string>()(speaker.id); }
};

template <>
struct std::hash<aurelo::SendableSpeaker> {
  size_t operator()(const aurelo::SendableSpeaker& speaker) const noexcept {
    return std::hash<std::int64_t>()(speaker.id);
  }
};
