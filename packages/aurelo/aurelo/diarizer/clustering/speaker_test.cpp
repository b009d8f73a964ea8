/*
 * Checks how a speaker record builds, updates, trims, merges, snapshots and serializes its
 * embeddings, using small vectors whose results can be worked out by hand. The helpers make scaled
 * axis vectors, fixed instants and history entries with fresh ids, so an expected mean reduces to
 * a few square roots. The update and merge tests follow one path: an entry joins the history, the
 * history is trimmed, and the main embedding is recomputed from what is left. The snapshot and
 * JSON tests then check what leaves the record, including how ids turn into integers and which
 * error a damaged document raises.
 */
#include "aurelo/diarizer/clustering/speaker.h"

#include <chrono>
#include <cmath>
#include <unordered_set>

#include <gtest/gtest.h>

#include "aurelo/diarizer/clustering/speaker_decoding_error.h"
#include "foundation/uuid.h"

namespace aurelo {
namespace {

using namespace std::chrono_literals;

// The length of the result equals the absolute value of scale, so basis(1, 4, 5.0f) points along
// e1 with length 5. Tests use this to vary magnitude without changing direction.
std::vector<float> basis(size_t index, size_t size = 4, float scale = 1.0f) {
  std::vector<float> v(size, 0.0f);
  v[index] = scale;
  return v;
}

// A whole-microsecond instant, as the serialized form keeps them.
SpeakerTime at(std::int64_t microsSince1970) {
  return SpeakerTime(std::chrono::duration_cast<SpeakerTime::duration>(std::chrono::microseconds(microsSince1970)));
}

// Each call draws a new segment id, so entries with equal embeddings can still be told apart by
// id. Without a timestamp they all share the instant 0.
RawEmbedding entry(const std::vector<float>& embedding, SpeakerTime timestamp = at(0)) {
  return RawEmbedding(foundation::newUUIDString(), embedding, timestamp);
}

// The size assertion returns from this helper before the loop could read past the shorter vector.
// It does not stop the calling test, which goes on with its next line.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6) << "at " << i;
}

TEST(Speaker, ConstructionFillsDefaults) {
  // The embedding {3, 4} has length 5, so it must be stored as {0.6, 0.8}. With no id given, a
  // 36-character UUID text is generated and also serves as the name.
  Speaker speaker(std::nullopt, std::nullopt, {3, 4});
  EXPECT_EQ(speaker.id.size(), 36u);
  EXPECT_EQ(speaker.name, speaker.id);
  EXPECT_EQ(speaker.updateCount, 1);
  EXPECT_TRUE(speaker.rawEmbeddings.empty());
  // Exact equality means both default times must come from one instant; two separate clock reads
  // could differ.
  EXPECT_EQ(speaker.createdAt, speaker.updatedAt);
  EXPECT_FALSE(speaker.isPermanent);
  EXPECT_EQ(speaker.duration, 0.0f);
  expectNear(speaker.currentEmbedding, {0.6f, 0.8f});

  Speaker named("7", "Ada", {0, 0}, 2.5f, at(1), at(2), true);
  EXPECT_EQ(named.name, "Ada");
  EXPECT_EQ(named.createdAt, at(1));
  EXPECT_EQ(named.updatedAt, at(2));
  EXPECT_TRUE(named.isPermanent);
  expectNear(named.currentEmbedding, {0, 0});  // a zero vector stays zero
}

TEST(Speaker, HistoryIsCappedAndGated) {
  Speaker speaker("1", "one", basis(0));
  for (int i = 0; i < 50; ++i) speaker.addRawEmbedding(entry(basis(0)));
  ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
  const std::string oldest = speaker.rawEmbeddings[0].segmentId;
  const std::string second = speaker.rawEmbeddings[1].segmentId;

  // The 51st entry pushes out the front one, so the former second entry moves to the front and 49
  // copies of e0 remain beside one e1.
  speaker.addRawEmbedding(entry(basis(1)));
  ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
  EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, second);
  EXPECT_NE(speaker.rawEmbeddings.front().segmentId, oldest);
  // Mean of 49 times e0 and once e1.
  const float length = std::sqrt(49.0f * 49.0f + 1.0f);
  expectNear(speaker.currentEmbedding, {49 / length, 1 / length, 0, 0});

