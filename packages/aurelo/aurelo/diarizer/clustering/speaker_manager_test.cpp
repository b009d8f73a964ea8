/*
 * Drives the speaker database through its public methods with synthetic embeddings whose cosine
 * distances are known beforehand, and checks both the records and the exact log text. The helpers
 * build axis vectors, vectors at a chosen distance from the first axis, and records around them.
 * The fixture redirects logging to a capturing sink before it creates its manager. Tests that run
 * through a table build a fresh manager for each row, and those managers log to the same sink, so
 * captured lines pile up across rows.
 */
#include "aurelo/diarizer/clustering/speaker_manager.h"

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "foundation/uuid.h"
#include "log/log_sink.h"

namespace aurelo {
namespace {

using namespace std::chrono_literals;

// Two different axes are at cosine distance 1 and the same axis is at 0, which makes matches and
// misses exact.
std::vector<float> basis(size_t index, size_t size = SpeakerManager::embeddingSize) {
  std::vector<float> v(size, 0.0f);
  v[index] = 1.0f;
  return v;
}

// A unit vector at cosine distance `distance` from basis(0), turned towards basis(1).
std::vector<float> atDistance(float distance) {
  std::vector<float> v = basis(0);
  // Cosine similarity is one minus the distance. For 0.3 the first value is 0.7 and the second is
  // the square root of 0.51, about 0.714, which keeps the length at one.
  v[0] = 1 - distance;
  v[1] = std::sqrt(1 - v[0] * v[0]);
  return v;
}

// The name differs from the id, so a test can tell which of the two was used.
Speaker record(const std::string& id, const std::vector<float>& embedding, bool permanent = false,
               float duration = 1.0f) {
  Speaker speaker(id, "name " + id, embedding, duration);
  speaker.isPermanent = permanent;
  return speaker;
}

// Collects what the database logs, as "<type>: <message>"; the system log
// stores warnings as errors.
class SpeakerManagerTest : public ::testing::Test {
 protected:
  // Reads the sink anew on each call, so the last element is the newest line from a manager at
  // that moment.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->entries()) {
      if (e.category != "SpeakerManager") continue;
      const char* type = e.type == oslog::LogType::debug  ? "debug"
                         : e.type == oslog::LogType::info ? "info"
                                                          : "error";
      out.push_back(std::string(type) + ": " + e.message);
    }
    return out;
  }
  // For lines that need not be the newest one.
  bool logged(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // Member order matters: the sink must exist before it is installed, and it is installed before
  // the manager is built. Destruction runs in reverse, so the manager goes first.
  std::shared_ptr<oslog::CaptureSink> sink_ = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped_{sink_};
  // Matches below 0.65, refines the embedding below 0.45, and needs one second of speech for a new
  // speaker.
  SpeakerManager manager_{0.65f, 0.45f, 1.0f, 2.0f};
};

TEST_F(SpeakerManagerTest, FirstAssignmentCreatesSpeakerOne) {
  // With no records there is nothing to match, and 1.5 seconds passes the one-second minimum.
  const auto first = manager_.assignSpeaker(basis(0), 1.5f);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, "1");
  EXPECT_EQ(first->name, "Speaker 1");
  EXPECT_EQ(first->rawEmbeddings.size(), 1u);
  EXPECT_EQ(first->updateCount, 1);
  EXPECT_EQ(first->duration, 1.5f);
  // Compares the whole log, so an extra line would fail too. The distance prints as inf because
  // the search found no record.
  EXPECT_EQ(lines(), (std::vector<std::string>{"info: Created new speaker 1 (distance to closest: inf)"}));

  // Another axis is at distance 1, beyond the 0.65 limit, and exactly one second is enough for a
  // new speaker.
  const auto second = manager_.assignSpeaker(basis(1), 1.0f);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, "2");
  EXPECT_EQ(lines().back(), "info: Created new speaker 2 (distance to closest: 1.0)");
  EXPECT_EQ(manager_.nextSpeakerId(), 3);
  EXPECT_EQ(manager_.highestSpeakerId(), 2);
}

