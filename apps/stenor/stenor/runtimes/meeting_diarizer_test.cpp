/*
 * Tests the path from a folder of speaker models to the speaker turns of a transcript. The fixture
 * tests build model files in a temporary home, then damage, remove or move single files to see
 * which folder is accepted and which error comes out. The segment and align tests need no files:
 * they pass hand-written segments and words and compare the whole result. The last test joins the
 * stages up to the segments, running a synthetic recording through the models and scoring the
 * outcome against the turns it was made from.
 */
#include "stenor/runtimes/meeting_diarizer.h"

#include <sys/stat.h>

#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "aurelo/diarizer/diarization_der.h"
#include "crypto/sha256.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "support/diarizer_model_builder.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using support::DiarizerModelBuilder;
using Case = MeetingDiarizationError::Case;

// The code and text of what `run` throws as a MeetingDiarizationError.
template <typename Run>
std::pair<Case, std::string> refusal(Run run) {
  // An exception of another type is not caught here, so it leaves the helper and fails the calling
  // test. The domain and numeric code are checked on each refusal, which lets callers compare just
  // the case and the text.
  try {
    run();
  } catch (const MeetingDiarizationError& error) {
    EXPECT_EQ(error.domain(), "VantleDiarization");
    EXPECT_EQ(error.code(), static_cast<int>(error.errorCase()));
    return {error.errorCase(), error.description()};
  }
  ADD_FAILURE() << "no MeetingDiarizationError";
  // Reached only when nothing was thrown. The test has already failed by then, and the empty pair
  // merely lets the caller go on to its own comparisons.
  return {};
}

class MeetingDiarizerTest : public support::TempHomeTest {
 protected:
  // Only a path: nothing is created here, so each test decides what the folder holds, or leaves it
  // absent.
  fs::path root() const { return tempHome.root() / "speaker-models"; }
};

TEST_F(MeetingDiarizerTest, TheAcceptedReleaseIsExactlyTheTestModelsFolder) {
  DiarizerModelBuilder::write(root());
  std::set<std::string> written;
  // Paths are taken relative to the root and with forward slashes, the form in which the artifact
  // list names them, so the two sets can be compared directly.
  for (const auto& entry : fs::recursive_directory_iterator(root()))
    if (entry.is_regular_file()) written.insert(entry.path().lexically_relative(root()).generic_string());
  std::vector<std::string> listed;
  for (const auto& file : MeetingDiarizer::artifactFiles()) {
    listed.push_back(file.path);
    EXPECT_EQ(file.size, std::int64_t(fs::file_size(root() / file.path))) << file.path;
    EXPECT_EQ(file.sha256, crypto::sha256Hex(foundation::readFile(root() / file.path))) << file.path;
  }
  // The set comparison below would hide a file listed twice, so the count is checked on the list
  // itself. Stopping here also keeps the fixed indexes up to 20 within bounds.
  ASSERT_EQ(listed.size(), 21u);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), written);
  // Checked model by model, the parameters last.
  const char* models[] = {"Embedding", "FBank", "PldaRho", "Segmentation"};
  const char* parts[] = {"analytics/coremldata.bin", "coremldata.bin", "metadata.json", "model.mil",
                         "weights/weight.bin"};
  // The quotient picks the model and the remainder its part: entry 7 is model 1 and part 2,
  // FBank.mlmodelc/metadata.json. Unlike the set comparison, this pins the order of the list.
  for (size_t i = 0; i < 20; ++i)
    EXPECT_EQ(listed[i], std::string(models[i / 5]) + ".mlmodelc/" + parts[i % 5]);
  EXPECT_EQ(listed[20], "plda-parameters.json");
  EXPECT_EQ(MeetingDiarizer::verifyArtifact(root()), root());
}

