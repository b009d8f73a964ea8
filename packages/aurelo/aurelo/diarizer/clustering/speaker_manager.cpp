/*
 * Matches voice embeddings against an ordered map of speaker records and keeps the two counters
 * from which new ids are made. Assignment normalizes the embedding, scans the map for the nearest
 * record, and then either updates that record or mints a number and inserts a new one. Seeding,
 * upserts, merging and removal edit the same map directly; of these, seeding and inserting upserts
 * move the counters, as does a reset, while merging and removal leave them alone. Permanence is a
 * flag on the record that guards it where the caller asks for that.
 */
#include "aurelo/diarizer/clustering/speaker_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "aurelo/diarizer/clustering/speaker_utilities.h"
#include "aurelo/diarizer/vdsp_operations.h"
#include "foundation/numbers.h"
#include "foundation/uuid.h"

namespace aurelo {
namespace {

// Start value of the nearest search and the distance reported for no match; any finite distance is
// below it.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Ceiling for both counters, since overflowing a signed integer is undefined behaviour.
constexpr std::int64_t kMaxNumber = std::numeric_limits<std::int64_t>::max();
// Weight of the recomputed mean against the newest embedding.
constexpr float kUpdateAlpha = 0.9f;

// Reads the wall clock, so a change of system time also shifts which records count as inactive.
SpeakerTime now() { return std::chrono::system_clock::now(); }

// N + 1, held at the largest number instead of overflowing.
std::int64_t successor(std::int64_t n) { return n < kMaxNumber ? n + 1 : n; }

std::string text(float value) { return foundation::formatFloat(value); }

}  // namespace

// Limits are stored as given. If embeddingThreshold is not below the match limit, each match takes
// the embedding path in updateExistingSpeaker.
SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      logger_("SpeakerManager") {}

// Linear scan over the whole map. The pointer refers to a record inside the map, so it holds only
// until that record is erased; it is null when the database is empty.
SpeakerManager::Closest SpeakerManager::findClosestSpeaker(const std::vector<float>& embedding) const {
  Closest closest{nullptr, kInfinity};
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
    // The strict comparison lets the first id in map order win a tie, so "10" is chosen over "2"
    // at equal distance.
    if (distance < closest.distance) closest = {&speaker, distance};
  }
  return closest;
}

// Walks the counter past taken ids and claims the first free one. With the counter at 2 and
// records "1" and "3", the first call returns 2 and leaves 3; after "2" is stored, the next call
// finds 3 taken, returns 4 and leaves 5.
std::optional<std::int64_t> SpeakerManager::mintSpeakerNumber() {
  // Seeding sets the counter from the seeded speakers alone, so the next
  // number may already name a record; that record must not be replaced.
  while (true) {
    const std::int64_t n = nextSpeakerId_;
    // The check compares id text, so a record named "+4" does not block the number 4.
    if (!hasSpeaker(std::to_string(n))) {
      // Handing out the largest number leaves the counter on it; once that id is stored, the next
      // call finds it taken and gives none.
      nextSpeakerId_ = successor(n);
      // Minting can only raise this value; lowering it is left to seeding and reset.
      highestSpeakerId_ = std::max(highestSpeakerId_, n);
      return n;
    }
    // A taken largest number has no successor, and the step below would overflow.
    if (n == kMaxNumber) return std::nullopt;
    nextSpeakerId_ = n + 1;
  }
}

