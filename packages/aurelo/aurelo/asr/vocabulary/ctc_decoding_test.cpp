/*
 * Tests the CTC decoders on small hand-made frames, and the ARPA language model's loading and
 * scoring. Decoder cases use a five-class layout with blank as class 4, and build frames either
 * with one clear winner or from chosen probabilities, so the expected text can be worked out by
 * hand. Loader cases write a model file into a temporary home, load it, and compare the tables,
 * the captured warnings or the thrown error. Scoring cases fill the model's maps directly and need
 * no file.
 */
#include "aurelo/asr/vocabulary/ctc_decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "log/log_sink.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

// The class after the four vocabulary ids, so it has no text of its own.
constexpr int kBlank = 4;
const CtcVocabulary kVocabulary = {{0, "\u2581he"}, {1, "llo"}, {2, "\u2581world"}, {3, "a"}};

// One frame of five classes in which `winner` is clearly the most probable.
std::vector<float> frameWon(int winner) {
  // These scores are not normalised; the decoders only compare and add them.
  std::vector<float> frame(5, -5.0f);
  frame[winner] = -0.1f;
  return frame;
}

CtcFrames framesWon(const std::vector<int>& winners) {
  CtcFrames frames;
  for (int winner : winners) frames.push_back(frameWon(winner));
  return frames;
}

std::vector<float> probabilities(std::vector<float> values) {
  for (float& value : values) value = std::log(value);
  return values;
}

coreml::MLMultiArray arrayOf(const CtcFrames& frames) {
  // The first frame sets the width, so every frame passed in must have that many classes.
  const int64_t classes = frames.empty() ? 0 : static_cast<int64_t>(frames.front().size());
  coreml::MLMultiArray array({1, static_cast<int64_t>(frames.size()), classes}, coreml::MLMultiArrayDataType::float32);
  float* data = static_cast<float*>(array.dataPointer());
  for (size_t t = 0; t < frames.size(); ++t) std::copy(frames[t].begin(), frames[t].end(), data + t * classes);
  return array;
}