TEST_F(SpeakerManagerTest, WrongLengthIsRefused) {
  // Five seconds would be long enough for a new speaker, so only the length of 255 can cause the
  // refusal.
  EXPECT_FALSE(manager_.assignSpeaker(std::vector<float>(255, 1.0f), 5.0f).has_value());
  EXPECT_EQ(lines(), (std::vector<std::string>{"error: Invalid embedding size: 255"}));
  EXPECT_EQ(manager_.speakerCount(), 0u);
  // The refusal comes before a number is minted, so id 1 is still free.
  EXPECT_EQ(manager_.nextSpeakerId(), 1);
}

TEST_F(SpeakerManagerTest, TooShortForANewSpeaker) {
  manager_.upsertSpeaker(record("1", basis(0)));
  // Both conditions fail here: distance 1 is no match, and half a second is below the minimum.
  EXPECT_FALSE(manager_.assignSpeaker(basis(1), 0.5f).has_value());
  EXPECT_EQ(lines().back(), "debug: Audio segment too short (0.5s) to create new speaker");
  // The 2 comes from inserting record "1"; the refused segment used up no number.
  EXPECT_EQ(manager_.nextSpeakerId(), 2);
  EXPECT_EQ(manager_.speakerCount(), 1u);
}

TEST_F(SpeakerManagerTest, TheLimitItselfMatchesOnlyFindSpeaker) {
  manager_.upsertSpeaker(record("1", basis(0)));
  // basis(1) is at distance exactly 1 from the record.
  EXPECT_FALSE(manager_.assignSpeaker(basis(1), 0.5f, 1.0f, 1.0f).has_value());
  // Had the segment matched, its half second would have made this 1.5.
  EXPECT_EQ(manager_.getSpeaker("1")->duration, 1.0f);

  // The same distance and limit as above, but this lookup includes the limit.
  const auto found = manager_.findSpeaker(basis(1), 1.0f);
  EXPECT_EQ(found.id, "1");
  EXPECT_EQ(found.distance, 1.0f);
  const auto notFound = manager_.findSpeaker(basis(1));  // the manager's 0.65
  EXPECT_FALSE(notFound.id.has_value());
  // The record is at distance 1, yet a miss reports infinity and not that value.
  EXPECT_EQ(notFound.distance, std::numeric_limits<float>::infinity());
}

TEST_F(SpeakerManagerTest, MatchUpdatesByEmbeddingThreshold) {
  struct Row {
    float distance;
    bool embeddingUpdated;
  };
  // Both distances are below the 0.84 match limit, but only 0.3 is also below the 0.56 embedding
  // threshold.
  for (const Row& row : {Row{0.7f, false}, Row{0.3f, true}}) {
    SCOPED_TRACE(row.distance);
    SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f);
    // A decoy that comes first in map order at distance 1; matching "3" shows that the nearest
    // record is chosen, not the first.
    manager.upsertSpeaker(record("1", basis(5)));
    manager.upsertSpeaker(record("3", basis(0)));
    const Speaker before = *manager.getSpeaker("3");

    const auto matched = manager.assignSpeaker(atDistance(row.distance), 2.0f);
    ASSERT_TRUE(matched.has_value());
    EXPECT_EQ(matched->id, "3");
    // One second stored plus two new ones, on either path.
    EXPECT_EQ(matched->duration, 3.0f);
    // Not strictly greater, since the clock may not have ticked between the two reads.
    EXPECT_GE(matched->updatedAt, before.updatedAt);
    // A looser match leaves no trace in the history, the update count or the embedding.
    EXPECT_EQ(matched->rawEmbeddings.size(), row.embeddingUpdated ? 1u : 0u);
    EXPECT_EQ(matched->updateCount, row.embeddingUpdated ? 2 : 1);
    EXPECT_EQ(matched->currentEmbedding != before.currentEmbedding, row.embeddingUpdated);
    EXPECT_EQ(manager.speakerCount(), 2u);
  }
}