// The steps are a length check, normalization, a nearest search, and then an update or an insert.
// The Speaker returned is a copy made after the change, so editing it does not reach the database.
std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> speakerThreshold,
                                                     const std::optional<std::string>& /*newName*/) {
  // Refused before the search, so neither the records nor the counters change.
  if (embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return std::nullopt;
  }
  // The search, the update and the new record all use this normalized copy.
  const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
  // The parameter hides the member of the same name, hence this->. A limit passed in holds for
  // this call alone.
  const float limit = speakerThreshold.value_or(this->speakerThreshold);
  const Closest closest = findClosestSpeaker(normalized);
  // A distance equal to the limit is no match here, whereas findSpeaker accepts it.
  if (closest.speaker != nullptr && closest.distance < limit) {
    const std::string id = closest.speaker->id;
    updateExistingSpeaker(id, normalized, speechDuration, closest.distance);
    // Looked up again after the update so that the copy carries the new values.
    return getSpeaker(id);
  }
  // The minimum length applies only to new voices: a shorter segment that matched above has
  // already been counted. Exactly the minimum is enough.
  if (speechDuration >= minSpeechDuration) {
    const std::optional<std::int64_t> number = mintSpeakerNumber();
    if (!number) {
      logger_.error("No free speaker id left");
      return std::nullopt;
    }
    const std::string id = std::to_string(*number);
    Speaker speaker(id, "Speaker " + id, normalized, speechDuration);
    RawEmbedding entry;
    // This id is what reassignSegment later searches for to move the entry.
    entry.segmentId = foundation::newUUIDString();
    entry.embedding = normalized;
    entry.timestamp = now();
    speaker.addRawEmbedding(entry);
    // The minted id is known to be free, so this inserts and replaces nothing.
    speakerDatabase_.insert_or_assign(id, speaker);
    logger_.info("Created new speaker " + id + " (distance to closest: " + text(closest.distance) + ")");
    return speaker;
  }
  logger_.debug("Audio segment too short (" + text(speechDuration) + "s) to create new speaker");
  return std::nullopt;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance) {
  auto found = speakerDatabase_.find(speakerId);
  if (found == speakerDatabase_.end()) {
    logger_.error("Speaker " + speakerId + " not found in database");
    return;
  }
  Speaker& speaker = found->second;
  if (distance < embeddingThreshold) {
    // An embedding stopped by the gate leaves the record untouched, duration and updatedAt
    // included, yet assignSpeaker still returns that record.
    if (failsEnergyGate(embedding)) return;
    // This call also adds the duration and a history entry, so adding the duration here as well
    // would count the speech twice.
    speaker.updateMainEmbedding(duration, embedding, foundation::newUUIDString(), kUpdateAlpha);
  } else {
    // History and updateCount stay as they are, but the fresh updatedAt keeps the speaker from
    // being removed as inactive.
    speaker.duration += duration;
    speaker.updatedAt = now();
  }
}

// Uses the same scan as assignSpeaker but neither normalizes, checks the length nor changes a
// record.
SpeakerManager::SpeakerMatch SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                         std::optional<float> speakerThreshold) const {
  const float limit = speakerThreshold.value_or(this->speakerThreshold);
  const Closest closest = findClosestSpeaker(embedding);
  if (closest.speaker != nullptr && closest.distance <= limit) return {closest.speaker->id, closest.distance};
  // The distance is infinite even when a nearest record exists beyond the limit, so callers don't
  // learn how close the miss was.
  return {std::nullopt, kInfinity};
}

std::vector<SpeakerManager::MatchingSpeaker> SpeakerManager::findMatchingSpeakers(
    const std::vector<float>& embedding, std::optional<float> speakerThreshold) const {
  const float limit = speakerThreshold.value_or(this->speakerThreshold);
  std::vector<MatchingSpeaker> matches;
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
    if (distance <= limit) matches.push_back({id, distance});
  }
  // A stable sort keeps equal distances in id order, because the matches were collected in map
  // order.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const MatchingSpeaker& a, const MatchingSpeaker& b) { return a.distance < b.distance; });
  return matches;
}

// The predicate sees the stored record itself, not a copy, and ids come back in map order.
std::vector<std::string> SpeakerManager::findSpeakers(const SpeakerPredicate& predicate) const {
  std::vector<std::string> ids;
  for (const auto& [id, speaker] : speakerDatabase_) {
    if (predicate(speaker)) ids.push_back(id);
  }
  return ids;
}