TEST(CtcDecoding, TokenIdsToText) {
  // Id 99 is not in the vocabulary and drops out without breaking the text around it.
  const struct { std::vector<int> ids; std::string text; } rows[] = {
      {{0, 1, 2}, "hello world"},
      {{0, 99, 2}, "he world"},
      {{3, 0}, "a he"},
      {{}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(decodeCtcTokenIds(row.ids, kVocabulary), row.text);
  }
  EXPECT_EQ(decodeCtcTokenIds({0, 1}, {{0, "\t\u2581x"}, {1, "\n"}}), "x\n");  // line breaks are not trimmed
}

TEST(CtcDecoding, Greedy) {
  // With blank id 9, class 4 is an ordinary token: it separates the two "a" tokens, then
  // disappears because the vocabulary lacks it. Five equal values pick class 0, "▁he".
  const struct { const char* name; CtcFrames frames; int blankId; std::string text; } rows[] = {
      {"repeat across blank", framesWon({3, 3, kBlank, 3}), kBlank, "aa"},
      {"repeat collapses", framesWon({3, 3, 3}), kBlank, "a"},
      {"words", framesWon({0, kBlank, 1, 1, 2}), kBlank, "hello world"},
      {"empty frame keeps previous", {frameWon(3), {}, frameWon(3)}, kBlank, "a"},
      {"first of equal values", {std::vector<float>(5, -1.0f)}, kBlank, "he"},
      {"blank outside the frame", framesWon({3, kBlank, 3}), 9, "aa"},
      {"no frames", {}, kBlank, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ctcGreedyDecode(row.frames, kVocabulary, row.blankId), row.text);
    // The array form needs rows of equal width, so the case whose second frame is empty is left
    // out. The modulo looks at frame 0 when there is only one.
    if (!row.frames.empty() && !row.frames[1 % row.frames.size()].empty()) {
      EXPECT_EQ(ctcGreedyDecode(arrayOf(row.frames), kVocabulary, row.blankId), row.text);
    }
  }
}

TEST(CtcDecoding, BeamSearchWithoutLanguageModel) {
  // Blank wins every frame, but the paths of "a" together outweigh it.
  const CtcFrames ambiguous = {probabilities({0.01f, 0.01f, 0.01f, 0.37f, 0.6f}),
                               probabilities({0.01f, 0.01f, 0.01f, 0.37f, 0.6f})};
  // Greedy takes blank twice at 0.6. The beam search adds three paths for "a": 0.37 * 0.37 + 0.37
  // * 0.6 + 0.6 * 0.37 = 0.5809, more than the 0.36 of the empty text.
  EXPECT_EQ(ctcGreedyDecode(ambiguous, kVocabulary, kBlank), "");
  const struct { const char* name; CtcFrames frames; int beamWidth; int candidates; std::string text; } rows[] = {
      {"merged paths", ambiguous, 8, 4, "a"},
      {"array form", ambiguous, 8, 4, "a"},
      {"clear winners", framesWon({0, 1, kBlank, 2}), 4, 2, "hello world"},
      {"repeat needs a blank", framesWon({3, 3, kBlank, 3}), 4, 2, "aa"},
      {"beam width zero", framesWon({0, 1}), 0, 4, ""},
      {"no candidates", framesWon({0, 1}), 4, 0, ""},
      {"no frames", {}, 4, 4, ""},
      {"first frame empty", {{}, frameWon(3)}, 4, 4, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string(row.name) == "array form") {
      EXPECT_EQ(ctcBeamSearch(arrayOf(row.frames), kVocabulary, nullptr, row.beamWidth, 1.0f, 0.0f, kBlank,
                              row.candidates), row.text);
    } else {
      EXPECT_EQ(ctcBeamSearch(row.frames, kVocabulary, nullptr, row.beamWidth, 1.0f, 0.0f, kBlank, row.candidates),
                row.text);
    }
  }
}

TEST(CtcDecoding, BeamSearchWithLanguageModel) {
  // "▁the", then "▁cat" slightly ahead of "▁cap" on the audio.
  const CtcVocabulary vocabulary = {{0, "\u2581the"}, {1, "\u2581cat"}, {2, "\u2581cap"}, {3, "s"}};
  const CtcFrames frames = {probabilities({0.9f, 0.02f, 0.02f, 0.02f, 0.04f}),
                            probabilities({0.02f, 0.5f, 0.44f, 0.02f, 0.02f})};
  ARPALanguageModel lm;
  lm.unigrams["the"] = {-1.0f, -0.5f};
  lm.unigrams["cat"] = {-3.0f, 0.0f};
  lm.unigrams["cap"] = {-6.0f, 0.0f};
  lm.bigrams["the"]["cap"] = {-0.5f, 0.0f};
  // On the audio "the cat" has 0.9 * 0.5 = 0.45 and "the cap" 0.9 * 0.44 = 0.396, a gap of about
  // 0.13 in logs. After "the", "cat" backs off to -0.5 - 3.0 = -3.5 while "cap" has a bigram at
  // -0.5, so the model's lead of 3 decides unless its weight is zero.
  const struct { const char* name; const ARPALanguageModel* lm; float lmWeight; std::string text; } rows[] = {
      {"acoustics alone", nullptr, 1.0f, "the cat"},
      {"bigram favours cap", &lm, 1.0f, "the cap"},
      {"weight zero", &lm, 0.0f, "the cat"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, row.lm, 8, row.lmWeight, 0.0f, kBlank, 4), row.text);
  }
  // A continuation piece joins the word before it is scored: "cats" is unknown.
  const CtcFrames plural = {frames[0], frames[1], probabilities({0.01f, 0.01f, 0.01f, 0.9f, 0.07f})};
  EXPECT_EQ(ctcBeamSearch(plural, vocabulary, nullptr, 8, 1.0f, 0.0f, kBlank, 4), "the cats");
  // The unknown "cats" costs about -23.5 after "the", far more than its audio lead. "the cap"
  // survives the last frame through its small blank and repeat probabilities.
  EXPECT_EQ(ctcBeamSearch(plural, vocabulary, &lm, 8, 1.0f, 0.0f, kBlank, 4), "the cap");
}