  const auto before = speaker.currentEmbedding;
  // A zero vector must be refused before any trimming: the list keeps its 50 entries, its last
  // entry is still e1, and the main embedding is compared bit for bit.
  speaker.addRawEmbedding(entry({0, 0, 0, 0}));
  EXPECT_EQ(speaker.rawEmbeddings.size(), 50u);
  EXPECT_EQ(speaker.rawEmbeddings.back().embedding, basis(1));
  EXPECT_EQ(speaker.currentEmbedding, before);
}

TEST(Speaker, EnergyGateOfUpdates) {
  // Lengths of 0.1 or less (sum of squares not above 0.01) change nothing.
  Speaker speaker("1", "one", basis(0), 1.0f);
  // The largest length, 0.0999, has a square of about 0.00998, just under the gate of 0.01. A
  // refused update must leave duration and count alone as well as the history.
  for (float length : {0.0f, 0.05f, 0.0999f}) {
    SCOPED_TRACE(length);
    speaker.updateMainEmbedding(2.0f, basis(1, 4, length), foundation::newUUIDString(), 0.9f);
    EXPECT_EQ(speaker.duration, 1.0f);
    EXPECT_EQ(speaker.updateCount, 1);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
  }
}

TEST(Speaker, UpdateAveragesRecomputedMeanWithNewest) {
  Speaker speaker("1", "one", basis(0), 1.0f, at(0), at(0));
  speaker.addRawEmbedding(entry(basis(0)));
  const std::string segment = foundation::newUUIDString();
  // The input has length 5 but must be stored at unit length; otherwise it would outweigh the
  // older entry in the mean. The last argument, 0.9, is the weight of the recomputed mean, not of
  // the new embedding.
  speaker.updateMainEmbedding(2.0f, basis(1, 4, 5.0f), segment, 0.9f);

  ASSERT_EQ(speaker.rawEmbeddings.size(), 2u);
  EXPECT_EQ(speaker.rawEmbeddings.back().segmentId, segment);
  expectNear(speaker.rawEmbeddings.back().embedding, basis(1));
  // Mean (e0 + e1) / 2 normalized is (r, r) with r = 1/sqrt 2; then
  // 0.9 (r, r) + 0.1 (0, 1), normalized.
  const float r = 1 / std::sqrt(2.0f);
  // With r about 0.7071 this gives x about 0.6364 and y about 0.7364, length about 0.9733, and so
  // a result near {0.654, 0.757}. The newest embedding counts twice: once in the mean and once in
  // the mix.
  const float x = 0.9f * r, y = 0.9f * r + 0.1f;
  const float length = std::sqrt(x * x + y * y);
  expectNear(speaker.currentEmbedding, {x / length, y / length, 0, 0});
  EXPECT_EQ(speaker.duration, 3.0f);
  EXPECT_EQ(speaker.updateCount, 2);
  EXPECT_GT(speaker.updatedAt, at(0));
}

TEST(Speaker, MeanSkipsEntriesOfAnotherLength) {
  Speaker speaker("1", "one", basis(0, 256));
  speaker.addRawEmbedding(entry(basis(0, 256)));
  // This entry has 128 values against 256 in the others and must not touch the sum. If it did,
  // index 5 would be non-zero in the result.
  speaker.addRawEmbedding(entry(basis(5, 128)));
  speaker.addRawEmbedding(entry(basis(1, 256)));
  std::vector<float> expected(256, 0.0f);
  expected[0] = expected[1] = 1 / std::sqrt(2.0f);
  expectNear(speaker.currentEmbedding, expected);
}