// An id not yet stored is inserted in each mode. On a clash, skip keeps the old record, merge
// combines the two, and overwrite and reset replace it; preserveIfPermanent shields permanent
// records from the last three.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
  if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
  // Stays zero when no accepted id reads as a positive number, so seeding only "guest" makes the
  // next id 1, while "2" and "7" make it 8.
  std::int64_t highest = 0;
  for (const Speaker& given : speakers) {
    // Leaving the round here also keeps the skipped id out of the counter.
    if (given.currentEmbedding.size() != embeddingSize) {
      logger_.warning("Skipping speaker " + given.id +
                      " - invalid embedding size: " + std::to_string(given.currentEmbedding.size()));
      continue;
    }
    // Looked up anew for each entry, so an id listed twice meets its own earlier record and goes
    // through the mode rules.
    auto existing = speakerDatabase_.find(given.id);
    if (existing == speakerDatabase_.end()) {
      speakerDatabase_.insert_or_assign(given.id, given);
    } else if (mode == SpeakerInitializationMode::skip) {
      logger_.warning("Speaker " + given.id + " is already initialized. Skipping new speaker.");
      continue;
    } else if (mode == SpeakerInitializationMode::merge) {
      Speaker& record = existing->second;
      if (record.isPermanent && preserveIfPermanent) {
        logger_.warning("Failed to merge Speaker " + given.id + " into Speaker " + record.id +
                        " because the existing speaker is permanent. Skipping");
        continue;
      }
      logger_.warning("Speaker " + given.id + " is already initialized. Merging with old speaker.");
      // Passing the given name renames the merged record to the seeded speaker's name.
      record.mergeWith(given, given.name);
    } else {
      // Reset mode arrives here too, either for a permanent record that survived the reset or for
      // an id repeated in the list.
      if (existing->second.isPermanent && preserveIfPermanent) {
        logger_.warning("Failed to overwrite Speaker " + given.id + " because it is permanent. Skipping");
        continue;
      }
      logger_.warning("Speaker " + given.id + " is already initialized. Overwriting old speaker.");
      existing->second = given;
    }
    // Reached only when the speaker was inserted, merged or written over; the refused cases have
    // already moved on.
    if (auto number = parseSpeakerNumber(given.id)) highest = std::max(highest, *number);
    logger_.info("Initialized known speaker: " + given.id + " with " + std::to_string(given.rawEmbeddings.size()) +
                 " raw embeddings");
  }
  // Plain assignment, so the counters can go down; mintSpeakerNumber steps over ids that are still
  // taken.
  highestSpeakerId_ = highest;
  nextSpeakerId_ = successor(highest);
  logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
               " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::reset(bool keepIfPermanent) {
  if (!keepIfPermanent) {
    speakerDatabase_.clear();
    nextSpeakerId_ = 1;
    highestSpeakerId_ = 0;
  } else {
    std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
    // Counters are rebuilt from the survivors. Keeping "4" and "host" while dropping "9" gives a
    // highest number of 4 and a next id of 5, so 9 can be handed out again.
    std::int64_t highest = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
      if (auto number = parseSpeakerNumber(id)) highest = std::max(highest, *number);
    }
    highestSpeakerId_ = highest;
    nextSpeakerId_ = successor(highest);
  }
  logger_.info("Speaker database reset");
}