TEST_F(MeetingDiarizerTest, VerificationTakesTheFirstCompleteCandidateAndChecksOnlyIt) {
  // Under speaker-diarization alone.
  DiarizerModelBuilder::write(root() / "speaker-diarization");
  EXPECT_EQ(MeetingDiarizer::verifyArtifact(root()), root() / "speaker-diarization");
  // The coreml subfolder comes before it; a root missing one file is passed over.
  DiarizerModelBuilder::write(root() / "speaker-diarization-coreml");
  DiarizerModelBuilder::write(root());
  fs::remove(root() / "FBank.mlmodelc/model.mil");
  EXPECT_EQ(MeetingDiarizer::verifyArtifact(root()), root() / "speaker-diarization-coreml");

  // A complete root with one bad file fails though the subfolders are good.
  DiarizerModelBuilder::write(root());
  struct Row {
    const char* file;
    std::optional<std::string> bytes;  // replaces the file; none: a FIFO does
    Case expected;
  };
  const std::string weights = foundation::readFile(root() / "PldaRho.mlmodelc/weights/weight.bin");
  std::string flipped = weights;
  // One changed bit keeps the length the same, so the size check passes and only the checksum can
  // tell the file apart.
  flipped[flipped.size() / 2] ^= 1;
  // The lengthened weights have a wrong checksum as well, yet a size mismatch is expected, which
  // fixes the order of the two checks. The FIFO row depends on that order too: opening a pipe that
  // has no writer would block, so the test would hang instead of failing.
  const Row rows[] = {
      {"PldaRho.mlmodelc/weights/weight.bin", weights + "x", Case::sizeMismatch},
      {"PldaRho.mlmodelc/weights/weight.bin", flipped, Case::checksumMismatch},
      {"Embedding.mlmodelc/analytics/coremldata.bin", "", Case::sizeMismatch},
      {"Segmentation.mlmodelc/model.mil", std::nullopt, Case::sizeMismatch},  // never opened
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // Kept so that the file can be put back at the end of the pass. Each row then meets a folder
    // with exactly one bad file, and the error must name that file.
    const std::string original = foundation::readFile(root() / row.file);
    fs::remove(root() / row.file);
    if (row.bytes) support::writeText(root() / row.file, *row.bytes);
    else ASSERT_EQ(::mkfifo((root() / row.file).c_str(), 0600), 0);
    const auto [code, text] = refusal([&] { MeetingDiarizer::verifyArtifact(root()); });
    EXPECT_EQ(code, row.expected);
    EXPECT_EQ(text, std::string(row.expected == Case::sizeMismatch ? "Diarization artifact size mismatch: "
                                                                   : "Diarization artifact checksum mismatch: ") +
                        row.file);
    // Removal comes before the rewrite because the path may be a FIFO, and writing to it would
    // open the pipe instead of creating a regular file.
    fs::remove(root() / row.file);
    support::writeText(root() / row.file, original);
  }
  // Shows that the rows left the folder whole, so the checks that follow start from an accepted
  // root.
  EXPECT_EQ(MeetingDiarizer::verifyArtifact(root()), root());
  // A link to the file elsewhere is the file.
  fs::rename(root() / "Segmentation.mlmodelc/model.mil", tempHome.root() / "model.mil");
  fs::create_symlink(tempHome.root() / "model.mil", root() / "Segmentation.mlmodelc/model.mil");
  EXPECT_EQ(MeetingDiarizer::verifyArtifact(root()), root());
  // A listed path that cannot be read is the file system's error.
  fs::remove(root() / "plda-parameters.json");
  // The directory keeps the listed name present, so the root still counts as complete. Were it
  // passed over, one of the good subfolders would be accepted and nothing would be thrown.
  fs::create_directory(root() / "plda-parameters.json");
  EXPECT_THROW(MeetingDiarizer::verifyArtifact(root()), foundation::PlatformError);
}

