/*
 * Runs G2PModel against model folders that G2PModelBuilder writes under a temporary home, so
 * vocabulary parsing, loading and decoding are tested together on small known inputs. The fixture
 * hands the model a callback for its folder, and the tests change the files there between calls to
 * see what the next call makes of them. The argmax test needs no model: it calls the shared helper
 * on arrays laid out by hand.
 */
#include "aurelo/tts/g2p/g2p_model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "log/log_sink.h"
#include "support/g2p_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::G2PModelBuilder;
using Phonemes = std::optional<std::vector<std::string>>;

class G2PModelTest : public support::TempHomeTest {
 protected:
  // With "CI" set a load failure gives no answer instead of an error, so on a build machine that
  // sets it the checks for error texts would fail. The one test that needs the variable sets it
  // itself.
  G2PModelTest() { tempHome.setEnv("CI", std::nullopt); }
  fs::path folder() const { return tempHome.root() / "kokoro"; }
  G2PModel model{[this] { return folder(); }};
};

// A call that does not throw gives "no error", so a missing exception shows up as a text mismatch.
// Exceptions of other types pass through and fail the test.
std::string describe(const std::function<void()>& f) {
  try {
    f();
  } catch (const foundation::Error& e) {
    return e.description();
  }
  return "no error";
}

TEST_F(G2PModelTest, DecodesWordsGreedilyThroughTheVocabularies) {
  auto options = G2PModelBuilder::lettersAsPhonemes();
  options.graphemes["z"] = 40;            // no phoneme: dropped
  options.graphemes["e\u0301"] = 41;      // one character of two scalars
  options.phonemes[41] = "\u00c9";
  options.graphemes["ab"] = 42;           // not one character: ignored
  // No grapheme above maps to 43, so this symbol must not turn up in an answer.
  options.phonemes[43] = "never";
  options.extraVocabMembers = ", \"unk_token_id\": 3";
  G2PModelBuilder::writeEnglish(folder(), options);
  const std::pair<std::string, Phonemes> rows[] = {
      {"cat", std::vector<std::string>{"C", "A", "T"}},
      {"don't", std::vector<std::string>{"D", "O", "N", "'", "T"}},
      {"jazz", std::vector<std::string>{"J", "A"}},
      {"cafe\u0301", std::vector<std::string>{"C", "A", "F", "\u00c9"}},
      {"?!", std::nullopt},  // unknown characters only: the unknown id never reaches the output
      {"", std::nullopt},    // the end id comes first
  };
  for (const auto& [word, expected] : rows) {
    SCOPED_TRACE(word);
    EXPECT_EQ(model.phonemize(word), expected);
  }
}

TEST_F(G2PModelTest, StopsAfterSixtyFourSteps) {
  auto options = G2PModelBuilder::lettersAsPhonemes();
  // The decoder keeps answering 4, the id of "A", and the end id never comes. Only kMaxDecodeSteps
  // ends the loop, hence 64 symbols for a three-letter word.
  options.endlessToken = 4;
  G2PModelBuilder::writeEnglish(folder(), options);
  EXPECT_EQ(model.phonemize("cat"), std::vector<std::string>(64, "A"));
}

TEST_F(G2PModelTest, LoadFailuresAreRetriedAndHiddenUnderCI) {
  const fs::path vocab = folder() / "g2p_vocab.json";
  EXPECT_EQ(describe([&] { model.phonemize("cat"); }),
            "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + vocab.string());
  // The id is a JSON string, not a number, so the file parses as JSON but has the wrong structure.
  support::writeText(vocab, "{\"grapheme_to_id\": {\"a\": \"4\"}, \"id_to_phoneme\": {}}");
  EXPECT_EQ(describe([&] { model.loadIfNeeded(); }), "Failed to load G2P g2p_vocab.json: invalid JSON structure");

  G2PModelBuilder::writeEnglish(folder(), G2PModelBuilder::lettersAsPhonemes());
  fs::remove_all(folder() / "G2PDecoder.mlmodelc");
  // The vocabulary is in place by now and only the decoder is missing. The second attempt must
  // fail in the same way: a partly finished load must not pass for a complete one.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(describe([&] { model.phonemize("cat"); }),
              "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " +
                  (folder() / "G2PDecoder.mlmodelc").string());

  auto capture = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped(capture);
  tempHome.setEnv("CI", "true");
  EXPECT_EQ(model.phonemize("cat"), std::nullopt);
  ASSERT_FALSE(capture->entries().empty());
  EXPECT_EQ(capture->entries().back().message, "G2P unavailable in CI, returning nil for word: cat");
  EXPECT_EQ(capture->entries().back().subsystem, "com.aurelo.tts");

  // "CI" is still set here, yet the same instance answers once the files are complete: the
  // variable only changes what a failed load does.
  G2PModelBuilder::writeEnglish(folder(), G2PModelBuilder::lettersAsPhonemes());
  EXPECT_EQ(model.phonemize("ab"), (std::vector<std::string>{"A", "B"}));
}

TEST(G2PArgmax, LowestIndexWinsThroughStrides) {
  // Two rows of three scores, each row padded to four elements.
  std::vector<float> storage = {0, 5, 5, 99, 2, 1, NAN, 99};
  const coreml::MLMultiArray logits(storage.data(), {1, 2, 3}, coreml::MLMultiArrayDataType::float32, {8, 4, 1},
                                    nullptr, storage.size() * 4);
  // Row 0 is 0, 5, 5: the tie goes to index 1, and reading into the padding would give 3. Row 1
  // starts at element 4 and holds 2, 1, NaN, so the NaN must not win over index 0.
  EXPECT_EQ(g2p::argmaxOfRow(logits, 0), 1);
  EXPECT_EQ(g2p::argmaxOfRow(logits, 1), 0);
  std::vector<float> nan = {NAN, NAN};
  const coreml::MLMultiArray allNan(nan.data(), {1, 1, 2}, coreml::MLMultiArrayDataType::float32, {2, 2, 1});
  EXPECT_EQ(g2p::argmaxOfRow(allNan, 0), 0);
  EXPECT_THROW(g2p::argmaxOfRow(logits, 2), G2PModel::G2PModelError);
}

}  // namespace
}  // namespace aurelo