// Unpacks the record so that both forms follow the same rules: on an existing id, createdAt is
// kept and permanence can only be added.
void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  upsertSpeaker(speaker.id, speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

// The embedding length is not checked here, unlike in assignment and seeding.
void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt,
                                   bool isPermanent) {
  // Read once, so a new record given neither time has equal createdAt and updatedAt.
  const SpeakerTime instant = now();
  auto existing = speakerDatabase_.find(id);
  if (existing == speakerDatabase_.end()) {
    Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(instant),
                    updatedAt.value_or(instant));
    // These three replace what the constructor set, so the record carries the caller's history and
    // count.
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    speaker.isPermanent = isPermanent;
    speakerDatabase_.insert_or_assign(id, std::move(speaker));
    if (auto number = parseSpeakerNumber(id)) {
      // Both counters only rise here. With the next id at 3, inserting "12" moves it to 13, and a
      // later "5" changes nothing.
      highestSpeakerId_ = std::max(highestSpeakerId_, *number);
      nextSpeakerId_ = std::max(nextSpeakerId_, successor(*number));
    }
    logger_.info("Inserted new speaker: " + id);
    return;
  }
  Speaker& record = existing->second;
  // Values replace the old ones and nothing is added up; createdAt is not taken over, so the
  // record keeps its original creation time.
  record.currentEmbedding = currentEmbedding;
  record.duration = duration;
  record.rawEmbeddings = rawEmbeddings;
  record.updateCount = updateCount;
  record.updatedAt = updatedAt.value_or(instant);
  if (name) record.name = *name;
  // A false argument leaves the flag standing; revokePermanence or resetPermanentFlags clears it.
  if (isPermanent) record.isPermanent = true;
  logger_.info("Updated existing speaker: " + id);
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  auto found = speakerDatabase_.find(id);
  if (found == speakerDatabase_.end()) {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger_.info("Marking speaker " + id + " as permanent.");
  found->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
  auto found = speakerDatabase_.find(id);
  if (found == speakerDatabase_.end()) {
    logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
    return;
  }
  logger_.info("Revoking permanence from speaker " + id + ".");
  found->second.isPermanent = false;
}

// Works without a log line, unlike the calls for a single speaker.
void SpeakerManager::resetPermanentFlags() {
  for (auto& [id, speaker] : speakerDatabase_) speaker.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
  // Without this, a record would be merged into itself and then erased.
  if (source == destination) return;
  auto from = speakerDatabase_.find(source);
  auto into = speakerDatabase_.find(destination);
  // An unknown id on either side ends the call without a log line.
  if (from == speakerDatabase_.end() || into == speakerDatabase_.end()) return;
  // Only the source's flag counts, since the source is what disappears; a permanent destination
  // may absorb others.
  if (stopIfPermanent && from->second.isPermanent) return;
  // Must come before the erase, because it reads the source record that the erase destroys.
  into->second.mergeWith(from->second, mergedName);
  speakerDatabase_.erase(from);
}

// Visits each unordered pair once, so six records give fifteen comparisons. One id may appear in
// several pairs; once it has been merged away, mergeSpeaker ignores the later pairs that name it.
std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                                             bool excludeIfBothPermanent) const {
  const float limit = speakerThreshold.value_or(this->speakerThreshold);
  const std::vector<std::string> ids = speakerIds();
  std::vector<MergeablePair> pairs;
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t j = i + 1; j < ids.size(); ++j) {
      auto first = speakerDatabase_.find(ids[i]);
      auto second = speakerDatabase_.find(ids[j]);
      if (first == speakerDatabase_.end() || second == speakerDatabase_.end()) {
        const std::string& missing = first == speakerDatabase_.end() ? ids[i] : ids[j];
        logger_.error("ID " + missing + " not found in speakerDatabase");
        continue;
      }
      if (excludeIfBothPermanent && first->second.isPermanent && second->second.isPermanent) {
        logger_.info("findMergeablePairs: Skipping " + ids[i] + " and " + ids[j] + " as both are permanent");
        continue;
      }
      const float distance =
          SpeakerUtilities::cosineDistance(first->second.currentEmbedding, second->second.currentEmbedding);
      if (distance < limit) {
        // The permanent side becomes the destination. If neither or only the first is permanent,
        // the first id in map order absorbs the second; if both are, the second one does.
        if (second->second.isPermanent) {
          pairs.push_back({ids[i], ids[j]});
        } else {
          pairs.push_back({ids[j], ids[i]});
        }
      }
    }
  }
  return pairs;
}

