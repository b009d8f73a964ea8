/*
 * Pins the values other code depends on: variant and stage names, voices, folders, bundle files,
 * error texts and compute-unit presets. Expected values are mostly written out as literals, so an
 * edit to a production table fails here until the literal is changed too. The stage and variant
 * tests also walk the public order arrays, which catches a table that no longer lines up with its
 * enum.
 */
#include "aurelo/tts/kokoro/kokoro_ane_constants.h"

#include <gtest/gtest.h>

#include "aurelo/tts/kokoro/kokoro_ane_compute_units.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "support/case_texts.h"

namespace aurelo {
namespace {

// Checks both directions of the name lookup together with the per-variant data, so a misplaced row
// in the production table shows up as a wrong voice or folder.
TEST(KokoroAneVariant, RawValuesVoicesAndFolders) {
  struct Row {
    KokoroAneVariant variant;
    const char* raw;
    const char* voice;
    const char* folder;
    bool voicesSubdir;
  };
  const Row rows[] = {
      {KokoroAneVariant::english, "english", "af_heart", "kokoro-82m-coreml/ANE", false},
      {KokoroAneVariant::mandarin, "mandarin", "zf_001", "kokoro-82m-coreml/ANE-zh", true},
      {KokoroAneVariant::japanese, "japanese", "jf_alpha", "kokoro-82m-coreml/ANE-ja", true},
  };
  // One index drives both the local rows and allKokoroAneVariants, so order is tested as well as
  // content. The loop is bounded by the local rows: a new variant is covered only once it has a
  // row here.
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(allKokoroAneVariants[i], r.variant);
    EXPECT_EQ(rawValue(r.variant), r.raw);
    EXPECT_EQ(kokoroAneVariantFromRawValue(r.raw), r.variant);
    EXPECT_EQ(defaultVoice(r.variant), r.voice);
    // The folder has two parts, the shared model folder and a subfolder for the variant, such as
    // "ANE-zh" for mandarin.
    EXPECT_EQ(repo(r.variant).folderName(), r.folder);
    EXPECT_EQ(useVoicesSubdir(r.variant), r.voicesSubdir);
  }
  // Matching has no case folding and no default: a capital letter or empty text must give nothing
  // rather than english.
  EXPECT_EQ(kokoroAneVariantFromRawValue("English"), std::nullopt);
  EXPECT_EQ(kokoroAneVariantFromRawValue(""), std::nullopt);
}

// The rows stand in chain order, so a stage moved in allKokoroAneStages fails even if its name and
// bundle still agree.
TEST(KokoroAneStage, ChainOrderNamesAndBundles) {
  const std::pair<const char*, const char*> rows[] = {
      {"albert", "KokoroAlbert.mlmodelc"},       {"postAlbert", "KokoroPostAlbert.mlmodelc"},
      {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody.mlmodelc"},
      {"noise", "KokoroNoise_v2.mlmodelc"},      {"vocoder", "KokoroVocoder.mlmodelc"},
      {"tail", "KokoroTail.mlmodelc"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].first);
    EXPECT_EQ(rawValue(allKokoroAneStages[i]), rows[i].first);
    // The bundle can't be derived from the stage name by a simple pattern: noise maps to a file
    // with a "_v2" suffix.
    EXPECT_EQ(bundleName(allKokoroAneStages[i]), rows[i].second);
    EXPECT_EQ(kokoroAneStageFromRawValue(rows[i].first), allKokoroAneStages[i]);
  }
  EXPECT_EQ(kokoroAneStageFromRawValue("Albert"), std::nullopt);
}

// Fixes the exact wording for each error listed, with the arguments in the order the factories
// take them.
TEST(KokoroAneError, Descriptions) {
  support::expectCaseTexts<KokoroAneError>(
      {
          {KokoroAneError::modelNotLoaded("vocab.json"), "KokoroAne model 'vocab.json' not loaded. Call initialize() first."},
          {KokoroAneError::downloadFailed("Invalid voice name: ../"), "KokoroAne download failed: Invalid voice name: ../"},
          {KokoroAneError::vocabMissing("/m/vocab.json"), "KokoroAne vocab.json not found at /m/vocab.json."},
          {KokoroAneError::vocabParseFailed("/m/vocab.json", "expected top-level JSON object"),
           "KokoroAne vocab.json at /m/vocab.json is malformed: expected top-level JSON object"},
          {KokoroAneError::voicePackMissing("/m/x.bin"), "KokoroAne voice pack not found at /m/x.bin."},
          {KokoroAneError::invalidVoicePack("bad"), "KokoroAne voice pack is invalid: bad"},
          {KokoroAneError::phonemeSequenceTooLong(600), "KokoroAne phoneme sequence has 600 characters (max 510)."},
          {KokoroAneError::inputProcessingFailed("(empty input)"), "KokoroAne input processing failed: (empty input)"},
          {KokoroAneError::acousticFramesExceedCap(2417, 2000),
           "KokoroAne PostAlbert produced T_a=2417 frames > MAX_FRAMES=2000. Chunk the input."},
          {KokoroAneError::predictionFailed("vocoder", "boom"), "KokoroAne stage 'vocoder' failed: boom"},
          {KokoroAneError::unexpectedOutputShape("tail", "MLMultiArray for 'audio'", "nil"),
           "KokoroAne stage 'tail' returned unexpected shape (expected MLMultiArray for 'audio', got nil)."},
          {KokoroAneError::audioConversionFailed("no"), "KokoroAne audio conversion failed: no"},
      },
      "Aurelo.KokoroAneError");
  // Three strings go in, so a mix-up between them would compile; distinct values show that the
  // stage lands in text(), the expected shape in detail() and the actual one in got().
  const auto shape = KokoroAneError::unexpectedOutputShape("tail", "[1, 4]", "[2]");
  EXPECT_EQ(shape.kind(), KokoroAneError::Kind::unexpectedOutputShape);
  EXPECT_EQ(shape.text(), "tail");
  EXPECT_EQ(shape.detail(), "[1, 4]");
  EXPECT_EQ(shape.got(), "[2]");
  // Both numbers are passed in and kept apart: 2417 is the count produced and 2000 the limit it
  // broke.
  const auto frames = KokoroAneError::acousticFramesExceedCap(2417, 2000);
  EXPECT_EQ(frames.count(), 2417);
  EXPECT_EQ(frames.cap(), 2000);
}

TEST(KokoroAneComputeUnits, PresetsMapByName) {
  using U = coreml::MLComputeUnits;
  EXPECT_EQ(KokoroAneComputeUnits(TtsComputeUnitPreset::default_), KokoroAneComputeUnits::defaultPreset());
  // aneTailGpu is a second name for the default placement, so the two must stay equal.
  EXPECT_EQ(KokoroAneComputeUnits(TtsComputeUnitPreset::aneTailGpu), KokoroAneComputeUnits::defaultPreset());
  const auto preset = KokoroAneComputeUnits::defaultPreset();
  for (KokoroAneStage stage : allKokoroAneStages) {
    SCOPED_TRACE(rawValue(stage));
    // In the default preset just noise and tail leave the Neural Engine; the uniform presets below
    // must give one value whatever the stage.
    const bool gpu = stage == KokoroAneStage::noise || stage == KokoroAneStage::tail;
    EXPECT_EQ(preset.forStage(stage), gpu ? U::cpuAndGPU : U::cpuAndNeuralEngine);
    EXPECT_EQ(KokoroAneComputeUnits(TtsComputeUnitPreset::cpuOnly).forStage(stage), U::cpuOnly);
    EXPECT_EQ(KokoroAneComputeUnits(TtsComputeUnitPreset::cpuAndGpu).forStage(stage), U::cpuAndGPU);
    EXPECT_EQ(KokoroAneComputeUnits(TtsComputeUnitPreset::allAne).forStage(stage), U::cpuAndNeuralEngine);
  }
}

}  // namespace
}  // namespace aurelo