TEST_F(SpeakerManagerTest, SeedingSetsTheCounters) {
  struct Row {
    std::vector<std::string> ids;
    std::int64_t next;
  };
  // "guest" is no number and an empty list has none, so both start at 1. "+4" reads as 4, and "-9"
  // cannot raise the highest number above it, giving 5.
  const Row rows[] = {{{"2", "7"}, 8}, {{"guest"}, 1}, {{"+4", "-9"}, 5}, {{}, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ids.empty() ? "none" : row.ids[0]);
    SpeakerManager manager(0.65f, 0.45f, 1.0f, 2.0f);
    std::vector<Speaker> speakers;
    // The current list size picks the axis, so each speaker gets its own.
    for (const auto& id : row.ids) speakers.push_back(record(id, basis(speakers.size())));
    speakers.push_back(record("900", basis(0, 512)));  // skipped, does not count
    manager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(manager.speakerCount(), row.ids.size());
    EXPECT_EQ(manager.nextSpeakerId(), row.next);
    EXPECT_FALSE(manager.hasSpeaker("900"));
  }
  // All rows log to the fixture's sink, so lines from the first row can still be found after the
  // loop.
  EXPECT_TRUE(logged("error: Skipping speaker 900 - invalid embedding size: 512"));
  EXPECT_TRUE(logged("info: Initialized known speaker: 7 with 0 raw embeddings"));
  EXPECT_TRUE(logged("info: Initialized with 2 known speakers, next ID will be: 8"));
}

TEST_F(SpeakerManagerTest, SeedingStoresSpeakersAsGiven) {
  Speaker given = record("2", basis(0));
  // Set after construction, because the constructor would normalize the vector.
  given.currentEmbedding[0] = 3.0f;  // not unit length: kept so
  given.updateCount = 9;
  manager_.initializeKnownSpeakers({given}, SpeakerInitializationMode::skip, true);
  const Speaker stored = *manager_.getSpeaker("2");
  EXPECT_EQ(stored.currentEmbedding, given.currentEmbedding);
  EXPECT_EQ(stored.updateCount, 9);
  EXPECT_EQ(stored.name, "name 2");
}

TEST_F(SpeakerManagerTest, SeedingModesWithAnExistingId) {
  struct Row {
    SpeakerInitializationMode mode;
    bool existingPermanent;
    bool preserve;
    const char* expectedName;
    float expectedDuration;
    const char* line;
  };
  using M = SpeakerInitializationMode;
  // The old record lasts 1 second and the given one 2, so the expected duration tells the outcome:
  // 1 means kept, 2 replaced, 3 merged. In the last row the permanent record outlives the reset
  // and then refuses to be overwritten.
  const Row rows[] = {
      {M::skip, false, true, "old", 1.0f, "error: Speaker 5 is already initialized. Skipping new speaker."},
      {M::merge, false, true, "new", 3.0f, "error: Speaker 5 is already initialized. Merging with old speaker."},
      {M::merge, true, true, "old", 1.0f,
       "error: Failed to merge Speaker 5 into Speaker 5 because the existing speaker is permanent. Skipping"},
      {M::merge, true, false, "new", 3.0f, "error: Speaker 5 is already initialized. Merging with old speaker."},
      {M::overwrite, false, true, "new", 2.0f, "error: Speaker 5 is already initialized. Overwriting old speaker."},
      {M::overwrite, true, true, "old", 1.0f, "error: Failed to overwrite Speaker 5 because it is permanent. Skipping"},
      {M::reset, true, true, "old", 1.0f, "error: Failed to overwrite Speaker 5 because it is permanent. Skipping"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(row.mode) << row.existingPermanent << row.preserve);
    SpeakerManager manager(0.65f, 0.45f, 1.0f, 2.0f);
    Speaker old("5", "old", basis(0), 1.0f);
    old.isPermanent = row.existingPermanent;
    // One history entry on each side lets the merge rows check that both survive.
    old.rawEmbeddings.emplace_back(foundation::newUUIDString(), basis(0), old.createdAt);
    manager.upsertSpeaker(old);
    Speaker given("5", "new", basis(1), 2.0f);
    given.rawEmbeddings.emplace_back(foundation::newUUIDString(), basis(1), old.createdAt);

    // Marks where this row's lines begin. Some rows expect the same text, such as the two
    // successful merges, and an earlier row's line must not satisfy a later one.
    const size_t before = lines().size();
    manager.initializeKnownSpeakers({given}, row.mode, row.preserve);
    const Speaker stored = *manager.getSpeaker("5");
    EXPECT_EQ(stored.name, row.expectedName);
    EXPECT_EQ(stored.duration, row.expectedDuration);
    const auto all = lines();
    EXPECT_NE(std::find(all.begin() + static_cast<long>(before), all.end(), row.line), all.end());
    if (row.mode == M::merge && row.expectedDuration == 3.0f) {
      // One entry and one update from each side add up to two, and the existing record keeps its
      // own permanence.
      EXPECT_EQ(stored.rawEmbeddings.size(), 2u);
      EXPECT_EQ(stored.updateCount, 2);
      EXPECT_EQ(stored.isPermanent, row.existingPermanent);
    }
  }
}