TEST(Speaker, RemovingEntries) {
  Speaker speaker("1", "one", basis(2));
  // An unknown segment id yields an empty optional rather than an error.
  EXPECT_FALSE(speaker.removeRawEmbedding(foundation::newUUIDString()).has_value());

  const RawEmbedding first = entry(basis(0));
  speaker.addRawEmbedding(first);
  speaker.addRawEmbedding(entry(basis(1)));
  // Removal recomputes the main embedding from the remaining entries, here e1 alone.
  EXPECT_EQ(speaker.removeRawEmbedding(first.segmentId)->segmentId, first.segmentId);
  expectNear(speaker.currentEmbedding, basis(1));

  // The last entry gone: the main embedding stays.
  speaker.removeRawEmbedding(speaker.rawEmbeddings.front().segmentId);
  EXPECT_TRUE(speaker.rawEmbeddings.empty());
  expectNear(speaker.currentEmbedding, basis(1));
}

TEST(Speaker, MergeKeepsNewestFiftyNewestFirst) {
  Speaker receiver("1", "one", basis(0), 2.0f, at(5), at(5));
  Speaker other("2", "two", basis(1), 3.0f);
  other.updateCount = 4;
  other.isPermanent = true;
  // Receiver entries at even, other's at odd microseconds: interleaved.
  for (int i = 0; i < 30; ++i) {
    // Entries are pushed straight into the history, which bypasses the recomputation and the cap
    // of addRawEmbedding and leaves updateCount as set above.
    receiver.rawEmbeddings.push_back(entry(basis(0), at(2 * i)));
    other.rawEmbeddings.push_back(entry(basis(1), at(2 * i + 1)));
  }
  receiver.mergeWith(other);

  // The 60 joined entries carry times 0 to 59, so the newest 50 are 59 down to 10. That is 25
  // entries from each speaker, which is why the mean lies exactly between e0 and e1.
  ASSERT_EQ(receiver.rawEmbeddings.size(), 50u);
  EXPECT_EQ(receiver.rawEmbeddings.front().timestamp, at(59));
  EXPECT_EQ(receiver.rawEmbeddings.back().timestamp, at(10));
  for (size_t i = 1; i < receiver.rawEmbeddings.size(); ++i) {
    EXPECT_GT(receiver.rawEmbeddings[i - 1].timestamp, receiver.rawEmbeddings[i].timestamp);
  }
  expectNear(receiver.currentEmbedding, {1 / std::sqrt(2.0f), 1 / std::sqrt(2.0f), 0, 0});
  EXPECT_EQ(receiver.duration, 5.0f);
  // Update counts add up, 1 + 4, just as durations do, 2 + 3. Name, id, creation time and the
  // permanent flag stay those of the receiver, even though the other speaker is permanent.
  EXPECT_EQ(receiver.updateCount, 5);
  EXPECT_EQ(receiver.name, "one");
  EXPECT_EQ(receiver.id, "1");
  EXPECT_EQ(receiver.createdAt, at(5));
  EXPECT_FALSE(receiver.isPermanent);
  EXPECT_EQ(other.rawEmbeddings.size(), 30u);

  Speaker small("3", "three", basis(0));
  small.rawEmbeddings.push_back(entry(basis(0), at(9)));
  Speaker later("4", "four", basis(1));
  later.rawEmbeddings.push_back(entry(basis(1), at(1)));
  // A name passed to the merge replaces the receiver's own.
  small.mergeWith(later, "renamed");
  EXPECT_EQ(small.name, "renamed");
  // Fifty or fewer keep the joined order.
  EXPECT_EQ(small.rawEmbeddings[0].timestamp, at(9));
  EXPECT_EQ(small.rawEmbeddings[1].timestamp, at(1));
}