TEST_F(MeetingDiarizerTest, NoCompleteFolderIsNoVerifiedModel) {
  // Two ways to have no candidate: a folder that holds just one of the listed files, and a folder
  // that does not exist.
  for (const fs::path& folder : {root(), tempHome.root() / "missing"}) {
    SCOPED_TRACE(folder);
    support::writeText(root() / "plda-parameters.json", "{}");
    const auto [code, text] = refusal([&] { MeetingDiarizer::verifyArtifact(folder); });
    EXPECT_EQ(code, Case::noVerifiedModel);
    EXPECT_EQ(text, "Meeting transcription requires a verified app-owned speaker model. No model was downloaded and no "
                    "recording was deleted.");
  }
  // process() verifies before it reads the recording, which need not exist.
  EXPECT_EQ(refusal([&] { MeetingDiarizer::process(tempHome.root() / "none.wav", root()); }).first,
            Case::noVerifiedModel);
}

TEST_F(MeetingDiarizerTest, PsiIsReadStrictlyFromTheParameterFile) {
  const fs::path file = root() / "plda-parameters.json";
  // These values are exact in both 32-bit and 64-bit floating point, so the doubles read back can
  // be compared for equality without a tolerance.
  support::writeText(file, DiarizerModelBuilder::pldaParametersJson({1.5f, -2.0f, 0.25f}));
  EXPECT_EQ(MeetingDiarizer::pldaPsi(root()), (std::vector<double>{1.5, -2.0, 0.25}));
  // Other content is ignored.
  support::writeText(file, R"({"version":2,"tensors":{"phi":1,"psi":{"dtype":"f32","data_base64":"AACAPw=="}}})");
  EXPECT_EQ(MeetingDiarizer::pldaPsi(root()), (std::vector<double>{1.0}));

  // Each text is well-formed JSON whose content cannot be used, and all of them must end in the
  // same error. In the first, eight Base64 characters give six bytes, which is one and a half
  // 32-bit floats; the others have no values, damaged Base64, a wrong type or a missing key.
  const char* unusable[] = {
      R"({"tensors":{"psi":{"data_base64":"AAAAAAAA"}}})",  // 6 bytes
      R"({"tensors":{"psi":{"data_base64":""}}})",
      R"({"tensors":{"psi":{"data_base64":"AACAPw="}}})",   // not whole Base64
      R"({"tensors":{"psi":{"data_base64":"AAC APw="}}})",  // a stray character
      R"({"tensors":{"psi":{"data_base64":5}}})",
      R"({"tensors":{"psi":["AACAPw=="]}})",
      R"({"tensors":{}})",
      R"({"psi":{"data_base64":"AACAPw=="}})",
      R"([])",
  };
  for (const char* text : unusable) {
    SCOPED_TRACE(text);
    support::writeText(file, text);
    const auto [code, message] = refusal([&] { MeetingDiarizer::pldaPsi(root()); });
    EXPECT_EQ(code, Case::invalidParameters);
    EXPECT_EQ(message, "Invalid speaker model parameters.");
  }
  // Text that is not JSON at all keeps the decoder's own error, and a missing file below keeps the
  // file layer's. Neither is turned into the invalid-parameters case.
  support::writeText(file, "{\"tensors\":");
  EXPECT_THROW(MeetingDiarizer::pldaPsi(root()), foundation::JSONError);
  fs::remove(file);
  EXPECT_THROW(MeetingDiarizer::pldaPsi(root()), foundation::Error);
}

