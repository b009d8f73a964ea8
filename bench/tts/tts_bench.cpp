// What the synthesis front ends and chains cost, each beside a plain scan of
// the same text (one walk of its characters, testing each for a letter: the
// least any front end does with a text).
//
// - SSML: "word <phoneme ph='p'>x</phoneme> " repeated 2,000 and 8,000
//   times, on an idle machine and with every other core kept busy.
// - Mandarin: the whole pipeline over text full of numbers, dates and money,
//   with a dictionary of the characters it uses; and one pinyin syllable
//   through the normaliser beside splitting it into characters.
// - English: the text normaliser over abbreviations, money, times, numbers.
// - Chains: PocketTTS (streaming generation of a short text), StyleTTS2 (57
//   tokens) and Supertonic-3 (two sentences) on the stand-in models the
//   tests use, so the figure is the chain's own cost around small models.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "aurelo/tts/g2p/mandarin/mandarin_g2p.h"
#include "aurelo/tts/pocket/pocket_tts_streaming.h"
#include "aurelo/tts/pocket/pocket_tts_test_pack.h"
#include "aurelo/tts/shared/english_text_normalizer.h"
#include "aurelo/tts/shared/ssml_processor.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "aurelo/tts/styletts2/style_tts2_synthesizer.h"
#include "aurelo/tts/supertonic/supertonic3_manager.h"
#include "support/styletts2_model_builder.h"
#include "support/supertonic3_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

std::string repeated(const std::string& piece, std::size_t minimumBytes) {
  std::string out;
  while (out.size() < minimumBytes) out += piece;
  return out;
}

std::string ssmlDocument(int tags) {
  std::string out;
  for (int k = 0; k < tags; ++k) out += "word <phoneme ph='p'>x</phoneme> ";
  return out;
}

const std::string& mandarinText() {
  static const std::string text =
      repeated("2011年1月1日，我们去了北京。价格是¥12.50，一共有22个人，第1次来，女儿说一点儿也不贵。", 6000);
  return text;
}

const std::string& englishText() {
  static const std::string text =
      repeated("On Jan. 5, 2024 Dr. Smith paid $12.50 for 3 items at 10:30, about 15% off the 1,200 list. ", 2000);
  return text;
}

int plainScan(const std::string& text) {
  int letters = 0;
  for (const std::string& character : ttstext::characters(text)) letters += ttstext::isLetter(character) ? 1 : 0;
  return letters;
}

void bytesProcessed(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Keeps the machine busy while it lives: one spinning thread per processor
// outside the benchmark's own (all of them when it is not pinned), as a
// user's machine is while other programs run.
class BusyCores {
 public:
  BusyCores() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    const int processors = int(std::max(1u, std::thread::hardware_concurrency()));
    cpu_set_t others;
    CPU_ZERO(&others);
    for (int cpu = 0; cpu < processors; ++cpu)
      if (!CPU_ISSET(cpu, &mine) || CPU_COUNT(&mine) == processors) CPU_SET(cpu, &others);
    for (int k = 0; k < std::max(CPU_COUNT(&others), 1); ++k) {
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
        benchmark::DoNotOptimize(x);
      });
      if (CPU_COUNT(&others) > 0) pthread_setaffinity_np(threads_.back().native_handle(), sizeof others, &others);
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_SSMLProcess(benchmark::State& state) {
  const std::string document = ssmlDocument(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(SSMLProcessor::process(document));
  bytesProcessed(state, document);
}
BENCHMARK(BM_SSMLProcess)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_SSMLProcessUnderLoad(benchmark::State& state) {
  const std::string document = ssmlDocument(int(state.range(0)));
  const BusyCores busy;
  for (auto _ : state) benchmark::DoNotOptimize(SSMLProcessor::process(document));
  bytesProcessed(state, document);
}
BENCHMARK(BM_SSMLProcessUnderLoad)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_SSMLPlainScan(benchmark::State& state) {
  const std::string document = ssmlDocument(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(plainScan(document));
  bytesProcessed(state, document);
}
BENCHMARK(BM_SSMLPlainScan)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

const MandarinG2P& mandarin() {
  static const MandarinG2P g2p = [] {
    MandarinPinyinDict::Singles singles;
    const std::string hanzi = MandarinNumberNormalizer::normalize(mandarinText());
    for (const std::string& character : ttstext::characters(hanzi)) {
      const char32_t scalar = ttstext::toUnicode(character).char32At(0);
      if (MandarinG2P::looksLikeHanzi(character)) singles[scalar] = {"shì"};
    }
    singles[U'儿'] = {"ér"};
    singles[U'一'] = {"yī"};
    return MandarinG2P(MandarinPinyinDict({{"女儿", {"nǚ", "ér"}}}, std::move(singles)), std::nullopt, nullptr);
  }();
  return g2p;
}

void BM_MandarinFrontEnd(benchmark::State& state) {
  const MandarinG2P& g2p = mandarin();
  for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(mandarinText()));
  bytesProcessed(state, mandarinText());
}
BENCHMARK(BM_MandarinFrontEnd)->Unit(benchmark::kMillisecond);

void BM_MandarinPlainScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plainScan(mandarinText()));
  bytesProcessed(state, mandarinText());
}
BENCHMARK(BM_MandarinPlainScan)->Unit(benchmark::kMillisecond);

