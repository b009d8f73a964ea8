// The output documents and helpers on their own: adapter-output values,
// the text file, millisecond rounding, the manifest's decoding and the
// sample path rule.
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "sonobench/batch.h"
#include "sonobench/real_sonobench.h"
#include "sonobench/run.h"
#include "support/temp_home.h"

namespace sonobench {
namespace {

namespace fs = std::filesystem;
using foundation::JSONArray;
using foundation::JSONObject;
using foundation::JSONValue;
using foundation::parseJSON;

// Reports an absent key as the string "<missing>", so a dropped key cannot pass for a key that is
// present with null. The static gives that fallback a lifetime beyond the call, which the returned
// reference needs.
const JSONValue& at(const JSONObject& object, const std::string& key) {
  static const JSONValue missing = "<missing>";
  auto it = object.find(key);
  return it == object.end() ? missing : it->second;
}

// Sets nothing but the audio path and language, so the model and runtime labels expected below are
// the defaults of Config. Comparing the whole document makes an added, dropped or renamed key
// fail.
TEST(OutputsTest, SingleFileAdapterOutputHasItsFourteenKeys) {
  Config config;
  config.audioURL = "/rec/take-1.m4a";
  config.language = "de";
  JSONObject document = adapterOutput(config, "hello world", 1234);
  EXPECT_EQ(document.size(), 14u);
  JSONObject segment{{"id", "take-1-segment-0"}, {"start_seconds", 0},    {"end_seconds", nullptr},
                     {"text", "hello world"},   {"confidence", nullptr}, {"speaker_label", nullptr}};
  // The single-file document carries a literal 0 for both times, not null. The size is the one
  // metric that comes from an argument.
  JSONObject metrics{{"load_ms", nullptr},        {"inference_ms", 0},
                     {"total_ms", 0},             {"peak_memory_mb", nullptr},
                     {"audio_duration_seconds", nullptr}, {"realtime_factor", nullptr},
                     {"audio_size_bytes", 1234}};
  JSONObject expected{
      {"audio_path", "/rec/take-1.m4a"},
      {"audio_format", "m4a"},
      {"task", "asr"},
      {"session_id", "take-1"},
      {"transcript_text", "hello world"},
      {"segments", JSONArray{segment}},
      {"language", "de"},
      {"duration_seconds", nullptr},
      {"model_id", "sonhaus-parakeet-tdt-0.6b-v3-coreml"},
      {"runtime_id", "Aurelo"},
      {"model_family", "NVIDIA Parakeet"},
      {"metrics", metrics},
      {"errors", JSONArray{}},
      {"notice_ids", JSONArray{"sonhaus-aurelo-apache-2.0", "sonhaus-parakeet-coreml-apache-2.0"}},
  };
  EXPECT_EQ(JSONValue(document), JSONValue(expected));
}

TEST(OutputsTest, SessionIdAndFormatFollowTheFileName) {
  // A null sessionId means the session comes from the file name. Just the last extension is split
  // off, so archive.tar.gz gives session "archive.tar" and format "gz"; letter case is kept, and a
  // name without a dot gives a null format.
  struct Row {
    std::string audio;
    std::optional<std::string> sessionId;
    JSONValue session;
    JSONValue format;
  } rows[] = {
      {"/r/take-1.m4a", std::nullopt, "take-1", "m4a"},
      {"/r/Take.WAV", std::nullopt, "Take", "WAV"},
      {"/r/archive.tar.gz", std::nullopt, "archive.tar", "gz"},
      {"/r/noextension", std::nullopt, "noextension", nullptr},
      {"/r/take-1.m4a", "meeting-7", "meeting-7", "m4a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.audio);
    Config config;
    config.audioURL = row.audio;
    config.sessionId = row.sessionId;
    JSONObject document = adapterOutput(config, "x", std::nullopt);
    EXPECT_EQ(at(document, "session_id"), row.session);
    EXPECT_EQ(at(document, "audio_format"), row.format);
    EXPECT_EQ(at(document, "language"), JSONValue(nullptr));
    EXPECT_EQ(at(*at(document, "metrics").asObject(), "audio_size_bytes"), JSONValue(nullptr));
    const JSONValue& segment = (*at(document, "segments").asArray())[0];
    // The segment id is built on the session id in use: an explicit "meeting-7" gives
    // "meeting-7-segment-0", not one named after the file.
    EXPECT_EQ(*segment.member("id"), JSONValue(*row.session.asString() + "-segment-0"));
  }
}

TEST(OutputsTest, MillisecondsRoundHalvesAwayFromZero) {
  // 0.0625 s is exactly 62.5 ms, which rounding to even would turn into 62; the expected 63 pins
  // the direction. 0.0005 s is half a millisecond and becomes 1, while 0.0004 s drops to 0.
  struct Row {
    double seconds;
    int64_t expected;
  } rows[] = {{0.0625, 63}, {0.5, 500}, {0.0005, 1}, {0.0004, 0}, {0.48, 480}, {0.8, 800}, {0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(milliseconds(row.seconds), row.expected);
  }
}

class FilesTest : public support::TempHomeTest {};

TEST_F(FilesTest, TextIsTrimmedWithOneLineFeedAndFoldersCreated) {
  // Neither "a" nor "a/b" exists yet, so the first write has to create both.
  fs::path file = tempHome.root() / "a" / "b" / "t.txt";
  writeText("  \n hello world \t\n\n", file);
  EXPECT_EQ(support::readText(file), "hello world\n");
  // The second text is shorter than the first, so bytes left over from "hello world" or an append
  // would show.
  writeText("again", file);
  EXPECT_EQ(support::readText(file), "again\n");
}

TEST_F(FilesTest, AdapterOutputIsPrettySortedAndReplacesTheFile) {
  fs::path file = tempHome.root() / "new" / "chain" / "ad.json";
  writeAdapterOutput({{"b", 1}, {"a", "x/y"}}, file);
  // Pins the exact layout: two spaces of indentation, a space on both sides of the colon, escaped
  // slashes and no final line feed.
  EXPECT_EQ(support::readText(file), "{\n  \"a\" : \"x\\/y\",\n  \"b\" : 1\n}");
  // This document takes 16 bytes against 29 for the first. The file is written in place, so
  // without truncation the old tail would stay behind and parsing would fail.
  writeAdapterOutput({{"c", nullptr}}, file);
  EXPECT_EQ(parseJSON(support::readText(file)), JSONValue(JSONObject{{"c", nullptr}}));
  // A parent that is a plain file fails for real.
  EXPECT_THROW(writeAdapterOutput({}, file / "inside.json"), foundation::Error);
}

TEST_F(FilesTest, AudioSizeIsTheFileSizeOrNothing) {
  fs::path file = tempHome.root() / "a.wav";
  support::writeText(file, "12345");
  EXPECT_EQ(readAudioSizeBytes(file), 5);
  EXPECT_EQ(readAudioSizeBytes(tempHome.root() / "missing.wav"), std::nullopt);
  // A path that runs through a plain file makes stat fail for another reason than a missing file;
  // the result is still none, not an exception.
  EXPECT_EQ(readAudioSizeBytes(file / "through-a-file"), std::nullopt);
}

TEST_F(FilesTest, SampleAudioResolvesAbsoluteThenCurrentFolderThenManifestFolder) {
  const fs::path cwd = tempHome.root() / "cwd";
  // The manifest itself is not created, since the rule needs nothing from it but its parent
  // folder.
  const fs::path manifest = tempHome.root() / "manifests" / "m.json";
  support::writeText(cwd / "both.wav", "c");
  support::writeText(manifest.parent_path() / "both.wav", "m");
  support::writeText(manifest.parent_path() / "beside.wav", "m");
  const fs::path previous = fs::current_path();
  // The current folder belongs to the whole process. The loop below uses EXPECT, not ASSERT, so a
  // failing row does not return before the old folder is restored.
  fs::current_path(cwd);
  // An absolute path comes back as it is, even with no file there. "both.wav" exists in both
  // folders and the current one wins. A name found in neither resolves beside the manifest, so a
  // later error names that place.
  struct Row {
    std::string audio;
    fs::path expected;
  } rows[] = {
      {"/abs/none.wav", "/abs/none.wav"},
      {"both.wav", cwd / "both.wav"},
      {"beside.wav", manifest.parent_path() / "beside.wav"},
      {"sub/missing.wav", manifest.parent_path() / "sub/missing.wav"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.audio);
    EXPECT_EQ(resolveSampleAudio({.id = "s", .audio = row.audio}, manifest), row.expected);
  }
  fs::current_path(previous);
}

TEST(BatchDocumentTest, ManifestDecodingRules) {
  // Unknown keys are ignored at both levels, a whole-number duration reads as a double, and an
  // explicit null in an optional field counts as absent.
  BatchManifest manifest = BatchManifest::decode(parseJSON(R"({"samples": [
      {"id": "a", "audio": "a.wav", "reference": "ref", "category": "clean", "language": "en",
       "duration_seconds": 10, "extra": [1]},
      {"id": "b", "audio": "/b.wav", "reference": null, "category": null, "language": null,
       "duration_seconds": null},
      {"id": "c", "audio": "c.wav", "duration_seconds": 1.5}], "other": 1})"));
  ASSERT_EQ(manifest.samples.size(), 3u);
  const BatchSample& a = manifest.samples[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.audio, "a.wav");
  EXPECT_EQ(a.reference, "ref");
  EXPECT_EQ(a.category, "clean");
  EXPECT_EQ(a.language, "en");
  EXPECT_EQ(a.durationSeconds, 10.0);
  const BatchSample& b = manifest.samples[1];
  EXPECT_FALSE(b.reference || b.category || b.language || b.durationSeconds);
  EXPECT_EQ(manifest.samples[2].durationSeconds, 1.5);
  EXPECT_TRUE(BatchManifest::decode(parseJSON(R"({"samples": []})")).samples.empty());

  // Required fields must be present with the right type, and null does not satisfy them. An
  // optional field of the wrong type is an error too, not treated as absent. The texts are
  // well-formed JSON, so the error comes from decode and not from the parser.
  const char* faults[] = {
      R"({})",
      R"({"samples": null})",
      R"({"samples": {}})",
      R"([])",
      R"({"samples": [{"audio": "a.wav"}]})",
      R"({"samples": [{"id": "a"}]})",
      R"({"samples": [{"id": null, "audio": "a.wav"}]})",
      R"({"samples": [{"id": 1, "audio": "a.wav"}]})",
      R"({"samples": [{"id": "a", "audio": "a.wav", "duration_seconds": "10"}]})",
      R"({"samples": [{"id": "a", "audio": "a.wav", "language": 3}]})",
      R"({"samples": [7]})",
  };
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    EXPECT_THROW(BatchManifest::decode(parseJSON(fault)), foundation::JSONError);
  }
}

TEST(BatchDocumentTest, PerSampleDocumentAndResultEntry) {
  Config config;
  config.language = "fr";
  config.modelId = "m";
  // The sample has no language of its own, so the "fr" of the configuration must show up in the
  // document.
  BatchSample sample{.id = "s1", .audio = "x.flac", .reference = "hi", .category = "noisy", .durationSeconds = 10};
  JSONObject document = adapterOutput(sample, config, "hi", "/d/x.flac", 42, 2500, 2500);
  EXPECT_EQ(document.size(), 14u);
  EXPECT_EQ(at(document, "audio_path"), JSONValue("/d/x.flac"));
  EXPECT_EQ(at(document, "audio_format"), JSONValue("flac"));
  EXPECT_EQ(at(document, "session_id"), JSONValue("s1"));
  EXPECT_EQ(at(document, "language"), JSONValue("fr"));
  EXPECT_EQ(at(document, "duration_seconds"), JSONValue(10.0));
  EXPECT_EQ(at(document, "model_id"), JSONValue("m"));
  // The factor is processing time over audio time: 2500 ms is 2.5 s, and 2.5 / 10 gives 0.25.
  JSONObject metrics{{"load_ms", nullptr},          {"inference_ms", 2500.0},
                     {"total_ms", 2500.0},          {"peak_memory_mb", nullptr},
                     {"audio_duration_seconds", 10.0}, {"realtime_factor", 0.25},
                     {"audio_size_bytes", 42}};
  EXPECT_EQ(at(document, "metrics"), JSONValue(metrics));
  // Here the segment ends at the duration given in the manifest, where the single-file document
  // has null.
  JSONObject segment{{"id", "s1-segment-0"}, {"start_seconds", 0},    {"end_seconds", 10.0},
                     {"text", "hi"},         {"confidence", nullptr}, {"speaker_label", nullptr}};
  EXPECT_EQ(at(document, "segments"), JSONValue(JSONArray{segment}));

  // The entry embeds the whole adapter document and turns 2500 ms into 2.5 seconds.
  JSONObject entry = batchResultEntry(sample, "/d/x.flac", document, 2500);
  JSONObject expected{{"id", "s1"},          {"category", "noisy"},      {"audio", "/d/x.flac"},
                      {"reference", "hi"},   {"adapter_output", document}, {"elapsed_seconds", 2.5}};
  EXPECT_EQ(JSONValue(entry), JSONValue(expected));

  // The sample's own language wins; no duration (or zero, or one so small
  // that the factor would be infinite) gives no factor.
  struct Row {
    std::optional<double> duration;
    std::optional<std::string> language;
    JSONValue expectedDuration;
    JSONValue expectedLanguage;
  } rows[] = {
      {0.0, "en", 0.0, "en"},
      {std::nullopt, std::nullopt, nullptr, "fr"},
      {1e-320, "de", 1e-320, "de"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expectedLanguage.asString() ? *row.expectedLanguage.asString() : "");
    BatchSample other{.id = "s2", .audio = "y", .language = row.language, .durationSeconds = row.duration};
    JSONObject d = adapterOutput(other, config, "", "/d/y", std::nullopt, 3, 3);
    EXPECT_EQ(at(d, "language"), row.expectedLanguage);
    EXPECT_EQ(at(d, "duration_seconds"), row.expectedDuration);
    EXPECT_EQ(at(d, "audio_format"), JSONValue(nullptr));
    EXPECT_EQ(at(*at(d, "metrics").asObject(), "realtime_factor"), JSONValue(nullptr));
    EXPECT_EQ(*(*at(d, "segments").asArray())[0].member("end_seconds"), row.expectedDuration);
    // JSON has no form for infinity, so the document is also serialised to show that no such value
    // is left in it.
    EXPECT_NO_THROW(foundation::writeJSON(JSONValue(d)));
    // Without category and reference the keys must still be there with null; a dropped key would
    // come back from at() as "<missing>".
    BatchSample bare{.id = "s2", .audio = "y"};
    JSONObject e = batchResultEntry(bare, "/d/y", d, 3);
    EXPECT_EQ(at(e, "category"), JSONValue(nullptr));
    EXPECT_EQ(at(e, "reference"), JSONValue(nullptr));
  }
}

}  // namespace
}  // namespace sonobench