TEST_F(SpeakerManagerTest, SeedingAnIdTwiceInResetModeOverwrites) {
  manager_.upsertSpeaker(record("8", basis(3)));
  // The reset drops "8", then the second "3" meets the first one and replaces it, which the
  // 4-second duration proves.
  manager_.initializeKnownSpeakers({record("3", basis(0)), record("3", basis(1), false, 4.0f)},
                                   SpeakerInitializationMode::reset, false);
  EXPECT_EQ(manager_.speakerIds(), (std::vector<std::string>{"3"}));
  EXPECT_EQ(manager_.getSpeaker("3")->duration, 4.0f);
  // Follows the seeded "3"; the dropped "8" no longer counts.
  EXPECT_EQ(manager_.nextSpeakerId(), 4);
}

TEST_F(SpeakerManagerTest, MintedIdsNeverReplaceARecord) {
  // Seeding sets the counter from the seeded speakers alone: 2 comes next
  // although record 3 exists.
  manager_.upsertSpeaker(record("3", basis(3)));
  manager_.initializeKnownSpeakers({record("1", basis(1))}, SpeakerInitializationMode::skip, true);
  ASSERT_EQ(manager_.nextSpeakerId(), 2);

  // Axes 10 and 11 are at distance 1 from the stored voices, so both calls must create a speaker.
  EXPECT_EQ(manager_.assignSpeaker(basis(10), 2.0f)->id, "2");
  // The counter stands at 3, finds that id taken and moves on to 4.
  EXPECT_EQ(manager_.assignSpeaker(basis(11), 2.0f)->id, "4");
  // Record "3" still holds its own embedding and was not replaced by a new voice.
  EXPECT_EQ(manager_.getSpeaker("3")->currentEmbedding, basis(3));
  EXPECT_EQ(manager_.nextSpeakerId(), 5);
  EXPECT_EQ(manager_.speakerCount(), 4u);
}

TEST_F(SpeakerManagerTest, CountersStopAtTheLargestNumber) {
  // The id is the largest 64-bit signed number written out as text.
  manager_.upsertSpeaker(record("9223372036854775807", basis(0)));
  // There is no number after it, so the counter stays on the same value instead of wrapping round.
  EXPECT_EQ(manager_.nextSpeakerId(), INT64_MAX);
  // The speech is long enough for a new speaker, but the only number left already names a record.
  EXPECT_FALSE(manager_.assignSpeaker(basis(1), 2.0f).has_value());
  EXPECT_EQ(lines().back(), "error: No free speaker id left");
  EXPECT_EQ(manager_.speakerCount(), 1u);
}

TEST_F(SpeakerManagerTest, ResetKeepingPermanentRecords) {
  manager_.upsertSpeaker(record("4", basis(0), true));
  manager_.upsertSpeaker(record("host", basis(1), true));
  manager_.upsertSpeaker(record("9", basis(2)));
  manager_.reset(true);
  EXPECT_EQ(manager_.speakerIds(), (std::vector<std::string>{"4", "host"}));
  // Only "4" counts: "host" is not a number, and "9" was dropped before the counters were rebuilt.
  EXPECT_EQ(manager_.nextSpeakerId(), 5);
  EXPECT_EQ(manager_.highestSpeakerId(), 4);
  EXPECT_EQ(lines().back(), "info: Speaker database reset");

  // Permanent records go as well this time, and the counters return to their starting values.
  manager_.reset(false);
  EXPECT_EQ(manager_.speakerCount(), 0u);
  EXPECT_EQ(manager_.nextSpeakerId(), 1);
  EXPECT_EQ(manager_.highestSpeakerId(), 0);
}