void BM_PinyinSyllable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MandarinPinyinNormalizer::normalize("zhuàng"));
}
BENCHMARK(BM_PinyinSyllable);

void BM_PinyinSyllableCharacters(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ttstext::characters("zhuàng"));
}
BENCHMARK(BM_PinyinSyllableCharacters);

void BM_EnglishFrontEnd(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(EnglishTextNormalizer::normalize(englishText()));
  bytesProcessed(state, englishText());
}
BENCHMARK(BM_EnglishFrontEnd)->Unit(benchmark::kMillisecond);

void BM_EnglishPlainScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plainScan(englishText()));
  bytesProcessed(state, englishText());
}
BENCHMARK(BM_EnglishPlainScan)->Unit(benchmark::kMillisecond);

// The stand-in model folders, written once for the whole run.
support::TempHome& home() {
  static support::TempHome instance;
  return instance;
}

constexpr int kPocketLayers = 6;
const char* const kPocketText = "a a a a. a a a.";

const PocketTtsGenerationModels& pocketModels() {
  static const PocketTtsGenerationModels models = [] {
    const fs::path root = home().root() / "pocket";
    testing::writePocketPack(root, kPocketLayers);
    return testing::loadPocketModels(root, kPocketLayers);
  }();
  return models;
}

void BM_PocketTtsChain(benchmark::State& state) {
  const auto& models = pocketModels();
  const PocketTtsVoiceData voice{std::vector<float>(2 * 1024, 0.001f), 2, std::nullopt};
  int frames = 0;
  for (auto _ : state) {
    auto stream = makeFrameStream(
        PocketTtsStreamingGenerator(kPocketText, voice, 0.7f, 7, 50, PocketTtsLanguage::english, models));
    while (auto frame = stream.next()) ++frames;
  }
  state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
// The chain runs on the stream's producer thread: wall time is its cost.
BENCHMARK(BM_PocketTtsChain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PocketTtsPlainScan(benchmark::State& state) {
  const std::string text = kPocketText;
  for (auto _ : state) benchmark::DoNotOptimize(plainScan(text));
}
BENCHMARK(BM_PocketTtsPlainScan);

// 57 tokens: the first characters of the English text, as ids.
std::vector<int32_t> styleTokens() {
  std::vector<int32_t> ids;
  for (std::size_t k = 0; k < 57; ++k) ids.push_back(1 + int32_t(static_cast<unsigned char>(englishText()[k]) % 170));
  return ids;
}

void BM_StyleTTS2Chain(benchmark::State& state) {
  static StyleTTS2ModelStore store = [] {
    support::StyleTTS2ModelBuilder::write(home().root() / "style" / "styletts2");
    return StyleTTS2ModelStore(home().root() / "style", coreml::MLComputeUnits::cpuOnly);
  }();
  store.loadIfNeeded();
  StyleTTS2Synthesizer synthesizer(store);
  constexpr int kMelFrames = 12;
  const std::vector<float> mel(80 * kMelFrames, 0.5f);
  const auto tokens = styleTokens();
  for (auto _ : state) benchmark::DoNotOptimize(synthesizer.synthesize(tokens, mel, kMelFrames, 0.3f, 0.7f, 7));
}
BENCHMARK(BM_StyleTTS2Chain)->Unit(benchmark::kMillisecond);

void BM_StyleTTS2PlainScan(benchmark::State& state) {
  const std::string text = englishText().substr(0, 57);
  for (auto _ : state) benchmark::DoNotOptimize(plainScan(text));
}
BENCHMARK(BM_StyleTTS2PlainScan);

const char* const kSupertonicText = "Hello there. This is a test of the chain.";

void BM_Supertonic3Chain(benchmark::State& state) {
  const fs::path root = home().root() / "supertonic";
  static const bool written = [&] {
    support::Supertonic3ModelBuilder::write(root / "supertonic-3");
    support::Supertonic3ModelBuilder::writeVoiceStyle(root / "M1.json");
    return true;
  }();
  benchmark::DoNotOptimize(written);
  Supertonic3Manager manager(root, coreml::MLComputeUnits::cpuOnly, Supertonic3VectorEstimator::fp16Dynamic(),
                             [] { return 0.25f; });
  manager.initialize();
  const auto style = Supertonic3VoiceStyle::load(root / "M1.json");
  for (auto _ : state) benchmark::DoNotOptimize(manager.synthesize(kSupertonicText, "en", style));
}
BENCHMARK(BM_Supertonic3Chain)->Unit(benchmark::kMillisecond);

void BM_Supertonic3PlainScan(benchmark::State& state) {
  const std::string text = kSupertonicText;
  for (auto _ : state) benchmark::DoNotOptimize(plainScan(text));
}
BENCHMARK(BM_Supertonic3PlainScan);

}  // namespace
}  // namespace aurelo

BENCHMARK_MAIN();