// Speaker numbers follow the order of start times, not the engine's names or the order of adding:
// S3 starts at 0 and becomes speaker-1, S2 at 500 ms speaker-2, S1 at 2000 ms speaker-3. An end
// within a millisecond moves up, 0.4 to 1 and 4001.5 to 4002. Quality is held to 0 through 1, so
// 1.5 gives 1, while -0.1 and NaN give 0.
TEST(MeetingDiarizerSegments, EngineSegmentsBecomeNumberedMillisecondSegments) {
  aurelo::DiarizationResult engine;
  auto add = [&](const char* speaker, float start, float end, float quality) {
    engine.segments.emplace_back(speaker, std::vector<float>{}, start, end, quality);
  };
  add("S1", 2.0f, 3.0f, 0.8f);
  add("S2", 0.5f, 2.2f, 1.5f);
  add("S1", 1.2f, 1.2f, 0.9f);        // empty: dropped
  add("S3", 0.0f, 0.0004f, -0.1f);    // ends within the first millisecond
  add("S2", 3.0f, 4.0015f, std::numeric_limits<float>::quiet_NaN());  // touches S1's end: no overlap
  add("S3", 2.0f, 2.5f, 0.5f);        // starts with S1's second: after it
  const auto got = MeetingDiarizer::segments(engine);
  const std::vector<MeetingDiarizationSegment> expected{
      {"speaker-1", "Speaker 1", 0, 1, 0.0, false},
      {"speaker-2", "Speaker 2", 500, 2200, 1.0, true},
      {"speaker-3", "Speaker 3", 2000, 3000, 0.8, true},
      {"speaker-1", "Speaker 1", 2000, 2500, 0.5, true},
      {"speaker-2", "Speaker 2", 3000, 4002, 0.0, false},
  };
  // The loop indexes both lists by the length of the result, so a difference in length has to stop
  // the test here.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].speakerId, expected[i].speakerId);
    EXPECT_EQ(got[i].speakerLabel, expected[i].speakerLabel);
    EXPECT_EQ(got[i].startMs, expected[i].startMs);
    EXPECT_EQ(got[i].endMs, expected[i].endMs);
    // The quality began as a 32-bit float, and 0.8f widened to double is not the double 0.8, so
    // the comparison is made at float precision.
    EXPECT_FLOAT_EQ(got[i].confidence, expected[i].confidence);
    EXPECT_EQ(got[i].overlap, expected[i].overlap);
  }
}

// The id must begin with "speaker-", since the label's number is whatever follows that prefix. The
// overlap flag is false in every segment built here, so an overlap reported by align must come
// from the segments' times.
MeetingDiarizationSegment segment(const std::string& speaker, std::int64_t start, std::int64_t end,
                                  double confidence = 0.9) {
  const std::string number = speaker.substr(std::string("speaker-").size());
  return {speaker, "Speaker " + number, start, end, confidence, false};
}

// Joins the words with single spaces, so that the text agrees with the word list; a transcript
// whose text and words disagree is refused with a TimingError.
modelry::TimedTranscript transcript(const std::vector<modelry::TranscribedWord>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w.text;
  return modelry::TimedTranscript(text, words);
}

TEST(MeetingDiarizerAlign, EachWordGoesToTheSpeakerWhoClearlyHoldsIt) {
  struct Row {
    const char* name;
    std::vector<MeetingDiarizationSegment> segments;
    modelry::TranscribedWord word;
    std::string speakerId;
    double confidence;
    bool overlap;
  };
  // A word of 1000 ms split 600 to 400 stays uncertain, while 800 to 200 goes to the larger share;
  // 400 ms covered by a lone speaker is too little. A zero-length word belongs to a segment that
  // starts at its instant but not to one that ends there. In the capped row speaker-1's segments
  // sum to 1800 ms, more than the word lasts, and the higher confidence, 0.8, is reported.
  // Segments with a negative start or no length count neither for a speaker nor for overlap.
  const Row rows[] = {
      {"contested", {segment("speaker-1", 0, 600), segment("speaker-2", 600, 1000)}, {"w", 0, 1000},
       "speaker-unknown", 0, true},
      {"held by the larger share", {segment("speaker-1", 0, 800, 0.7), segment("speaker-2", 800, 1000)},
       {"w", 0, 1000}, "speaker-1", 0.7, true},
      {"covered less than half", {segment("speaker-1", 0, 400)}, {"w", 0, 1000}, "speaker-unknown", 0, false},
      {"no segment", {segment("speaker-1", 2000, 3000)}, {"w", 0, 1000}, "speaker-unknown", 0, false},
      {"zero length inside", {segment("speaker-1", 0, 1000)}, {"w", 500, 500}, "speaker-1", 0.9, false},
      {"zero length at the end", {segment("speaker-1", 0, 1000)}, {"w", 1000, 1000}, "speaker-unknown", 0, false},
      {"zero length at the start", {segment("speaker-1", 1000, 2000)}, {"w", 1000, 1000}, "speaker-1", 0.9, false},
      {"equal weights", {segment("speaker-2", 0, 500), segment("speaker-10", 500, 1000)}, {"w", 0, 1000},
       "speaker-unknown", 0, true},
      {"one speaker's segments add up, capped",
       {segment("speaker-1", 0, 1000, 0.6), segment("speaker-1", 200, 1000, 0.8), segment("speaker-2", 900, 1000)},
       {"w", 0, 1000}, "speaker-1", 0.8, true},
      {"confidence clamped", {segment("speaker-1", 0, 1000, 1.7)}, {"w", 0, 1000}, "speaker-1", 1.0, false},
      {"segments out of range are ignored", {segment("speaker-1", -5, 1000), segment("speaker-2", 700, 700)},
       {"w", 0, 1000}, "speaker-unknown", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With a single word there can be just one turn, so the turn's fields show directly how that
    // word was judged.
    const auto turns = MeetingDiarizer::align(transcript({row.word}), {.segments = row.segments}, "s1");
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].speakerId, row.speakerId);
    // The 8 skips the length of "speaker-", leaving the number used in the label. An uncertain
    // word has a fixed label instead.
    EXPECT_EQ(turns[0].speakerLabel, row.speakerId == "speaker-unknown"
                                         ? "Uncertain speaker"
                                         : "Speaker " + row.speakerId.substr(8));
    EXPECT_DOUBLE_EQ(turns[0].confidence, row.confidence);
    EXPECT_EQ(turns[0].overlap, row.overlap);
    EXPECT_EQ(turns[0].id, "s1-turn-1");
  }
}