TEST_F(SpeakerManagerTest, Upserts) {
  manager_.assignSpeaker(basis(0), 2.0f);
  manager_.assignSpeaker(basis(1), 2.0f);
  ASSERT_EQ(manager_.nextSpeakerId(), 3);

  // Two values are accepted because an upsert does not check the length. The missing name falls
  // back to the id.
  manager_.upsertSpeaker("12", std::nullopt, {3, 4}, 2.0f, {}, 6, std::nullopt, std::nullopt, true);
  EXPECT_EQ(manager_.nextSpeakerId(), 13);
  EXPECT_EQ(manager_.highestSpeakerId(), 12);
  Speaker inserted = *manager_.getSpeaker("12");
  EXPECT_EQ(inserted.name, "12");
  // An insert normalizes: the length of {3, 4} is 5, so the first value becomes 3 / 5 = 0.6.
  EXPECT_NEAR(inserted.currentEmbedding[0], 0.6f, 1e-6);
  EXPECT_EQ(inserted.updateCount, 6);
  EXPECT_TRUE(inserted.isPermanent);
  // Neither time was given, so both come from a single clock reading.
  EXPECT_EQ(inserted.createdAt, inserted.updatedAt);
  EXPECT_EQ(lines().back(), "info: Inserted new speaker: 12");

  const SpeakerTime later = inserted.createdAt + 5s;
  // An earlier creation time and a cleared permanence flag are passed on purpose; the checks below
  // show that an update takes over neither.
  manager_.upsertSpeaker("12", "Ada", {3, 4}, 7.0f, {RawEmbedding(foundation::newUUIDString(), {1, 0}, later)}, 2,
                         inserted.createdAt - 1h, later, false);
  const Speaker updated = *manager_.getSpeaker("12");
  EXPECT_EQ(updated.currentEmbedding, (std::vector<float>{3, 4}));  // as given
  EXPECT_EQ(updated.name, "Ada");
  EXPECT_EQ(updated.duration, 7.0f);
  EXPECT_EQ(updated.rawEmbeddings.size(), 1u);
  EXPECT_EQ(updated.updateCount, 2);
  EXPECT_EQ(updated.createdAt, inserted.createdAt);
  EXPECT_EQ(updated.updatedAt, later);
  EXPECT_TRUE(updated.isPermanent);
  EXPECT_EQ(lines().back(), "info: Updated existing speaker: 12");

  // Ids that read as numbers below the counter leave it alone.
  manager_.upsertSpeaker(record("5", basis(2)));
  EXPECT_EQ(manager_.nextSpeakerId(), 13);
}

TEST_F(SpeakerManagerTest, Permanence) {
  manager_.upsertSpeaker(record("1", basis(0)));
  manager_.upsertSpeaker(record("2", basis(1)));
  manager_.makeSpeakerPermanent("1");
  EXPECT_EQ(lines().back(), "info: Marking speaker 1 as permanent.");
  // An unknown id changes nothing and only leaves a log line.
  manager_.makeSpeakerPermanent("x");
  EXPECT_EQ(lines().back(), "error: Failed to mark speaker x as permanent (speaker not found).");
  manager_.makeSpeakerPermanent("2");
  EXPECT_EQ(manager_.permanentSpeakerIds(), (std::vector<std::string>{"1", "2"}));
  manager_.revokePermanence("2");
  EXPECT_EQ(lines().back(), "info: Revoking permanence from speaker 2.");
  manager_.revokePermanence("x");
  EXPECT_EQ(lines().back(), "error: Failed to revoke permanence from speaker x (speaker not found).");
  EXPECT_EQ(manager_.permanentSpeakerIds(), (std::vector<std::string>{"1"}));
  manager_.resetPermanentFlags();
  EXPECT_TRUE(manager_.permanentSpeakerIds().empty());
}

