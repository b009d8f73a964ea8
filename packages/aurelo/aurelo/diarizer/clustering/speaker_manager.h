#pragma once
// SpeakerManager: the in-memory speaker database of the online diarizer. A
// map from speaker id to Speaker with the rules that decide, for each new
// 256-value segment embedding, whether it belongs to a known speaker (which
// is then updated) or starts a new one (which gets the next free number as
// its id). Around that: seeding, upserts, permanence, merging, removal,
// moving history entries between speakers, queries and statistics.
//
// A value type (copying copies the database) with no synchronization: the
// owner serializes every call. Results that hold records hold copies. No
// operation throws; bad input gives none, false, an empty list or no change,
// with a line in the log (category "SpeakerManager").
//
// The map iterates in ascending id text order; that order settles ties.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/diarizer/clustering/speaker.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

class SpeakerManager {
 public:
  // The embedding length that assignment and seeding require.
  static constexpr size_t embeddingSize = 256;

  struct SpeakerMatch {
    std::optional<std::string> id;
    float distance;
  };
  struct MatchingSpeaker {
    std::string id;
    float distance;
  };
  struct MergeablePair {
    std::string speakerToMerge;
    std::string destination;
  };
  struct GlobalSpeakerStats {
    int totalSpeakers;
    float totalDuration;
    float averageConfidence;
    int speakersWithHistory;
  };
  using SpeakerPredicate = std::function<bool(const Speaker&)>;

  SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration);

  // Readable and writable at any time.
  float speakerThreshold;           // default limit for matching a known speaker
  float embeddingThreshold;         // below this a match also updates the embedding
  float minSpeechDuration;          // seconds of speech needed for a new speaker
  float minEmbeddingUpdateDuration;  // kept for callers; no rule here reads it

  // The record the embedding joins (strictly below the limit), updated, or a
  // new speaker when the speech lasts at least minSpeechDuration; none for a
  // length other than 256 or too short a new voice. `confidence` and
  // `newName` have no effect.
  std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                       float confidence = 1.0f, std::optional<float> speakerThreshold = std::nullopt,
                                       const std::optional<std::string>& newName = std::nullopt);

  // The closest record at most the limit away, the embedding taken as given.
  SpeakerMatch findSpeaker(const std::vector<float>& embedding,
                           std::optional<float> speakerThreshold = std::nullopt) const;
  // Every record at most the limit away, closest first.
  std::vector<MatchingSpeaker> findMatchingSpeakers(const std::vector<float>& embedding,
                                                    std::optional<float> speakerThreshold = std::nullopt) const;
  std::vector<std::string> findSpeakers(const SpeakerPredicate& predicate) const;

  // Seeds known speakers of 256 values; the counters restart after the
  // highest numeric id among those stored.
  void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                               bool preserveIfPermanent);

  void upsertSpeaker(const Speaker& speaker);
  void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                     const std::vector<float>& currentEmbedding, float duration,
                     const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                     std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt, bool isPermanent);

  void makeSpeakerPermanent(const std::string& id);
  void revokePermanence(const std::string& id);
  void resetPermanentFlags();

  // `destination` absorbs `source`, which is removed.
  void mergeSpeaker(const std::string& source, const std::string& destination,
                    const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
  // Pairs strictly closer than the limit; nothing is merged.
  std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                bool excludeIfBothPermanent = true) const;

  void removeSpeaker(const std::string& id, bool keepIfPermanent);
  // Removes records last updated strictly before `since`.
  void removeSpeakersInactive(SpeakerTime since, bool keepIfPermanent);
  // The same with now minus `seconds`.
  void removeSpeakersInactive(double seconds, bool keepIfPermanent);
  void removeSpeakers(const SpeakerPredicate& predicate, bool keepIfPermanent);
  void removeSpeakers(const SpeakerPredicate& predicate) { removeSpeakers(predicate, true); }
  void reset(bool keepIfPermanent);

  // Moves one history entry; neither main embedding is recomputed.
  bool reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to);

  bool hasSpeaker(const std::string& id) const { return speakerDatabase_.count(id) != 0; }
  size_t speakerCount() const { return speakerDatabase_.size(); }
  std::vector<std::string> speakerIds() const;
  std::vector<std::string> permanentSpeakerIds() const;
  std::map<std::string, Speaker> getAllSpeakers() const { return speakerDatabase_; }
  std::vector<Speaker> getSpeakerList() const;
  std::optional<Speaker> getSpeaker(const std::string& id) const;
  std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
  GlobalSpeakerStats getGlobalSpeakerStats() const;

  // The counters behind new ids, for inspection.
  std::int64_t nextSpeakerId() const { return nextSpeakerId_; }
  std::int64_t highestSpeakerId() const { return highestSpeakerId_; }

 private:
  struct Closest {
    const Speaker* speaker;
    float distance;
  };
  Closest findClosestSpeaker(const std::vector<float>& embedding) const;
  void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                             float distance);
  // The next number that names no record yet; none when the numbers ran out.
  std::optional<std::int64_t> mintSpeakerNumber();

  AppLogger logger_;
  std::map<std::string, Speaker> speakerDatabase_;
  std::int64_t nextSpeakerId_ = 1;
  std::int64_t highestSpeakerId_ = 0;
};

}  // namespace aurelo
