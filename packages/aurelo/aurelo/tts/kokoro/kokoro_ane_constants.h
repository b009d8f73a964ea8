#pragma once
// The shared vocabulary of the Kokoro synthesiser: its limits and file
// names (KokoroAneConstants), the language variants (KokoroAneVariant) and
// the seven stages of the chain with their compiled bundles
// (KokoroAneStage). Constants and pure lookups; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "aurelo/download/repo.h"

namespace aurelo {

struct KokoroAneConstants {
  static constexpr int sampleRate = 24000;
  static constexpr int32_t bosTokenId = 0;
  static constexpr int32_t eosTokenId = 0;
  static constexpr int maxInputTokens = 512;
  static constexpr int maxPhonemeLength = 510;
  static constexpr int voicePackRows = 510;
  static constexpr int voicePackCols = 256;
  static constexpr int maxAcousticFrames = 2000;
  static constexpr float defaultSpeed = 1.0f;
  static constexpr const char* defaultVoice = "af_heart";
  static constexpr const char* defaultVoiceMandarin = "zf_001";
  static constexpr const char* defaultVoiceJapanese = "jf_alpha";

  static constexpr const char* g2pRemoteRepo = "Sonhaus/kokoro-82m-coreml";
  static constexpr const char* g2pRemoteSubdir = "ANE-zh/assets";
  static constexpr const char* g2pSubdir = "g2p";
  static constexpr const char* g2pPinyinSingleFile = "pinyin_single.bin";
  static constexpr const char* g2pPinyinSingleRemoteFile = "pinyin_single.bin";
  static constexpr const char* g2pPinyinPhrasesFile = "pinyin_phrases.bin";
  static constexpr const char* g2pPinyinPhrasesRemoteFile = "pinyin_phrases.bin";
  static constexpr const char* jiebaHmmStartFile = "jieba_hmm_start.bin";
  static constexpr const char* jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
  static constexpr const char* jiebaHmmTransFile = "jieba_hmm_trans.bin";
  static constexpr const char* jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
  static constexpr const char* jiebaHmmEmitFile = "jieba_hmm_emit.bin";
  static constexpr const char* jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
  static constexpr const char* g2pwRemoteSubdir = "ANE-zh/g2pw";
  static constexpr const char* g2pwSubdir = "g2pw";
  static constexpr const char* g2pwModelBundle = "g2pw.mlmodelc";
  static constexpr const char* g2pwVocabFile = "vocab.txt";
  static constexpr const char* g2pwVocabRemoteFile = "vocab.txt";
  static constexpr const char* g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
  static constexpr const char* g2pwPolyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";
};

enum class KokoroAneVariant { english, mandarin, japanese };

inline constexpr std::array<KokoroAneVariant, 3> allKokoroAneVariants{
    KokoroAneVariant::english, KokoroAneVariant::mandarin, KokoroAneVariant::japanese};

// "english", "mandarin", "japanese".
std::string rawValue(KokoroAneVariant variant);
// Exactly one of the raw values (no case folding), else absent.
std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view raw);
// "af_heart", "zf_001", "jf_alpha".
std::string defaultVoice(KokoroAneVariant variant);
Repo repo(KokoroAneVariant variant);
// Whether voice packs lie in a "voices" folder beside the models.
bool useVoicesSubdir(KokoroAneVariant variant);

// In chain order.
enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

inline constexpr std::array<KokoroAneStage, 7> allKokoroAneStages{
    KokoroAneStage::albert,  KokoroAneStage::postAlbert, KokoroAneStage::alignment, KokoroAneStage::prosody,
    KokoroAneStage::noise,   KokoroAneStage::vocoder,    KokoroAneStage::tail};

// The stage name errors carry: "albert", "postAlbert", ...
std::string rawValue(KokoroAneStage stage);
std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view raw);
// "KokoroAlbert.mlmodelc", ..., "KokoroNoise_v2.mlmodelc", ...
std::string bundleName(KokoroAneStage stage);

}  // namespace aurelo