// A turn ends when the speaker changes, the overlap flag changes, or the silence exceeds 750 ms.
// "morning" starts 750 ms after "Good" ends and joins it; "all." starts 751 ms after "morning" and
// does not. "more" follows "bye." without a gap and has the same speaker, but speaker-3 also talks
// from 12800, so it opens a turn of its own.
TEST(MeetingDiarizerAlign, WordsMakeTurnsBySpeakerGapAndOverlap) {
  const MeetingDiarizationResult result{
      .segments = {segment("speaker-1", 0, 2500, 0.9), segment("speaker-1", 2500, 6000, 0.4),
                   segment("speaker-2", 8000, 12000, 0.8), segment("speaker-1", 11500, 20000, 0.7),
                   segment("speaker-3", 12800, 13000, 0.5)}};
  const auto turns = MeetingDiarizer::align(transcript({{"Good", 0, 300},
                                                        {"morning", 1050, 1400},    // 750 ms on: same turn
                                                        {"all.", 2151, 2600},       // 751 ms: a new turn
                                                        {"Late", 3000, 3300},       // of the weaker segment
                                                        {"Hi.", 8100, 8500},
                                                        {"So", 11600, 11900},       // both speak
                                                        {"then", 12000, 12400},     // no gap, overlap ends
                                                        {"bye.", 12400, 12500},
                                                        {"more", 12500, 13000}}),   // overlapped again
                                            result, "s1");
  std::vector<std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t, double, bool>> got;
  for (const auto& t : turns) got.emplace_back(t.id, t.speakerId, t.text, t.startMs, t.endMs, t.confidence, t.overlap);
  using Turn = decltype(got)::value_type;
  // A turn carries the lowest confidence among its words: "all." lies mostly in the 0.9 segment,
  // but "Late" lies in the 0.4 one, so their turn reports 0.4.
  EXPECT_EQ(got, (std::vector<Turn>{
                     {"s1-turn-1", "speaker-1", "Good morning", 0, 1400, 0.9, false},
                     {"s1-turn-2", "speaker-1", "all. Late", 2151, 3300, 0.4, false},
                     {"s1-turn-3", "speaker-2", "Hi.", 8100, 8500, 0.8, false},
                     {"s1-turn-4", "speaker-unknown", "So", 11600, 11900, 0.0, true},
                     {"s1-turn-5", "speaker-1", "then bye.", 12000, 12500, 0.7, false},
                     {"s1-turn-6", "speaker-1", "more", 12500, 13000, 0.7, true},
                 }));
  // An invalid transcript is the transcript's own error.
  modelry::TimedTranscript blank = modelry::TimedTranscript::decode(R"({"schemaVersion":1,"text":"","words":[]})");
  // Decoding accepts the empty transcript, since a throw there would fall outside this check; it
  // is align that refuses it.
  EXPECT_THROW(MeetingDiarizer::align(blank, result, "s1"), modelry::TimedTranscript::TimingError);
}