// The counters stay put, so the removed number is not handed out again until seeding or a reset
// moves them back.
void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  auto found = speakerDatabase_.find(id);
  if (keepIfPermanent && found != speakerDatabase_.end() && found->second.isPermanent) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (found == speakerDatabase_.end()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  speakerDatabase_.erase(found);
  logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(SpeakerTime since, bool keepIfPermanent) {
  // Looping over a copy lets the live map lose entries without invalidating the iterator; the
  // price is copying every embedding and history.
  const auto snapshot = speakerDatabase_;
  for (const auto& [id, speaker] : snapshot) {
    if (!(speaker.updatedAt < since)) continue;
    if (keepIfPermanent && speaker.isPermanent) continue;
    speakerDatabase_.erase(id);
    logger_.info("Removing speaker " + id + " due to inactivity");
  }
}

// Fractions of a second count, down to the tick of the clock.
void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
  const auto span = std::chrono::duration_cast<SpeakerTime::duration>(std::chrono::duration<double>(seconds));
  removeSpeakersInactive(now() - span, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const SpeakerPredicate& predicate, bool keepIfPermanent) {
  // The predicate judges this copy, so erasures made in the loop cannot affect what it sees.
  const auto snapshot = speakerDatabase_;
  for (const auto& [id, speaker] : snapshot) {
    if (!predicate(speaker)) continue;
    if (keepIfPermanent && speaker.isPermanent) continue;
    speakerDatabase_.erase(id);
    logger_.info("Removing speaker " + id + " based on predicate");
  }
}

// Durations, update counts and timestamps of both speakers stay as they were.
bool SpeakerManager::reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to) {
  auto source = speakerDatabase_.find(from);
  auto destination = speakerDatabase_.find(to);
  if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
    logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
    return false;
  }
  auto& history = source->second.rawEmbeddings;
  // Takes the first entry with this id; a second one with the same id would stay behind.
  auto entry = std::find_if(history.begin(), history.end(),
                            [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
  if (entry == history.end()) {
    logger_.warning("Segment " + segmentId + " not found in speaker " + from);
    return false;
  }
  // Moving an entry onto its own speaker would only copy it.
  if (from == to) return true;
  // Taken out before the erase, which would otherwise destroy the entry.
  RawEmbedding moved = std::move(*entry);
  history.erase(entry);
  destination->second.rawEmbeddings.push_back(std::move(moved));
  logger_.info("Reassigned segment " + segmentId + " from " + from + " to " + to);
  return true;
}

// The ids are copies, so a caller can remove speakers while walking the list.
std::vector<std::string> SpeakerManager::speakerIds() const {
  std::vector<std::string> ids;
  ids.reserve(speakerDatabase_.size());
  for (const auto& [id, speaker] : speakerDatabase_) ids.push_back(id);
  return ids;  // the map keeps them in ascending byte order
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  return findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; });
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
  std::vector<Speaker> list;
  list.reserve(speakerDatabase_.size());
  for (const auto& [id, speaker] : speakerDatabase_) list.push_back(speaker);
  return list;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  auto found = speakerDatabase_.find(id);
  if (found == speakerDatabase_.end()) return std::nullopt;
  return found->second;
}

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
  // Avoids dividing by zero below and writes no log line.
  if (speakerDatabase_.empty()) return {0, 0, 0, 0};
  const int total = static_cast<int>(speakerDatabase_.size());
  float totalDuration = 0;
  std::int64_t updates = 0;
  int withHistory = 0;
  for (const auto& [id, speaker] : speakerDatabase_) {
    totalDuration += speaker.duration;
    updates += speaker.updateCount;
    if (!speaker.rawEmbeddings.empty()) ++withHistory;
  }
  // Updates per speaker divided by ten: 30 and 10 updates over two speakers give 20, then 2.0. The
  // log shows this raw value, while the result is capped at 1.
  const float ratio = static_cast<float>(updates) / static_cast<float>(total) / 10.0f;
  logger_.info("Global stats - Speakers: " + std::to_string(total) +
               ", Duration: " + foundation::formatFixed(totalDuration, 1) +
               "s, Avg confidence: " + foundation::formatFixed(ratio, 2) +
               ", With history: " + std::to_string(withHistory));
  return {total, totalDuration, std::min(ratio, 1.0f), withHistory};
}

}  // namespace aurelo