TEST(CtcDecoding, LogAddExp) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FLOAT_EQ(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f));
  EXPECT_EQ(logAddExp(-inf, -2.0f), -2.0f);
  EXPECT_EQ(logAddExp(-3.0f, -inf), -3.0f);
  EXPECT_EQ(logAddExp(-inf, -inf), -inf);
}

class ARPALanguageModelTest : public ::testing::Test {
 protected:
  // Every call uses the same path, so load one text before writing the next.
  std::filesystem::path write(const std::string& text) {
    const auto path = home_.root() / "lm.arpa";
    support::writeText(path, text);
    return path;
  }
  support::TempHome home_;
};

// Mixes good lines with odd ones: a space in place of a tab, a backoff that is not a number, a
// bigram with one word, a 3-gram section, and an entry after the end marker.
const char* const kArpa =
    "\\data\\\n"
    "ngram 1=4\n"
    "ngram 2=2\n"
    "\n"
    "\\1-grams:\n"
    "-1.0\tthe\t-0.5\n"
    "-2.0\tcat\n"
    "-1.5 dog\n"
    "-0.5\tcap\tabc\n"
    "\n"
    "\\2-grams:\n"
    "-0.25\tthe\tcat\n"
    "-0.5\tthe\tdog\t-0.125\n"
    "-0.5\tlonely\n"
    "\n"
    "\\3-grams:\n"
    "-0.1\tthe\tcat\tsat\n"
    "\n"
    "\\end\\\n"
    "-3.0\tafter\n";

TEST_F(ARPALanguageModelTest, Loads) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  // Must be in place before the load, or the warnings would not be captured.
  oslog::ScopedSink scoped(sink);
  const auto model = ARPALanguageModel::load(write(kArpa));
  constexpr float ln10 = ARPALanguageModel::log10ToNat;
  // "the", "cat" and "cap" remain: "dog" has no tab after its number, and "after" follows the end
  // marker. The header's count of 4 is not enforced.
  EXPECT_EQ(model.unigrams.size(), 3u);
  EXPECT_EQ(model.unigrams.at("the"), (ARPALanguageModel::Entry{-1.0f * ln10, -0.5f * ln10}));
  EXPECT_EQ(model.unigrams.at("cat"), (ARPALanguageModel::Entry{-2.0f * ln10, 0.0f}));
  // The unreadable backoff "abc" becomes 0 and the entry is kept.
  EXPECT_EQ(model.unigrams.at("cap"), (ARPALanguageModel::Entry{-0.5f * ln10, 0.0f}));
  EXPECT_FLOAT_EQ(model.unigrams.at("the").logProb, -2.3025851f);
  ASSERT_EQ(model.bigrams.size(), 1u);
  EXPECT_EQ(model.bigrams.at("the").at("cat"), (ARPALanguageModel::Entry{-0.25f * ln10, 0.0f}));
  EXPECT_EQ(model.bigrams.at("the").at("dog"), (ARPALanguageModel::Entry{-0.5f * ln10, -0.125f * ln10}));
  std::vector<std::string> warnings;
  for (const auto& entry : sink->entries()) {
    if (entry.category == "ARPALanguageModel") warnings.push_back(entry.message);
  }
  // Only the "dog" line is reported; the incomplete bigram and the 3-gram section add no warning
  // under this category.
  EXPECT_EQ(warnings, std::vector<std::string>{"Skipping malformed ARPA line: -1.5 dog"});

  std::string windows;
  // Puts a carriage return before each line feed. If the loader kept it, words at line ends would
  // become different keys, such as "cat\r", and the maps would not match.
  for (const char* c = kArpa; *c != '\0'; ++c) {
    if (*c == '\n') windows += '\r';
    windows += *c;
  }
  const auto fromWindows = ARPALanguageModel::load(write(windows));
  EXPECT_EQ(fromWindows.unigrams, model.unigrams);
  EXPECT_EQ(fromWindows.bigrams, model.bigrams);
}