TEST(Speaker, SnapshotIds) {
  struct Row {
    std::string id;
    std::optional<std::int64_t> expected;  // none: a hash
  };
  // An id is taken as a number when its whole text is a signed decimal that fits 64 bits, with
  // leading zeros and a plus sign allowed. One past the maximum, a lone sign, an inner space and
  // empty text all fall back to the hash.
  const Row rows[] = {
      {"17", 17},
      {"+5", 5},
      {"-3", -3},
      {"0042", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", std::nullopt},
      {"guest", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const SendableSpeaker snapshot = Speaker(row.id, "n", basis(0)).toSendable();
    if (row.expected) {
      EXPECT_EQ(snapshot.id, *row.expected);
    } else {
      // Hashed ids are never negative, so a negative snapshot id comes from a parsed number. The
      // second speaker differs in name and embedding, which shows that the hash depends on
      // neither.
      EXPECT_GE(snapshot.id, 0);
      EXPECT_EQ(snapshot.id, SendableSpeaker(Speaker(row.id, "other", basis(1))).id);  // stable
    }
  }
}

TEST(Speaker, SnapshotCopiesAndLabels) {
  Speaker speaker("17", "", {3, 4}, 1.5f, at(1), at(2));
  const SendableSpeaker snapshot(speaker);
  // An empty name makes the label fall back to the numeric id.
  EXPECT_EQ(snapshot.label(), "Speaker #17");
  EXPECT_EQ(snapshot.duration, 1.5f);
  EXPECT_EQ(snapshot.mainEmbedding, speaker.currentEmbedding);
  EXPECT_EQ(snapshot.createdAt, at(1));
  EXPECT_EQ(snapshot.updatedAt, at(2));
  EXPECT_EQ(SendableSpeaker(3, "Ada", 0, {}, at(0), at(0)).label(), "Ada");

  // Snapshots compare by id and name: duration, embedding and both times differ here, yet the two
  // are equal.
  EXPECT_EQ(SendableSpeaker(3, "Ada", 0, {}, at(0), at(0)), SendableSpeaker(3, "Ada", 9, {1}, at(1), at(1)));
  EXPECT_FALSE(SendableSpeaker(3, "Ada", 0, {}, at(0), at(0)) == SendableSpeaker(3, "Bo", 0, {}, at(0), at(0)));
}

TEST(Speaker, IdentityIsTheId) {
  const Speaker a("5", "a", basis(0), 1.0f);
  const Speaker b("5", "b", basis(1), 9.0f);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == Speaker("6", "a", basis(0), 1.0f));
  // The hash must agree with equality and use the id alone. If it also covered the name, a and b
  // could both end up in the set.
  std::unordered_set<Speaker> set{a, b};
  EXPECT_EQ(set.size(), 1u);
}

TEST(Speaker, JSONRoundTripKeepsFieldsAsStored) {
  // The creation time is 978307200.25 seconds after 1970 and is expected as 0.25 in the text, so
  // the serialized form counts seconds from 978307200.
  Speaker speaker("3", "Ada", {0.6f, 0.8f}, 1.5f, at(978307200'000000 + 250000), at(978307201'000000), true);
  // Written directly: not normalized, over the cap of 50.
  speaker.currentEmbedding = {3, 4};
  speaker.updateCount = 7;
  for (int i = 0; i < 51; ++i) {
    speaker.rawEmbeddings.push_back(entry({1, 0}, at(978307200'000000 + i)));
    // The field is overwritten after construction, so the entry holds exactly these values
    // whatever the constructor does with its argument.
    speaker.rawEmbeddings.back().embedding = {0.1f, 0.2f};
  }

  const std::string text = foundation::writeJSON(speaker.toJSON());
  EXPECT_NE(text.find("\"createdAt\":0.25"), std::string::npos) << text;
  // The closing brace in the pattern also pins updatedAt as the last key of its object, and a
  // whole number must appear without a fraction.
  EXPECT_NE(text.find("\"updatedAt\":1}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"currentEmbedding\":[3,4]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"embedding\":[0.1,0.2]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"isPermanent\":true"), std::string::npos) << text;

  const Speaker decoded = Speaker::fromJSON(foundation::parseJSON(text));
  EXPECT_EQ(decoded.id, "3");
  EXPECT_EQ(decoded.name, "Ada");
  // Decoding must not normalize: {3, 4} has length 5 and has to come back unchanged. Likewise the
  // 51 entries below must not be cut to 50.
  EXPECT_EQ(decoded.currentEmbedding, (std::vector<float>{3, 4}));
  EXPECT_EQ(decoded.duration, 1.5f);
  EXPECT_EQ(decoded.createdAt, speaker.createdAt);
  EXPECT_EQ(decoded.updatedAt, speaker.updatedAt);
  EXPECT_EQ(decoded.updateCount, 7);
  EXPECT_TRUE(decoded.isPermanent);
  ASSERT_EQ(decoded.rawEmbeddings.size(), 51u);
  for (size_t i = 0; i < 51; ++i) {
    EXPECT_EQ(decoded.rawEmbeddings[i].segmentId, speaker.rawEmbeddings[i].segmentId);
    EXPECT_EQ(decoded.rawEmbeddings[i].embedding, speaker.rawEmbeddings[i].embedding);
    EXPECT_EQ(decoded.rawEmbeddings[i].timestamp, speaker.rawEmbeddings[i].timestamp);
  }
}

TEST(Speaker, JSONDecodingFailures) {
  const std::string good =
      R"({"id":"1","name":"n","currentEmbedding":[1,0],"duration":2,"createdAt":0,"updatedAt":0.5,)"
      R"("updateCount":1,"isPermanent":false,"rawEmbeddings":[)"
      R"({"segmentId":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","embedding":[0,1],"timestamp":3}]})";
  Speaker decoded = Speaker::fromJSON(foundation::parseJSON(good));
  ASSERT_EQ(decoded.rawEmbeddings.size(), 1u);
  // The lower-case spelling of the UUID is kept as written, so a later removal by the same text
  // finds the entry.
  EXPECT_EQ(decoded.rawEmbeddings[0].segmentId, "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_TRUE(decoded.removeRawEmbedding("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));

  struct Row {
    std::string from, to;  // text replaced in the good document
    SpeakerDecodingError::Case expected;
    std::string key;
  };
  using C = SpeakerDecodingError::Case;
  // A null value counts as a missing key. Numbers that are well-formed but do not fit, such as
  // 1e300 for a duration or a time and 1.5 for a count, are type mismatches. Errors inside a list
  // entry name the inner key, such as segmentId, while a bad array element is reported under the
  // key of its array.
  const Row rows[] = {
      {R"("id":"1",)", "", C::keyNotFound, "id"},
      {R"("name":"n")", R"("name":null)", C::keyNotFound, "name"},
      {R"("duration":2,)", "", C::keyNotFound, "duration"},
      {R"("isPermanent":false,)", "", C::keyNotFound, "isPermanent"},
      {R"("rawEmbeddings":[)", R"("other":[)", C::keyNotFound, "rawEmbeddings"},
      {R"("timestamp":3)", R"("when":3)", C::keyNotFound, "timestamp"},
      {R"("id":"1")", R"("id":1)", C::typeMismatch, "id"},
      {R"("duration":2)", R"("duration":"2")", C::typeMismatch, "duration"},
      {R"("duration":2)", R"("duration":1e300)", C::typeMismatch, "duration"},
      {R"([1,0])", R"([1,"0"])", C::typeMismatch, "currentEmbedding"},
      {R"("updateCount":1)", R"("updateCount":1.5)", C::typeMismatch, "updateCount"},
      {R"("isPermanent":false)", R"("isPermanent":0)", C::typeMismatch, "isPermanent"},
      {R"("createdAt":0)", R"("createdAt":"2026-01-01")", C::typeMismatch, "createdAt"},
      {R"("createdAt":0)", R"("createdAt":1e300)", C::typeMismatch, "createdAt"},
      {R"("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")", R"("not-a-uuid")", C::typeMismatch, "segmentId"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.to.empty() ? "without " + row.from : row.to);
    std::string text = good;
    const size_t at = text.find(row.from);
    // Guards the table itself: a pattern that no longer occurs in the good document ends the test
    // here instead of passing npos to replace.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, row.from.size(), row.to);
    try {
      Speaker::fromJSON(foundation::parseJSON(text));
      // Reached when decoding did not throw; without it, a damaged document that is accepted would
      // pass unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const SpeakerDecodingError& error) {
      EXPECT_EQ(error.errorCase(), row.expected);
      EXPECT_EQ(error.key(), row.key);
      EXPECT_EQ(error.domain(), foundation::domains::kSystem);
    }
  }
  EXPECT_THROW(Speaker::fromJSON(foundation::parseJSON("[]")), SpeakerDecodingError);
}

}  // namespace
}  // namespace aurelo
