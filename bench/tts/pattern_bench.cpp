// Every pattern family that reads text from outside, on its worst input
// repeated 2,000 and 8,000 times: a linear reader takes about four times as
// long for the larger; a backtracking one that rescans from every place
// sixteen times or more.
//
// Families: the SSML element openers that never reach ">" (phoneme, sub,
// say-as), say-as durations on a run of digits without a mark, the Mandarin
// number reader and front end on a run of digits, the English normaliser on
// digits and on a time followed by blanks, the Supertonic chunker and text
// preparation and the PocketTTS text preparation on blank runs, and the
// agent's fast cleanup (curly quotes that never close, blanks before no
// mark) and its filler-only test.
#include <benchmark/benchmark.h>

#include <string>

#include "aurelo/tts/g2p/mandarin/mandarin_g2p.h"
#include "aurelo/tts/g2p/mandarin/mandarin_number_normalizer.h"
#include "aurelo/tts/pocket/pocket_tts_synthesizer.h"
#include "aurelo/tts/shared/english_text_normalizer.h"
#include "aurelo/tts/shared/say_as_interpreter.h"
#include "aurelo/tts/shared/ssml_processor.h"
#include "aurelo/tts/supertonic/supertonic3_text_chunker.h"
#include "aurelo/tts/supertonic/supertonic3_unicode_processor.h"
#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/foundation/light_dictation_cleanup.h"

namespace aurelo {
namespace {

std::string times(const std::string& piece, int64_t count, const std::string& tail = "") {
  std::string out;
  out.reserve(piece.size() * size_t(count) + tail.size());
  for (int64_t k = 0; k < count; ++k) out += piece;
  return out + tail;
}

template <typename Run>
void family(benchmark::State& state, const std::string& text, Run run) {
  for (auto _ : state) benchmark::DoNotOptimize(run(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_PatternSsmlPhonemeOpener(benchmark::State& state) {
  family(state, times("<phoneme x", state.range(0)), [](const std::string& t) { return SSMLProcessor::process(t); });
}
void BM_PatternSsmlSubOpener(benchmark::State& state) {
  family(state, times("<sub x", state.range(0)), [](const std::string& t) { return SSMLProcessor::process(t); });
}
void BM_PatternSsmlSayAsOpener(benchmark::State& state) {
  family(state, times("<say-as x", state.range(0)), [](const std::string& t) { return SSMLProcessor::process(t); });
}
void BM_PatternSayAsDuration(benchmark::State& state) {
  // A minute mark and no second mark: the second's digits are looked for.
  family(state, times("1", state.range(0), "'"),
         [](const std::string& t) { return SayAsInterpreter::interpret(t, "time"); });
}
void BM_PatternMandarinNumbers(benchmark::State& state) {
  family(state, times("1", state.range(0)),
         [](const std::string& t) { return MandarinNumberNormalizer::normalize(t); });
}
void BM_PatternMandarinDecimals(benchmark::State& state) {
  family(state, times("1.", state.range(0)),
         [](const std::string& t) { return MandarinNumberNormalizer::normalize(t); });
}
void BM_PatternMandarinFrontEnd(benchmark::State& state) {
  static const MandarinG2P g2p(MandarinPinyinDict({}, {{U'一', {"yī"}}}), std::nullopt, nullptr);
  family(state, times("1", state.range(0)), [](const std::string& t) { return g2p.phonemize(t); });
}
void BM_PatternEnglishDigits(benchmark::State& state) {
  family(state, times("1", state.range(0)), [](const std::string& t) { return EnglishTextNormalizer::normalize(t); });
}
void BM_PatternEnglishTimeBlanks(benchmark::State& state) {
  family(state, times("1:00 ", state.range(0)),
         [](const std::string& t) { return EnglishTextNormalizer::normalize(t); });
}
void BM_PatternSupertonicChunker(benchmark::State& state) {
  family(state, times("\n \t", state.range(0), "x"),
         [](const std::string& t) { return Supertonic3TextChunker::chunk(t, 300, "en"); });
}
void BM_PatternSupertonicText(benchmark::State& state) {
  family(state, times(" a ", state.range(0)),
         [](const std::string& t) { return Supertonic3UnicodeProcessor::preprocess(t, "en"); });
}
void BM_PatternPocketText(benchmark::State& state) {
  family(state, times(" \t", state.range(0), "a"), [](const std::string& t) {
    return PocketTtsSynthesizer::normalizeText(t, false, PocketTtsLanguage::english).text;
  });
}
void BM_PatternCleanupCurlyQuotes(benchmark::State& state) {
  family(state, times("\u201C", state.range(0)),
         [](const std::string& t) { return stenor::LightDictationCleanup::apply(t); });
}
void BM_PatternCleanupBlanks(benchmark::State& state) {
  family(state, times(" ", state.range(0), "x"),
         [](const std::string& t) { return stenor::LightDictationCleanup::apply(t); });
}
void BM_PatternFillerOnly(benchmark::State& state) {
  family(state, times("um ", state.range(0), "x"), [](const std::string& t) { return stenor::isFillerOnly(t); });
}

#define PATTERN_FAMILY(name) BENCHMARK(name)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)
PATTERN_FAMILY(BM_PatternSsmlPhonemeOpener);
PATTERN_FAMILY(BM_PatternSsmlSubOpener);
PATTERN_FAMILY(BM_PatternSsmlSayAsOpener);
PATTERN_FAMILY(BM_PatternSayAsDuration);
PATTERN_FAMILY(BM_PatternMandarinNumbers);
PATTERN_FAMILY(BM_PatternMandarinDecimals);
PATTERN_FAMILY(BM_PatternMandarinFrontEnd);
PATTERN_FAMILY(BM_PatternEnglishDigits);
PATTERN_FAMILY(BM_PatternEnglishTimeBlanks);
PATTERN_FAMILY(BM_PatternSupertonicChunker);
PATTERN_FAMILY(BM_PatternSupertonicText);
PATTERN_FAMILY(BM_PatternPocketText);
PATTERN_FAMILY(BM_PatternCleanupCurlyQuotes);
PATTERN_FAMILY(BM_PatternCleanupBlanks);
PATTERN_FAMILY(BM_PatternFillerOnly);

}  // namespace
}  // namespace aurelo
