/*
 * Runs the normaliser without an engine and against several flavours of a shared library that
 * stands in for one. A LoadedEngine has to be constructed before the normaliser under test,
 * because the symbols are looked up in the normaliser's constructor. Where no rule applies, the
 * stub's answers name the entry point that made them, N, S or M with the span limit, so an
 * expected string shows which path a text took and in what form it arrived. Tests that add rules
 * also clear them, as the rules sit in the engine and outlast a normaliser.
 */
#include "aurelo/asr/text_normalizer.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace aurelo {
namespace {

// Loads one flavour of the stand-in engine into the global symbol space for
// its lifetime, as a native engine linked into the program would be.
class LoadedEngine {
 public:
  explicit LoadedEngine(const std::string& flavour) {
    const auto path = support::binaryDirectory().parent_path() / "lib" / ("libnemo_itn_" + flavour + ".so");
    // RTLD_GLOBAL puts the library's symbols where a lookup through dlopen(nullptr) can find them;
    // with RTLD_LOCAL they would stay hidden from the normaliser.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle_) ADD_FAILURE() << ::dlerror();
  }
  ~LoadedEngine() {
    // Giving up the handle lets the library be unloaded, so that its symbols do not answer the
    // lookups of a later test.
    if (handle_) ::dlclose(handle_);
  }
  LoadedEngine(const LoadedEngine&) = delete;
  LoadedEngine& operator=(const LoadedEngine&) = delete;

  // Answers of the engine not yet handed back to it.
  int outstanding() const {
    auto count = reinterpret_cast<int (*)()>(::dlsym(handle_, "nemo_stub_outstanding"));
    // Minus one when the counter is absent, so that an expectation of 0 fails instead of passing
    // without proof.
    return count ? count() : -1;
  }