TEST_F(SpeakerManagerTest, MergingTwoSpeakers) {
  struct Row {
    bool sourcePermanent;
    bool stopIfPermanent;
    bool merged;
  };
  // Only a permanent source together with stopIfPermanent blocks the merge; either one alone lets
  // it through.
  for (const Row& row : {Row{true, true, false}, Row{true, false, true}, Row{false, true, true}}) {
    SCOPED_TRACE(testing::Message() << row.sourcePermanent << row.stopIfPermanent);
    SpeakerManager manager(0.65f, 0.45f, 1.0f, 2.0f);
    manager.upsertSpeaker(record("1", basis(0), row.sourcePermanent, 2.0f));
    manager.upsertSpeaker(record("2", basis(1), false, 3.0f));
    manager.mergeSpeaker("1", "2", "Joined", row.stopIfPermanent);
    EXPECT_EQ(manager.hasSpeaker("1"), !row.merged);
    // The destination gains the source's two seconds on top of its own three.
    EXPECT_EQ(manager.getSpeaker("2")->duration, row.merged ? 5.0f : 3.0f);
    EXPECT_EQ(manager.getSpeaker("2")->name, row.merged ? "Joined" : "name 2");
  }
  manager_.upsertSpeaker(record("1", basis(0)));
  // Merging a speaker into itself must do nothing, otherwise the record would be absorbed and then
  // erased.
  manager_.mergeSpeaker("1", "1");
  // A missing destination must leave the source in place.
  manager_.mergeSpeaker("1", "missing");
  EXPECT_TRUE(manager_.hasSpeaker("1"));
  EXPECT_EQ(manager_.getSpeaker("1")->duration, 1.0f);
}

TEST_F(SpeakerManagerTest, MergeablePairs) {
  // a, b and c close together; d far away; p1 and p2 permanent and close.
  manager_.upsertSpeaker(record("a", basis(0)));
  manager_.upsertSpeaker(record("b", atDistance(0.1f)));
  // Between b and c the angle is only about 11 degrees, a distance near 0.02, so they are closer
  // to each other than either is to a.
  manager_.upsertSpeaker(record("c", atDistance(0.2f), true));
  manager_.upsertSpeaker(record("d", basis(9)));
  manager_.upsertSpeaker(record("p1", basis(20), true));
  manager_.upsertSpeaker(record("p2", basis(20), true));

  const auto pairs = manager_.findMergeablePairs(0.3f, true);
  std::vector<std::string> found;
  for (const auto& pair : pairs) found.push_back(pair.speakerToMerge + ">" + pair.destination);
  // Pairs follow map order: (a,b), (a,c), (b,c). The permanent c is the destination in both of its
  // pairs, while a absorbs b as the earlier id.
  EXPECT_EQ(found, (std::vector<std::string>{"b>a", "a>c", "b>c"}));
  EXPECT_TRUE(logged("info: findMergeablePairs: Skipping p1 and p2 as both are permanent"));
  // The fourth pair is p1 with p2, which are at distance zero and no longer left out.
  EXPECT_EQ(manager_.findMergeablePairs(0.3f, false).size(), 4u);
  EXPECT_EQ(manager_.findMergeablePairs(0.15f, true).size(), 2u);  // b>a and b>c
  // Finding pairs only lists them; all six records are still there.
  EXPECT_EQ(manager_.speakerCount(), 6u);
}

TEST_F(SpeakerManagerTest, MatchingAndPredicates) {
  manager_.upsertSpeaker(record("a", atDistance(0.3f)));
  manager_.upsertSpeaker(record("b", atDistance(0.1f), false, 9.0f));
  manager_.upsertSpeaker(record("c", atDistance(0.1f)));
  manager_.upsertSpeaker(record("d", basis(9)));
  // Distances from the first axis are 0.3, 0.1, 0.1 and 1, so only d falls outside the 0.5 limit.
  const auto matches = manager_.findMatchingSpeakers(basis(0), 0.5f);
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].id, "b");  // equal distances keep map order
  EXPECT_EQ(matches[1].id, "c");
  EXPECT_EQ(matches[2].id, "a");
  // Compared with a tolerance, because the distance is recomputed in float and may be off in the
  // last digits.
  EXPECT_NEAR(matches[2].distance, 0.3f, 1e-5);
  EXPECT_EQ(manager_.findSpeakers([](const Speaker& s) { return s.duration > 5; }), (std::vector<std::string>{"b"}));
}

