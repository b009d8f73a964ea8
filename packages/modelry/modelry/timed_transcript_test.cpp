/*
 * Pins down the rules of TimedTranscript: which texts and words the constructor accepts, what
 * decode() takes from JSON, what survives a write and read, and how whisper tokens become timed
 * words. Two error types divide the failures: JSONError for JSON that cannot be parsed or decoded,
 * TimingError for a transcript whose version, structure, timings or text do not hold. The tables
 * set SCOPED_TRACE per row, so a failed expectation names its row and does not stop the rest.
 */
#include "modelry/timed_transcript.h"

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "support/temp_home.h"

namespace modelry {
namespace {

using Words = std::vector<TranscribedWord>;

// "Hel" + "lo," + "world." matches "Hello, world." because whitespace is dropped before comparing,
// so a split word still passes. A start may fall inside the previous word, as 200 does before the
// end at 500, but a start of 90 after one of 100 fails. The last row sets U+00E9 against e plus
// the combining accent U+0301: different bytes, equal under canonical equivalence.
TEST(TimedTranscript, ValidationTable) {
  struct Row {
    const char* name;
    std::string text;
    Words words;
    bool valid;
  } rows[] = {
      {"words match", "Hello, world.", {{"Hello,", 0, 400}, {"world.", 450, 900}}, true},
      {"split word", "Hello, world.", {{"Hel", 0, 100}, {"lo,", 100, 400}, {"world.", 450, 900}}, true},
      {"missing word", "Hello world", {{"Hello", 0, 400}}, false},
      {"extra word", "Hello", {{"Hello", 0, 400}, {"there", 500, 600}}, false},
      {"no words", "", {}, false},
      {"blank word", "a", {{"a", 0, 1}, {" ", 2, 3}}, false},
      {"negative start", "a", {{"a", -1, 3}}, false},
      {"zero length", "a", {{"a", 5, 5}}, true},
      {"end before start", "a", {{"a", 5, 4}}, false},
      {"starts decrease", "a b c", {{"a", 100, 110}, {"b", 100, 120}, {"c", 90, 130}}, false},
      {"overlap allowed", "a b", {{"a", 0, 500}, {"b", 200, 300}}, true},
      {"spacing ignored", "a\tb\n c", {{"ab", 0, 1}, {"c", 2, 3}}, true},
      {"canonical equivalence", "caf\xC3\xA9", {{"cafe\xCC\x81", 0, 1}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.valid) {
      EXPECT_NO_THROW(TimedTranscript(row.text, row.words));
    } else {
      EXPECT_THROW(TimedTranscript(row.text, row.words), TimedTranscript::TimingError);
    }
  }
}

// decode() keeps the 2 it read, so a caller has to run validate() before relying on a decoded
// document. Text and timings are correct here, which leaves the version as the sole reason for the
// throw.
TEST(TimedTranscript, VersionOtherThanOneFailsValidationAfterDecoding) {
  auto doc = TimedTranscript::decode(R"({"schemaVersion":2,"text":"a","words":[{"text":"a","startMs":0,"endMs":1}]})");
  EXPECT_EQ(doc.schemaVersion(), 2);
  EXPECT_THROW(doc.validate(), TimedTranscript::TimingError);
}

// The empty words lists are not what fails here: that rule belongs to validate(), which decode()
// does not call. The faults are a missing key, a wrong type (1.5 is not an integer), a root that
// is an array, and JSON cut off after its brace.
TEST(TimedTranscript, DecodingNeedsEveryKeyWithItsType) {
  for (const char* bad : {R"({"text":"a","words":[]})", R"({"schemaVersion":1,"text":3,"words":[]})",
                          R"({"schemaVersion":1,"text":"a","words":[{"text":"a","startMs":0}]})",
                          R"({"schemaVersion":1.5,"text":"a","words":[]})", "[1]", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TimedTranscript::decode(bad), foundation::JSONError);
  }
}

// Lines and columns count from 1, and the column restarts after a newline: x is the 12th character
// of the second line. 1e400 is valid JSON syntax but beyond the range of a double, and column 18
// is where the number starts.
TEST(TimedTranscript, ADocumentThatIsNotJSONIsDescribedInOurWords) {
  struct Row {
    std::string text;
    std::string fault;
  };
  const Row rows[] = {
      {"{\"schemaVersion\":1,\n\"text\":\"a\" x}", "unexpected character \u201cx\u201d at line 2, column 12"},
      {"{\"schemaVersion\":1e400}", "the number 1e400 is too large at line 1, column 18"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      TimedTranscript::decode(row.text);
      // Without this, a decode that succeeds would skip the catch block and the row would pass
      // unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const foundation::JSONError& e) {
      EXPECT_EQ(e.description(),
                "The data couldn't be read because it isn't in the correct format. (" + row.fault + ")");
    }
  }
}

TEST(TimedTranscript, RoundTripsThroughAFile) {
  support::TempHome home;
  const TimedTranscript original("Hello, world/x.", {{"Hello,", 0, 400}, {"world/x.", 450, 900}});
  const auto path = home.root() / "out" / "words.json";
  original.write(path);
  const std::string bytes = support::readText(path);
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  const auto back = TimedTranscript::read(path);
  EXPECT_EQ(back.text(), original.text());
  EXPECT_EQ(back.words(), original.words());
  // Unknown keys are skipped both at the top level ("extra") and inside a word ("p"), so documents
  // with added fields still decode.
  EXPECT_EQ(TimedTranscript::decode(R"({"schemaVersion":1,"extra":true,"text":"a","words":[{"text":"a","startMs":0,"endMs":1,"p":0.5}]})")
                .words()
                .size(),
            1u);
}

std::string whisper(const std::string& segments) { return R"({"result":{"language":"en"},"transcription":[)" + segments + "]}"; }

// A token with a leading space opens a word and one without continues it: " Hel" (0 to 200) and
// "lo" (200 to 400) give "Hello" from 0 to 400. A new segment also opens a word, so "Bye." stays
// apart from "world." without a space. The marker tokens have no offsets and leave no word behind.
TEST(TimedTranscript, WhisperTokensJoinIntoWords) {
  const auto t = TimedTranscript::whisperJSON(whisper(
      R"({"text":" Hello world.","tokens":[{"text":"[_BEG_]"},{"text":" Hel","offsets":{"from":0,"to":200}},)"
      R"({"text":"lo","offsets":{"from":200,"to":400}},{"text":" world.","offsets":{"from":450,"to":900}},)"
      R"({"text":"[_TT_45]"}]},)"
      R"({"text":" Bye.","tokens":[{"text":"Bye.","offsets":{"from":1000,"to":1200}}]})"));
  EXPECT_EQ(t.text(), "Hello world. Bye.");
  EXPECT_EQ(t.words(), (Words{{"Hello", 0, 400}, {"world.", 450, 900}, {"Bye.", 1000, 1200}}));
}

// The rows are well-formed JSON, so parsing succeeds and the fault lies in the shape, the times or
// the text.
TEST(TimedTranscript, WhisperStructuralFaultsAreIncomplete) {
  struct Row {
    const char* name;
    std::string json;
  } rows[] = {
      {"not an object", "[]"},
      {"no transcription", R"({"x":1})"},
      {"empty transcription", whisper("")},
      {"only empty tokens", whisper(R"({"text":"","tokens":[]})")},
      {"segment not object", whisper("1")},
      {"token without text", whisper(R"({"text":"a","tokens":[{"offsets":{"from":0,"to":1}}]})")},
      {"missing offsets", whisper(R"({"text":"a","tokens":[{"text":" a"}]})")},
      {"fractional offset", whisper(R"({"text":"a","tokens":[{"text":" a","offsets":{"from":1.5,"to":2}}]})")},
      {"to before from", whisper(R"({"text":"a","tokens":[{"text":" a","offsets":{"from":5,"to":2}}]})")},
      {"bracket word missing from text", whisper(R"({"text":"a","tokens":[{"text":" [music]","offsets":{"from":0,"to":2}}]})")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(TimedTranscript::whisperJSON(row.json), TimedTranscript::TimingError);
  }
  EXPECT_THROW(TimedTranscript::whisperJSON("{nope"), foundation::JSONError);
}

TEST(TimedTranscript, TimingErrorText) {
  EXPECT_EQ(TimedTranscript::TimingError().description(),
            "Recognition did not provide complete word timestamps. The recording was kept; speaker "
            "assignments were not guessed.");
}

}  // namespace
}  // namespace modelry