// The speaker who first speaks is speaker 1, and so on; the segments follow
// the marker turns.
TEST_F(MeetingDiarizerTest, ARecordingOfThreeSpeakersDiarizesThroughTheVerifiedModels) {
  // Only the subfolder is filled while process gets its parent, so the run also depends on the
  // search for a candidate folder.
  DiarizerModelBuilder::write(root() / "speaker-diarization-coreml");
  // Marker 2 speaks first; markers 1 and 2 overlap for a second.
  const std::vector<support::MarkerTurn> turns{
      {2, 0.5, 8.0}, {0, 8.6, 16.0}, {1, 16.5, 25.0}, {2, 24.0, 33.0}, {0, 33.5, 41.0}, {1, 41.4, 48.0}};
  const fs::path wav = tempHome.root() / "meeting.wav";
  audio::writeAudioFile(wav, support::markerRecording(turns, 50), 1, 16000, audio::AudioFileType::wav16);
  const MeetingDiarizationResult result = MeetingDiarizer::process(wav, root());
  EXPECT_GE(result.inferenceMs, 0);
  ASSERT_FALSE(result.segments.empty());

  std::map<int, std::string> expectedIds;  // marker -> speaker id by first appearance
  // A repeated marker keeps its first id, because try_emplace leaves an existing entry alone. The
  // size is read before the insertion, so markers 2, 0 and 1 become speaker-1, speaker-2 and
  // speaker-3.
  for (const auto& t : turns) expectedIds.try_emplace(t.marker, "speaker-" + std::to_string(expectedIds.size() + 1));
  std::vector<aurelo::DERSpeakerSegment> reference, hypothesis;
  for (const auto& t : turns) reference.push_back({expectedIds[t.marker], t.start, t.end});
  std::int64_t lastStart = 0;
  bool anyOverlap = false;
  for (const auto& s : result.segments) {
    EXPECT_GE(s.startMs, lastStart) << "in start order";
    lastStart = s.startMs;
    EXPECT_EQ(s.speakerLabel, "Speaker " + s.speakerId.substr(8));
    EXPECT_GE(s.confidence, 0.0);
    EXPECT_LE(s.confidence, 1.0);
    anyOverlap = anyOverlap || s.overlap;
    hypothesis.push_back({s.speakerId, s.startMs / 1000.0, s.endMs / 1000.0});
  }
  const auto der = aurelo::DiarizationDER::compute(reference, hypothesis, 0.01, 0.0);
  // The reference turns add up to 46.5 seconds of speech, so 0.02 allows about 0.93 seconds of
  // error. Losing one speaker throughout the one-second overlap would already exceed that.
  EXPECT_LE(der.der, 0.02) << "miss " << der.miss << " false alarm " << der.falseAlarm << " confusion "
                           << der.confusion;
  // The error rate is computed under a matching of speakers, so swapped numbers would not raise
  // it. This loop requires the matching to be the identity, and the count after it keeps an empty
  // or partial mapping from passing.
  for (const auto& [hypothesisSpeaker, referenceSpeaker] : der.mapping)
    EXPECT_EQ(hypothesisSpeaker, referenceSpeaker) << "numbered by first appearance";
  EXPECT_EQ(der.mapping.size(), 3u);
  EXPECT_TRUE(anyOverlap) << "overlapping speech is kept";
}

}  // namespace
}  // namespace stenor