TEST_F(SpeakerManagerTest, Removal) {
  manager_.upsertSpeaker(record("1", basis(0), true));
  manager_.upsertSpeaker(record("2", basis(1)));
  manager_.removeSpeaker("1", true);
  EXPECT_EQ(lines().back(), "error: Failed to remove speaker: 1 (Speaker is permanent)");
  EXPECT_TRUE(manager_.hasSpeaker("1"));
  manager_.removeSpeaker("x", true);
  EXPECT_EQ(lines().back(), "error: Failed to remove speaker: x (Speaker not found)");
  manager_.removeSpeaker("1", false);
  EXPECT_EQ(lines().back(), "info: Removing speaker: 1");
  EXPECT_FALSE(manager_.hasSpeaker("1"));

  manager_.upsertSpeaker(record("3", basis(2), true, 9.0f));
  manager_.upsertSpeaker(record("4", basis(3), false, 9.0f));
  // The form without a flag keeps permanent records, so "3" stays although it meets the predicate
  // just as "4" does.
  manager_.removeSpeakers([](const Speaker& s) { return s.duration > 5; });
  EXPECT_EQ(manager_.speakerIds(), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(lines().back(), "info: Removing speaker 4 based on predicate");
  // With the flag off, the same predicate removes the permanent "3" too.
  manager_.removeSpeakers([](const Speaker& s) { return s.duration > 5; }, false);
  EXPECT_EQ(manager_.speakerIds(), (std::vector<std::string>{"2"}));
}

TEST_F(SpeakerManagerTest, RemovingInactiveSpeakers) {
  // One reading shared by the records, so their ages relative to each other are exact.
  const SpeakerTime now = std::chrono::system_clock::now();
  const SpeakerTime old = now - 120s;
  manager_.upsertSpeaker("old", std::nullopt, basis(0), 1, {}, 1, old, old, false);
  manager_.upsertSpeaker("oldPermanent", std::nullopt, basis(1), 1, {}, 1, old, old, true);
  manager_.upsertSpeaker("fresh", std::nullopt, basis(2), 1, {}, 1, now, now, false);
  // The floating-point argument selects the form that counts back from now. Both two-minute-old
  // records are past the cutoff, but the permanent one is kept.
  manager_.removeSpeakersInactive(60.0, true);
  EXPECT_EQ(manager_.speakerIds(), (std::vector<std::string>{"fresh", "oldPermanent"}));
  EXPECT_EQ(lines().back(), "info: Removing speaker old due to inactivity");

  // The cutoff equals the update time of "oldPermanent" exactly, so nothing is removed even with
  // protection off.
  manager_.removeSpeakersInactive(old, false);  // strictly earlier only
  EXPECT_EQ(manager_.speakerCount(), 2u);
  // One second later the same record is strictly older than the cutoff.
  manager_.removeSpeakersInactive(old + 1s, false);
  EXPECT_EQ(manager_.speakerIds(), (std::vector<std::string>{"fresh"}));
}

TEST_F(SpeakerManagerTest, ReassigningASegment) {
  Speaker from = record("1", basis(0));
  const std::string segment = foundation::newUUIDString();
  from.rawEmbeddings.emplace_back(foundation::newUUIDString(), basis(0), from.createdAt);
  // The segment to move is the second entry, so a move that took the first one would be noticed.
  from.rawEmbeddings.emplace_back(segment, basis(1), from.createdAt);
  manager_.upsertSpeaker(from);
  manager_.upsertSpeaker(record("2", basis(2)));

  EXPECT_TRUE(manager_.reassignSegment(segment, "1", "2"));
  EXPECT_EQ(lines().back(), "info: Reassigned segment " + segment + " from 1 to 2");
  const Speaker source = *manager_.getSpeaker("1");
  const Speaker destination = *manager_.getSpeaker("2");
  ASSERT_EQ(source.rawEmbeddings.size(), 1u);
  ASSERT_EQ(destination.rawEmbeddings.size(), 1u);
  EXPECT_EQ(destination.rawEmbeddings[0].segmentId, segment);
  // Moving an entry leaves both main embeddings as they were.
  EXPECT_EQ(source.currentEmbedding, basis(0));
  EXPECT_EQ(destination.currentEmbedding, basis(2));

  // The entry has already left speaker 1, so repeating the move finds nothing.
  EXPECT_FALSE(manager_.reassignSegment(segment, "1", "2"));
  EXPECT_EQ(lines().back(), "error: Segment " + segment + " not found in speaker 1");
  // The speakers are looked up before the segment, so this failure names the missing speaker and
  // not the segment.
  EXPECT_FALSE(manager_.reassignSegment(segment, "1", "9"));
  EXPECT_EQ(lines().back(), "error: One or both speakers not found: from=1, to=9");
  // Onto its own speaker: nothing to move, and no copy made.
  EXPECT_TRUE(manager_.reassignSegment(segment, "2", "2"));
  EXPECT_EQ(manager_.getSpeaker("2")->rawEmbeddings.size(), 1u);
}

TEST_F(SpeakerManagerTest, GlobalStats) {
  const auto empty = manager_.getGlobalSpeakerStats();
  EXPECT_EQ(empty.totalSpeakers, 0);
  EXPECT_EQ(empty.averageConfidence, 0.0f);
  // An empty database returns before the line is logged.
  EXPECT_TRUE(lines().empty());

  // 1.25 and 2.25 have exact float forms, so the sum 3.5 can be compared for equality.
  Speaker a = record("1", basis(0), false, 1.25f);
  a.updateCount = 30;
  a.rawEmbeddings.emplace_back(foundation::newUUIDString(), basis(0), a.createdAt);
  Speaker b = record("2", basis(1), false, 2.25f);
  b.updateCount = 10;
  manager_.upsertSpeaker(a);
  manager_.upsertSpeaker(b);
  const auto stats = manager_.getGlobalSpeakerStats();
  EXPECT_EQ(stats.totalSpeakers, 2);
  EXPECT_EQ(stats.totalDuration, 3.5f);
  // Forty updates over two speakers make 20, and a tenth of that is 2, capped at 1. The log line
  // below shows the uncapped 2.00.
  EXPECT_EQ(stats.averageConfidence, 1.0f);
  // Only the first record was given a history entry.
  EXPECT_EQ(stats.speakersWithHistory, 1);
  EXPECT_EQ(lines().back(), "info: Global stats - Speakers: 2, Duration: 3.5s, Avg confidence: 2.00, With history: 1");
}

TEST_F(SpeakerManagerTest, QueriesHandOutCopies) {
  for (const char* id : {"10", "2", "1"}) manager_.upsertSpeaker(record(id, basis(0)));
  // Ids sort as text, so "10" comes before "2".
  EXPECT_EQ(manager_.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(manager_.getCurrentSpeakerNames(), manager_.speakerIds());
  EXPECT_EQ(manager_.getSpeakerList().size(), 3u);
  EXPECT_EQ(manager_.getAllSpeakers().count("10"), 1u);
  EXPECT_FALSE(manager_.getSpeaker("3").has_value());

  Speaker copy = *manager_.getSpeaker("2");
  // Editing the returned record must not reach the database, as the next check shows.
  copy.duration = 99;
  EXPECT_EQ(manager_.getSpeaker("2")->duration, 1.0f);

  // Copying the manager copies its map, so removing a speaker from the duplicate leaves the
  // original whole.
  SpeakerManager duplicate = manager_;
  duplicate.removeSpeaker("2", false);
  EXPECT_TRUE(manager_.hasSpeaker("2"));
}

}  // namespace
}  // namespace aurelo