TEST_F(ARPALanguageModelTest, SkipsALineThatIsNotUTF8AndReadsOn) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped(sink);
  const auto model = ARPALanguageModel::load(write("\\1-grams:\n-1\tone\n-1\t\xFF\xFE\n-1\tthree\n\\end\\"));
  EXPECT_EQ(model.unigrams.size(), 2u);
  EXPECT_TRUE(model.unigrams.contains("one"));
  EXPECT_TRUE(model.unigrams.contains("three"));
  std::vector<std::string> warnings;
  for (const auto& entry : sink->entries()) {
    if (entry.category == "ARPALanguageModel") warnings.push_back(entry.message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"Skipping malformed ARPA line 3: not valid UTF-8"});
  // The last line needs no line feed.
  EXPECT_TRUE(ARPALanguageModel::load(write("\\1-grams:\n-1\tone\n-1\tthree")).unigrams.contains("three"));
}

TEST_F(ARPALanguageModelTest, AReadErrorFailsTheLoad) {
  // A directory opens for reading but every read of it fails.
  const auto folder = home_.root() / "model.arpa";
  std::filesystem::create_directories(folder);
  try {
    ARPALanguageModel::load(folder);
    // Reached only when nothing is thrown, which would otherwise let the test pass.
    ADD_FAILURE() << "loaded";
  } catch (const ARPAError& error) {
    EXPECT_EQ(error.errorCase(), ARPAError::Case::readFailed);
    // The ending is the system's own error text for reading a directory.
    EXPECT_EQ(error.description(), "Cannot read ARPA file: " + folder.string() + ": Is a directory");
  }
}

TEST_F(ARPALanguageModelTest, LongFileAcrossChunks) {
  std::string text = "\\1-grams:\n";
  // About 199 kB of lines whose length varies with the number, so read boundaries can fall at
  // different points within a line. The count shows a lost line, and the last word's backoff shows
  // the end was read whole.
  for (int i = 0; i < 10000; ++i) text += "-1.5\tword" + std::to_string(i) + "\t-0.25\n";
  const auto model = ARPALanguageModel::load(write(text));
  EXPECT_EQ(model.unigrams.size(), 10000u);
  EXPECT_FLOAT_EQ(model.unigrams.at("word9999").backoff, -0.25f * ARPALanguageModel::log10ToNat);
}

TEST_F(ARPALanguageModelTest, CannotOpen) {
  const auto path = home_.root() / "missing.arpa";
  try {
    ARPALanguageModel::load(path);
    ADD_FAILURE() << "loaded";
  } catch (const ARPAError& error) {
    EXPECT_EQ(error.description(), "Cannot open ARPA file: " + path.string());
  }
}

TEST(ARPALanguageModel, Scores) {
  ARPALanguageModel model;
  model.unigrams["the"] = {-1.0f, -0.5f};
  model.unigrams["cat"] = {-2.0f, -0.25f};
  model.bigrams["the"]["dog"] = {-0.75f, 0.0f};
  // A bigram is used as it stands, even for "dog", which has no unigram. Otherwise the previous
  // word's backoff is added to the unigram: "cat" after "the" is -0.5 - 2.0 = -2.5. A previous
  // word without a unigram adds nothing, and an unknown word starts from -23.026.
  const struct { std::string word; std::optional<std::string> prev; float score; } rows[] = {
      {"unknown", std::nullopt, -23.026f},
      {"unknown", "the", -23.526f},
      {"cat", "the", -2.5f},
      {"dog", "the", -0.75f},
      {"the", "cat", -1.25f},
      {"cat", "stranger", -2.0f},
      {"cat", std::nullopt, -2.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word + " after " + row.prev.value_or("<none>"));
    EXPECT_FLOAT_EQ(model.score(row.word, row.prev), row.score);
  }
}

}  // namespace
}  // namespace aurelo
