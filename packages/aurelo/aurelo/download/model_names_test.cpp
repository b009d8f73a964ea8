/*
 * Pins the file names that ModelNames hands out, since a changed name would make a caller look for
 * a file under another path. Literal names are checked first, family by family; the test per
 * repository then takes its expected sets mostly from those same family functions, so it checks
 * the routing from repository and variant to a set. Others cover names built from parts, raw
 * values turned into enumerators, and the Sortformer presets with their compatibility rule. Apart
 * from the enumeration test, each walks a table of rows and traces the row, so that a failure says
 * which one it was.
 */
#include "aurelo/download/model_names.h"

#include <gtest/gtest.h>

namespace aurelo {
namespace {

using MN = ModelNames;
using V = std::optional<std::string>;

// Compares whole sets, so an extra name fails a row just as a missing one does. The expected names
// are spelled out as literals instead of using the ModelNames constants; otherwise a mistyped
// constant would change both sides and go unnoticed.
TEST(ModelNames, FamilySetsHoldTheirFiles) {
  struct Case {
    const char* family;
    // Held by value because the functions under test differ: some return a reference to a shared
    // static set, others, such as bucketModels(), a fresh one.
    NameSet actual;
    NameSet expected;
  };
  // Several rows pin what happens to a variant that is not recognised. "INT8" gives SenseVoice's
  // plain model because case matters, "ANE-x" gives Supertonic's default files, and StyleTTS2
  // lengths 32 and 512 give an empty set. The two Pocket ane rows differ in precision but expect
  // the same files. A streaming variant of Unified adds no encoder to the four common names, while
  // an offline one adds exactly one.
  const Case cases[] = {
      {"ASR", MN::ASR::requiredModels(), {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {"ASR fused", MN::ASR::requiredModelsFused(), {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {"ASR v3 int8", MN::ASR::requiredModelsV3(ParakeetEncoderPrecision::int8), {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
      {"ASR v3 int4", MN::ASR::requiredModelsV3(ParakeetEncoderPrecision::int4), {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
      {"CTC", MN::CTC::requiredModels(), {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
      {"TDTJa", MN::TDTJa::requiredModels(), {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
      {"EOU", MN::ParakeetEOU::requiredModels(), {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
      {"Nemotron", MN::NemotronStreaming::requiredModels(), {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
      {"Unified none", MN::ParakeetUnified::requiredModels(std::nullopt), {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"}},
      {"Unified streaming", MN::ParakeetUnified::requiredModels("streaming-fp16"), {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"}},
      {"Unified offline", MN::ParakeetUnified::requiredModels("offline"), {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json", "parakeet_unified_encoder_int8.mlmodelc"}},
      {"Unified offline-fp16", MN::ParakeetUnified::requiredModels("offline-fp16"), {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json", "parakeet_unified_encoder.mlmodelc"}},
      {"Cohere", MN::CohereTranscribe::requiredModels(), {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
      {"Cohere legacy", MN::CohereTranscribe::requiredModelsLegacy(), {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external.mlmodelc", "vocab.json"}},
      {"Paraformer", MN::ParaformerZh::requiredModels(), {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc", "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
      {"SenseVoice", MN::SenseVoice::requiredModels(), {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
      {"SenseVoice int8", MN::SenseVoice::requiredModels("int8"), {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
      {"SenseVoice fp32", MN::SenseVoice::requiredModels("fp32"), {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
      {"SenseVoice INT8", MN::SenseVoice::requiredModels("INT8"), {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
      {"VAD", MN::VAD::requiredModels(), {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
      {"Diarizer", MN::Diarizer::requiredModels(), {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {"Offline diarizer", MN::OfflineDiarizer::requiredModels(), {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
      {"Pocket", MN::PocketTTS::requiredModels(), {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}},
      {"Pocket int8", MN::PocketTTS::requiredModels(PocketTtsPrecision::int8), {"cond_prefill.mlmodelc", "flowlm_stepv2.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}},
      {"Pocket ane", MN::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane), {"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}},
      {"Pocket ane fp16", MN::PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::ane), {"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}},
      {"Pocket state", MN::PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState), {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}},
      {"StyleTTS2 t64", MN::StyleTTS2::bucketModels(64), {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
      {"StyleTTS2 t32", MN::StyleTTS2::bucketModels(32), {}},
      {"StyleTTS2 t512", MN::StyleTTS2::bucketModels(512), {}},
      {"Supertonic", MN::Supertonic3::requiredFiles(), {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "VectorEstimator.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json"}},
      {"Supertonic dyn", MN::Supertonic3::requiredFiles("dyn-q8"), {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json", "VectorEstimatorVariants/VectorEstimator_q8.mlmodelc"}},
      {"Supertonic ane", MN::Supertonic3::requiredFiles("ane-fp16"), {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json", "VectorEstimatorVariants/VectorEstimator_L128_fp16.mlmodelc", "VectorEstimatorVariants/VectorEstimator_L256_fp16.mlmodelc", "VectorEstimatorVariants/VectorEstimator_L512_fp16.mlmodelc"}},
      {"Supertonic ANE-x", MN::Supertonic3::requiredFiles("ANE-x"), MN::Supertonic3::requiredFiles()},
      {"StyleTTS2", MN::StyleTTS2::requiredModels(), {"text_encoder_fp16.mlmodelc", "bert_fp16.mlmodelc", "ref_encoder_fp16.mlmodelc", "fused_diffusion_sampler_fp16.mlmodelc", "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc", "decoder_pre_fp16.mlmodelc", "decoder_upsample_fp16.mlmodelc"}},
      {"Kokoro stages", MN::KokoroAne::requiredCoreMLModels(), {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc", "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc", "KokoroTail.mlmodelc"}},
      {"Kokoro", MN::KokoroAne::requiredModels(), {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc", "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc", "KokoroTail.mlmodelc", "vocab.json", "af_heart.bin"}},
      {"Kokoro zh", MN::KokoroAne::requiredModelsZh(), {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc", "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc", "KokoroTail.mlmodelc", "vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"}},
      {"Kokoro ja", MN::KokoroAne::requiredModelsJa(), {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc", "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc", "KokoroTail.mlmodelc", "vocab.json", "voices/jf_alpha.bin"}},
      {"G2P", MN::G2P::requiredModels(), {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
      {"Multilingual G2P", MN::MultilingualG2P::requiredModels(), {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
  };
  // EXPECT_EQ does not stop the test, so one run reports all the rows that fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    EXPECT_EQ(c.actual, c.expected);
  }
  // The counts follow from how the sets are joined: 8 base StyleTTS2 models plus 2 for each of 3
  // buckets make 14. Kokoro has 7 stages plus a vocabulary and a voice, 9 in all, and the zh set
  // has one model more. Should two constants come to hold the same name, the set would shrink and
  // a count would fail.
  EXPECT_EQ(MN::StyleTTS2::requiredModels().size(), 8u);
  EXPECT_EQ(MN::StyleTTS2::allModels().size(), 14u);
  EXPECT_EQ(MN::KokoroAne::requiredModels().size(), 9u);
  EXPECT_EQ(MN::KokoroAne::requiredModelsZh().size(), 10u);
  EXPECT_EQ(MN::KokoroAne::requiredModelsJa().size(), 9u);
  EXPECT_TRUE(MN::KokoroAne::requiredModelsZh().count("g2pw/g2pw.mlmodelc"));
}

// Checks single names put together from a variant, a precision, a step or a bucket, where the
// order of the parts and the separators matter.
TEST(ModelNames, DerivedNames) {
  struct Case {
    // A std::string, so that the comparison with the char pointer below is by text and not by
    // address.
    std::string actual;
    const char* expected;
  };
  using LS = MN::LSEEND;
  using SF = MN::Sortformer;
  // fp16 is the unmarked precision for the Unified encoder: int8 appends "_int8" and fp16 appends
  // nothing. Sortformer instead puts the precision in the folder, as in v3/fp16 and v3/palettized.
  // LS-EEND writes the step twice, in the folder and in the file: 500ms/ls_eend_ch_500ms.mlmodelc.
  // The Supertonic row with an empty suffix expects a trailing underscore, which tells a suffix
  // that is present but empty from one that is absent.
  const Case cases[] = {
      {MN::ASR::vocabulary(Repo::kokoro), "parakeet_vocab.json"},
      {std::string(encoderFileName(ParakeetEncoderPrecision::int4)), "EncoderInt4.mlmodelc"},
      {MN::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::int8), "parakeet_unified_encoder_int8.mlmodelc"},
      {MN::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"), "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc"},
      {MN::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"), "parakeet_unified_encoder_streaming_70_13_13.mlmodelc"},
      {SF::fileName(SF::Variant::fastV2), "v3/fp16/Sortformer_v2.mlmodelc"},
      {SF::bundle(SF::Variant::balancedV2_1, SF::ModelPrecision::palettized), "v3/palettized/SortformerNvidiaLow_v2.1.mlmodelc"},
      {SF::offlineBundle(SF::ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc"},
      {SF::bundle(SF::defaultVariant), "v3/fp16/Sortformer_v2.1.mlmodelc"},
      {LS::name(LS::Variant::ami, LS::StepSize::step100ms), "ls_eend_ami_100ms"},
      {LS::fileName(LS::Variant::callhome, LS::StepSize::step500ms), "500ms/ls_eend_ch_500ms.mlmodelc"},
      {LS::defaultBundle().at(0), "100ms/ls_eend_dih3_100ms.mlmodelc"},
      {MN::PocketTTS::flowlmStepFile(PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc"},
      {MN::PocketTTS::flowlmStepFile(PocketTtsPrecision::fp16), "flowlm_step.mlmodelc"},
      {MN::Supertonic3::vectorEstimatorName(std::nullopt, std::nullopt), "VectorEstimator"},
      {MN::Supertonic3::vectorEstimatorName(std::nullopt, 256), "VectorEstimator_L256"},
      {MN::Supertonic3::vectorEstimatorName("fp16", 128), "VectorEstimator_L128_fp16"},
      {MN::Supertonic3::vectorEstimatorName("", std::nullopt), "VectorEstimator_"},
      {MN::Supertonic3::vectorEstimatorFile(), "VectorEstimator.mlmodelc"},
      {MN::Supertonic3::vectorEstimatorFile("q8", std::nullopt), "VectorEstimatorVariants/VectorEstimator_q8.mlmodelc"},
  };
  // The expected name doubles as the row's label, as these rows have no name of their own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Raw values are matched exactly, and one that is not known gives an empty optional, not a
// default. "Int4" therefore fails where "int4" succeeds, and it is up to the caller to choose a
// fallback.
TEST(ModelNames, EnumerationsFromRawValues) {
  EXPECT_EQ(parakeetEncoderPrecisionFromRaw("int4"), ParakeetEncoderPrecision::int4);
  EXPECT_EQ(parakeetEncoderPrecisionFromRaw("Int4"), std::nullopt);
  EXPECT_EQ(MN::Sortformer::modelPrecisionFromRaw("palettized"), SortformerModelPrecision::palettized);
  EXPECT_EQ(MN::Sortformer::modelPrecisionFromRaw("fp32"), std::nullopt);
  // Zero, a negative number and a number above the range are all refused. The raw value is not in
  // milliseconds: 3 stands for the 300 ms step. The number is streamed into the message because
  // the loop has no trace.
  for (int raw : {0, -1, 6}) EXPECT_EQ(MN::LSEEND::stepSizeFromRaw(raw), std::nullopt) << raw;
  EXPECT_EQ(MN::LSEEND::stepSizeFromRaw(3), MN::LSEEND::StepSize::step300ms);
  EXPECT_EQ(MN::LSEEND::repo(MN::LSEEND::Variant::callhome), Repo(Repo::lseendCallHome));
  EXPECT_EQ(MN::LSEEND::shortName(MN::LSEEND::Variant::dihard2), "dih2");
}

// Covers the default Sortformer set, the bundle chosen for a configuration, and which
// configurations a variant's model can run.
TEST(ModelNames, SortformerSetsAndCompatibility) {
  const NameSet& required = MN::Sortformer::requiredModels();
  EXPECT_EQ(required.size(), 7u);
  // rfind() with position 0 can match only at the start of the name, so it returns 0 for a name
  // with this prefix and npos for any other.
  for (const std::string& name : required) EXPECT_EQ(name.rfind("v3/fp16/", 0), 0u) << name;
  // The offline bundle lies in v3/fp16 too, so the prefix check above would let it through; its
  // absence needs a check of its own.
  EXPECT_FALSE(required.count(MN::Sortformer::offlineBundle(SortformerModelPrecision::fp16)));
  EXPECT_EQ(MN::LSEEND::requiredModels().size(), 20u);

  // A configuration built without a preset has no bundle. The result is an empty optional, not the
  // default variant's file.
  EXPECT_EQ(MN::Sortformer::bundle(SortformerConfig{}), std::nullopt);
  // A copy of the preset, so the new precision does not reach the preset itself. Changing the
  // precision alone moves the bundle from v3/fp16 to v3/palettized and leaves the file name as it
  // was.
  SortformerConfig palettized = SortformerConfig::efficientV2_1();
  palettized.precision = SortformerModelPrecision::palettized;
  EXPECT_EQ(MN::Sortformer::bundle(palettized), "v3/palettized/SortformerEfficient_v2.1.mlmodelc");

  struct Case {
    const char* what;
    SortformerConfig config;
    SortformerVariant variant;
    bool compatible;
  };
  // The label is set to highContextV2 as well, yet the row below expects a match with fastV2: a
  // differing label is no ground for refusal when the sizes fit.
  SortformerConfig sameSpan = SortformerConfig::fastV2();
  sameSpan.chunkLen = 7;  // 7 + 1 + 6 frames span the same as 6 + 1 + 7
  sameSpan.chunkRightContext = 6;
  sameSpan.modelVariant = SortformerVariant::highContextV2;
  // Differs from the preset in one value, 41 instead of 40, which shows that the fifo length has
  // to be equal and not merely close.
  SortformerConfig otherFifo = SortformerConfig::fastV2();
  otherFifo.fifoLen = 41;
  // Each refused row isolates one cause. Fast and balanced share a span of 14 frames but have fifo
  // lengths of 40 and 188. High context and efficient share a fifo length of 40 but span 340 + 1 +
  // 40 = 381 and 25 + 1 + 7 = 33 frames. Fast v2 and v2.1 have the same sizes, so the model
  // version alone does not part them.
  const Case cases[] = {
      {"own preset", SortformerConfig::balancedV2(), SortformerVariant::balancedV2, true},
      {"fast vs balanced", SortformerConfig::fastV2(), SortformerVariant::balancedV2, false},
      {"fast v2 vs v2.1", SortformerConfig::fastV2(), SortformerVariant::fastV2_1, true},
      {"same span", sameSpan, SortformerVariant::fastV2, true},
      {"other fifo", otherFifo, SortformerVariant::fastV2, false},
      {"high context", SortformerConfig::highContextV2_1(), SortformerVariant::efficientV2_1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The variant is the first argument here, although the rows list the configuration first.
    EXPECT_EQ(MN::Sortformer::isCompatible(c.variant, c.config), c.compatible);
  }
}

// Pins the numbers that the compatibility check above relies on; a preset whose sizes change could
// start or stop matching another variant's model.
TEST(SortformerConfig, PresetsCarryTheirSizes) {
  struct Case {
    const SortformerConfig& config;
    SortformerVariant variant;
    // Only the sizes that differ between presets have a column. Those common to all seven are
    // checked as constants in the loop.
    std::int64_t chunkLen, chunkRightContext, fifoLen;
  };
  // Fast and balanced differ only in the fifo length, and each v2 preset has the same sizes as its
  // v2.1 counterpart. The variant column is what catches two such presets being swapped.
  const Case cases[] = {
      {SortformerConfig::fastV2(), SortformerVariant::fastV2, 6, 7, 40},
      {SortformerConfig::fastV2_1(), SortformerVariant::fastV2_1, 6, 7, 40},
      {SortformerConfig::balancedV2(), SortformerVariant::balancedV2, 6, 7, 188},
      {SortformerConfig::balancedV2_1(), SortformerVariant::balancedV2_1, 6, 7, 188},
      {SortformerConfig::highContextV2(), SortformerVariant::highContextV2, 340, 40, 40},
      {SortformerConfig::highContextV2_1(), SortformerVariant::highContextV2_1, 340, 40, 40},
      {SortformerConfig::efficientV2_1(), SortformerVariant::efficientV2_1, 25, 7, 40},
  };
  for (const Case& c : cases) {
    // The trace shows the variant as a number, so a failing row has to be looked up by its
    // enumerator.
    SCOPED_TRACE(static_cast<int>(c.variant));
    EXPECT_EQ(c.config.modelVariant, c.variant);
    // Every preset starts at fp16; another precision is set on a copy, as the palettized case
    // above does.
    EXPECT_EQ(c.config.precision, SortformerModelPrecision::fp16);
    EXPECT_EQ(c.config.subsamplingFactor, 8);
    EXPECT_EQ(c.config.chunkLeftContext, 1);
    EXPECT_EQ(c.config.spkcacheLen, 188);
    EXPECT_EQ(c.config.chunkLen, c.chunkLen);
    EXPECT_EQ(c.config.chunkRightContext, c.chunkRightContext);
    EXPECT_EQ(c.config.fifoLen, c.fifoLen);
  }
}

// Checks which family set each repository leads to, and how its optional variant text is read.
// What the sets contain is pinned by the literals in FamilySetsHoldTheirFiles.
TEST(ModelNames, RequiredNamesPerRepository) {
  struct Case {
    Repo repo;
    V variant;
    NameSet expected;
  };
  // Expected twice below: for no variant, and for "t100", which names no bucket. The empty set
  // that bucketModels() gives for an unknown length must not come out here, or nothing would be
  // required at all.
  const NameSet styleBase = MN::StyleTTS2::requiredModels();
  // The variant means something different for each repository. Parakeet v3 reads it as a precision
  // and treats "INT4" as int8, whereas v2 gives the same set with "int4" as its plain one. The
  // diarizer switches on the exact word "offline". Sortformer takes a complete file name, while
  // LS-EEND takes a path without its extension and the result gains ".mlmodelc". kokoroAne keeps
  // its own set even for "zh", since Chinese has a repository of its own.
  const Case cases[] = {
      {Repo::vad, std::nullopt, MN::VAD::requiredModels()},
      {Repo::parakeetV3, std::nullopt, MN::ASR::requiredModelsV3(ParakeetEncoderPrecision::int8)},
      {Repo::parakeetV3, "int4", MN::ASR::requiredModelsV3(ParakeetEncoderPrecision::int4)},
      {Repo::parakeetV3, "INT4", MN::ASR::requiredModelsV3(ParakeetEncoderPrecision::int8)},
      {Repo::parakeetV2, "int4", MN::ASR::requiredModels()},
      {Repo::parakeetCtc110m, std::nullopt, MN::CTC::requiredModels()},
      {Repo::parakeetCtc06b, "x", MN::CTC::requiredModels()},
      {Repo::senseVoiceSmall, "int8", MN::SenseVoice::requiredModels("int8")},
      {Repo::senseVoiceSmall, std::nullopt, MN::SenseVoice::requiredModels()},
      {Repo::paraformerLargeZh, std::nullopt, MN::ParaformerZh::requiredModels()},
      {Repo::parakeetJa, std::nullopt, MN::TDTJa::requiredModels()},
      {Repo::parakeetEou160, std::nullopt, MN::ParakeetEOU::requiredModels()},
      {Repo::parakeetEou320, "x", MN::ParakeetEOU::requiredModels()},
      {Repo::parakeetEou1280, std::nullopt, MN::ParakeetEOU::requiredModels()},
      {Repo::nemotronStreaming2240, std::nullopt, MN::NemotronStreaming::requiredModels()},
      {Repo::nemotronStreaming1120, std::nullopt, MN::NemotronStreaming::requiredModels()},
      {Repo::nemotronStreaming560, "x", MN::NemotronStreaming::requiredModels()},
      {Repo::parakeetUnified, "offline-fp16", MN::ParakeetUnified::requiredModels("offline-fp16")},
      {Repo::nemotronMultilingual, std::nullopt, {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
      {Repo::diarizer, "offline", MN::OfflineDiarizer::requiredModels()},
      {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {Repo::diarizer, std::nullopt, MN::Diarizer::requiredModels()},
      {Repo::kokoro, std::nullopt, MN::G2P::requiredModels()},
      {Repo::kokoroAne, "zh", MN::KokoroAne::requiredModels()},
      {Repo::kokoroAneZh, std::nullopt, MN::KokoroAne::requiredModelsZh()},
      {Repo::kokoroAneJa, std::nullopt, MN::KokoroAne::requiredModelsJa()},
      {Repo::sortformer, std::nullopt, MN::Sortformer::requiredModels()},
      {Repo::sortformer, "v3/fp16/Sortformer_v2.1.mlmodelc", {"v3/fp16/Sortformer_v2.1.mlmodelc"}},
      {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
      {Repo::lseendCallHome, std::nullopt, MN::LSEEND::requiredModels()},
      {Repo::lseendDihard2, std::nullopt, MN::LSEEND::requiredModels()},
      {Repo::lseendDihard3, std::nullopt, MN::LSEEND::requiredModels()},
      {Repo::pocketTts, "int8", MN::PocketTTS::requiredModels()},
      {Repo::multilingualG2p, std::nullopt, MN::MultilingualG2P::requiredModels()},
      {Repo::parakeetTdtCtc110m, std::nullopt, MN::ASR::requiredModelsFused()},
      {Repo::cohereTranscribeCoreml, std::nullopt, MN::CohereTranscribe::requiredModels()},
      {Repo::styletts2, std::nullopt, styleBase},
      {Repo::styletts2, "all", MN::StyleTTS2::allModels()},
      {Repo::styletts2, "t128", MN::StyleTTS2::bucketModels(128)},
      {Repo::styletts2, "t100", styleBase},
      {Repo::supertonic3, std::nullopt, MN::Supertonic3::requiredFiles()},
      {Repo::supertonic3, "dyn-q8", MN::Supertonic3::requiredFiles("dyn-q8")},
  };
  for (const Case& c : cases) {
    // Repository and variant are both traced because some repositories have several rows;
    // value_or() gives a printable text where there is no variant.
    SCOPED_TRACE(c.repo.rawValue() + " / " + c.variant.value_or("(none)"));
    EXPECT_EQ(MN::getRequiredModelNames(c.repo, c.variant), c.expected);
  }
  // These counts do not come from the family functions, unlike the expected sets above, where a
  // lost name would go missing on both sides. 6 is four models plus two companion files, and 14 is
  // the eight base models plus six for the buckets.
  EXPECT_EQ(MN::getRequiredModelNames(Repo::supertonic3, std::nullopt).size(), 6u);
  EXPECT_EQ(MN::getRequiredModelNames(Repo::styletts2, "all").size(), 14u);
}

}  // namespace
}  // namespace aurelo