 private:
  void* handle_ = nullptr;
};

// Carries metrics, timings and detected terms, so that comparing whole results shows which fields
// normalising keeps and which it drops.
ASRResult sampleResult(const std::string& text) {
  return ASRResult{.text = text,
                   .confidence = 0.9f,
                   .duration = 3.0,
                   .processingTime = 0.5,
                   .tokenTimings = std::vector<TokenTiming>{{" a", 7, 0.0, 0.08, 0.9f}},
                   .performanceMetrics = ASRPerformanceMetrics{.totalProcessingTime = 0.5, .rtfx = 6.0f, .peakMemoryMB = 100.0f, .gpuUtilization = std::nullopt},
                   .ctcDetectedTerms = std::vector<std::string>{"Vantle"},
                   .ctcAppliedTerms = std::nullopt};
}

TEST(TextNormalizer, InertWithoutTheEngine) {
  const TextNormalizer normalizer;
  EXPECT_FALSE(normalizer.isNativeAvailable());
  // The shared normaliser binds once, at its first use, so this holds as long as nothing uses it
  // earlier while an engine is loaded.
  EXPECT_FALSE(TextNormalizer::shared().isNativeAvailable());
  // Doubled spaces and the invalid byte must come back untouched, because without an engine
  // neither the word pass nor the UTF-8 repair runs.
  for (const std::string text : {"ends with a period  here", "  two  ", "bad \xff bytes"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalizer.normalize(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text, 4), text);
  }
  normalizer.addRule("one", "1");
  normalizer.clearRules();
  EXPECT_EQ(normalizer.ruleCount(), 0);
  EXPECT_FALSE(normalizer.removeRule("one"));
  EXPECT_EQ(normalizer.version(), std::nullopt);
  const ASRResult result = sampleResult("twenty three");
  EXPECT_EQ(normalizer.normalize(result), result);
}

TEST(TextNormalizer, InertWhenARequiredEntryPointIsMissing) {
  LoadedEngine engine("partial");
  const TextNormalizer normalizer;
  EXPECT_FALSE(normalizer.isNativeAvailable());
  EXPECT_EQ(normalizer.normalize("x"), "x");
}

TEST(TextNormalizer, BoundToAFullEngine) {
  LoadedEngine engine("full");
  const TextNormalizer normalizer;
  ASSERT_TRUE(normalizer.isNativeAvailable());
  const struct {
    std::string input;
    std::string sentence;
    std::string span;
  } rows[] = {
      {"a  dash  b", "S(a dash b)", "M5(a dash b)"},     // ambiguous word: spaces collapse
      {"a  b ", "S(a  b )", "M5(a  b )"},                // none: the text reaches the engine as is
      {" Percent", "S(Percent)", "M5(Percent)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(normalizer.normalizeSentence(row.input), row.sentence);
    EXPECT_EQ(normalizer.normalizeSentence(row.input, 5), row.span);
    EXPECT_EQ(normalizer.normalize(row.input), "N(" + row.input + ")");
  }
  // The invalid byte reaches the engine as U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(normalizer.normalize("bad \xff"), "N(bad \xef\xbf\xbd)");
  EXPECT_EQ(normalizer.version(), "stub-1.0");
  // Zero means that the answers to all the calls above were handed back to the engine.
  EXPECT_EQ(engine.outstanding(), 0);
}

TEST(TextNormalizer, RulesLiveInTheEngine) {
  LoadedEngine engine("full");
  const TextNormalizer normalizer;
  normalizer.addRule("twenty three", "23");
  normalizer.addRule("one", "1");
  EXPECT_EQ(normalizer.ruleCount(), 2);
  EXPECT_EQ(normalizer.normalizeSentence("twenty three"), "23");
  EXPECT_TRUE(normalizer.removeRule("one"));
  EXPECT_FALSE(normalizer.removeRule("one"));
  EXPECT_EQ(normalizer.ruleCount(), 1);
  // A second normaliser sees the same engine and its rules.
  EXPECT_EQ(TextNormalizer().ruleCount(), 1);
  normalizer.clearRules();
  EXPECT_EQ(normalizer.ruleCount(), 0);
}

TEST(TextNormalizer, ResultWithNewTextDropsItsMetrics) {
  LoadedEngine engine("full");
  const TextNormalizer normalizer;
  // The doubled space before "dash" collapses and the engine wraps the text, so the text differs
  // and only the metrics are dropped.
  const ASRResult before = sampleResult("a  dash b");
  const ASRResult after = normalizer.normalize(before);
  ASRResult expected = before;
  expected.text = "S(a dash b)";
  expected.performanceMetrics = std::nullopt;
  EXPECT_EQ(after, expected);
}

TEST(TextNormalizer, ResultWithUnchangedTextKeepsItsMetrics) {
  LoadedEngine engine("full");
  const TextNormalizer normalizer;
  // A rule that maps the text to itself makes the engine answer "23" and not "S(23)", which is the
  // case where the original result is returned whole.
  normalizer.addRule("23", "23");
  const ASRResult result = sampleResult("23");
  EXPECT_EQ(normalizer.normalize(result), result);
  normalizer.clearRules();
}

TEST(TextNormalizer, EngineWithoutSentenceEntryUsesNormalize) {
  LoadedEngine engine("minimal");
  const TextNormalizer normalizer;
  ASSERT_TRUE(normalizer.isNativeAvailable());
  // Both sentence calls end in "nemo_normalize" here, yet still after the word pass, hence N with
  // single spaces. The limit of 3 changes nothing.
  EXPECT_EQ(normalizer.normalizeSentence("a  dash  b"), "N(a dash b)");
  EXPECT_EQ(normalizer.normalizeSentence("a  dash  b", 3), "N(a dash b)");
  EXPECT_EQ(normalizer.normalizeSentence("a  b"), "N(a  b)");
  EXPECT_EQ(normalizer.ruleCount(), 0);
  EXPECT_FALSE(normalizer.removeRule("x"));
  EXPECT_EQ(normalizer.version(), "stub-1.0");
  EXPECT_EQ(engine.outstanding(), 0);
}

TEST(TextNormalizer, NullAnswersGiveTheFilteredInput) {
  LoadedEngine engine("null");
  const TextNormalizer normalizer;
  ASSERT_TRUE(normalizer.isNativeAvailable());
  EXPECT_EQ(normalizer.normalize("x  y"), "x  y");
  // The word "dot" triggers the collapse before the engine is asked, and that filtered text
  // replaces the null answer. The next input has no listed word and keeps both spaces.
  EXPECT_EQ(normalizer.normalizeSentence("x  dot  y"), "x dot y");
  EXPECT_EQ(normalizer.normalizeSentence("x  y", 2), "x  y");
  EXPECT_EQ(normalizer.version(), std::nullopt);
}

TEST(FilterAmbiguousWords, Table) {
  const struct {
    std::string text;
    std::string filtered;
  } rows[] = {
      {"", ""},
      {"a  b ", "a  b "},
      {"  Period  x ", "Period x"},
      {"x HASH", "x HASH"},
      {"periods  x", "periods  x"},
      {"a\tdash", "a\tdash"},  // only U+0020 separates pieces
      {"slash", "slash"},
      {"one  plus  one", "one plus one"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(filterAmbiguousWords(row.text), row.filtered);
  }
}

}  // namespace
}  // namespace aurelo
