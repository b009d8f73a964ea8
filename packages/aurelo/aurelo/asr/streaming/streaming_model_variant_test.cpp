/*
 * Pins the variant catalogue and the factory built on it. The first tests compare identifiers,
 * names, repositories, families and chunk settings with values written out here; the rest call
 * createManager and downcast the result to check which engine came back and how it was configured.
 * No test loads a model, so what they see is the state a recogniser has right after construction.
 */
#include "aurelo/asr/streaming/streaming_model_variant.h"

#include <gtest/gtest.h>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/eou/streaming_eou_asr_manager.h"
#include "aurelo/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "aurelo/asr/unified/streaming_unified_asr_manager.h"
#include "aurelo/asr/unified/unified_asr_manager.h"

namespace aurelo {
namespace {

using V = StreamingModelVariant;
using Family = V::EngineFamily;

// Expected catalogue entry, with the repository as its text so that a changed download location
// fails the test.
struct Expected {
  V variant;
  std::string rawValue;
  std::string displayName;
  std::string repo;
  Family family;
};

// The table is a second, independent copy of the catalogue. Since rows are looked up by position,
// comparing each field also catches rows that were swapped in the source.
TEST(StreamingModelVariant, CatalogueInOrderWithIdentifiersNamesAndRepositories) {
  const std::vector<Expected> table{
      {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)",
       "Sonhaus/parakeet-realtime-eou-120m-coreml/160ms", Family::parakeetEou},
      {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)",
       "Sonhaus/parakeet-realtime-eou-120m-coreml/320ms", Family::parakeetEou},
      {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)",
       "Sonhaus/parakeet-realtime-eou-120m-coreml/1280ms", Family::parakeetEou},
      {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)",
       "Sonhaus/nemotron-speech-streaming-en-0.6b-coreml/2240ms", Family::nemotron},
      {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)",
       "Sonhaus/nemotron-speech-streaming-en-0.6b-coreml/1120ms", Family::nemotron},
      {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)",
       "Sonhaus/nemotron-speech-streaming-en-0.6b-coreml/560ms", Family::nemotron},
      {V::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
       "Sonhaus/parakeet-unified-en-0.6b-coreml", Family::parakeetUnified},
      {V::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
       "Sonhaus/parakeet-unified-en-0.6b-coreml", Family::parakeetUnified},
      {V::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
       "Sonhaus/parakeet-unified-en-0.6b-coreml", Family::parakeetUnified},
      {V::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
       "Sonhaus/parakeet-unified-en-0.6b-coreml", Family::parakeetUnified},
      {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s",
       "Parakeet Unified 0.6B (offline 15s batch)", "Sonhaus/parakeet-unified-en-0.6b-coreml",
       Family::parakeetUnified},
  };
  // Fatal on purpose: the loop indexes allCases() by the table's size and must not run with
  // differing lengths.
  ASSERT_EQ(V::allCases().size(), table.size());
  for (size_t k = 0; k < table.size(); ++k) {
    const Expected& e = table[k];
    SCOPED_TRACE(e.rawValue);
    EXPECT_EQ(V::allCases()[k], e.variant);
    EXPECT_EQ(e.variant.rawValue(), e.rawValue);
    EXPECT_EQ(e.variant.displayName(), e.displayName);
    EXPECT_EQ(e.variant.repo().rawValue(), e.repo);
    EXPECT_EQ(e.variant.engineFamily(), e.family);
    // Round trip from identifier back to variant.
    EXPECT_EQ(V::fromRawValue(e.rawValue), e.variant);
    // The hash is that of the identifier text, not of the enumerator's number.
    EXPECT_EQ(std::hash<V>{}(e.variant), std::hash<std::string>{}(e.rawValue));
  }
}

TEST(StreamingModelVariant, IdentifiersMatchCaseSensitively) {
  // Changed case, a trailing space and an empty text each miss, which shows that the lookup
  // neither trims nor folds case.
  for (const char* text : {"Parakeet-EOU-160ms", "NEMOTRON-560MS", "parakeet-eou-160ms ", ""})
    EXPECT_FALSE(V::fromRawValue(text)) << text;
  EXPECT_EQ(engineFamily("parakeet-unified"), Family::parakeetUnified);
  EXPECT_EQ(engineFamily("nemotron"), Family::nemotron);
  EXPECT_EQ(rawValue(Family::parakeetEou), "parakeet-eou");
  // The last text differs from a real family only by an underscore in place of the hyphen.
  for (const char* text : {"Nemotron", "PARAKEET-EOU", "parakeet_unified"})
    EXPECT_FALSE(engineFamily(text)) << text;
}

TEST(StreamingModelVariant, ChunkSettingsBelongToTheirFamilyOnly) {
  EXPECT_EQ(V(V::parakeetEou320ms).eouChunkSize(), StreamingChunkSize::ms320);
  EXPECT_EQ(V(V::parakeetEou1280ms).eouChunkSize(), StreamingChunkSize::ms1280);
  EXPECT_EQ(V(V::nemotron560ms).nemotronChunkSize(), NemotronChunkSize::ms560);
  EXPECT_EQ(V(V::nemotron2240ms).nemotronChunkSize(), NemotronChunkSize::ms2240);
  // Checks both directions for each variant: a setting is present in its own family and absent
  // elsewhere. A stray value would make createManager build the wrong engine.
  for (V variant : V::allCases()) {
    SCOPED_TRACE(variant.rawValue());
    EXPECT_EQ(variant.eouChunkSize().has_value(), variant.engineFamily() == Family::parakeetEou);
    EXPECT_EQ(variant.nemotronChunkSize().has_value(), variant.engineFamily() == Family::nemotron);
  }

  // Chunk and right context in frames, with the latency they should add up to.
  struct UnifiedRow {
    V variant;
    int64_t chunk, right, latencyMs;
  };
  for (const UnifiedRow& r : {UnifiedRow{V::parakeetUnified2080ms, 13, 13, 2080},
                              UnifiedRow{V::parakeetUnified1120ms, 7, 7, 1120},
                              UnifiedRow{V::parakeetUnified320ms, 2, 2, 320},
                              UnifiedRow{V::parakeetUnified640ms, 7, 1, 640}}) {
    SCOPED_TRACE(r.variant.rawValue());
    const auto config = r.variant.unifiedConfig();
    ASSERT_TRUE(config);
    // The whole configuration is compared, so a change to the constants shared by the four
    // variants fails here as well.
    EXPECT_EQ(*config, UnifiedConfig(70, r.chunk, r.right, 16000, 1280, 128, 2, 640, 1024, 10));
    // Works out at 80 ms a frame over chunk plus right context: 2 + 2 = 4 frames give 320 ms, and
    // 7 + 1 = 8 give 640 ms.
    EXPECT_EQ(config->latencyMs(), r.latencyMs);
  }
  // Its family is parakeetUnified, yet it has no streaming configuration, so the family alone does
  // not tell whether one exists.
  EXPECT_FALSE(V(V::parakeetUnifiedOffline15s).unifiedConfig());
  EXPECT_FALSE(V(V::nemotron1120ms).unifiedConfig());
}

TEST(StreamingModelVariant, CreateManagerGivesANewUnloadedRecogniserEveryCall) {
  for (V variant : V::allCases()) {
    SCOPED_TRACE(variant.rawValue());
    auto first = variant.createManager();
    // An explicit configuration takes the other path through the optional parameter.
    auto second = variant.createManager(coreml::MLModelConfiguration{});
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Both recognisers are still alive here, so differing addresses prove separate objects rather
    // than reused memory.
    EXPECT_NE(first.get(), second.get());
    // Asking for the transcript before loadModels() must give empty text instead of throwing.
    EXPECT_EQ(first->getPartialTranscript(), "");
  }
}

// Here displayName is the engine's own name, which need not equal the catalogue's name for the
// variant.
TEST(StreamingModelVariant, EndOfUtteranceVariantsBuildTheirRecogniser) {
  struct Row {
    V variant;
    StreamingChunkSize size;
    std::string displayName;
  };
  for (const Row& r : {Row{V::parakeetEou160ms, StreamingChunkSize::ms160, "Parakeet EOU 120M (160ms)"},
                       Row{V::parakeetEou320ms, StreamingChunkSize::ms320, "Parakeet EOU 120M (630ms)"},
                       Row{V::parakeetEou1280ms, StreamingChunkSize::ms1280, "Parakeet EOU 120M (1280ms)"}}) {
    SCOPED_TRACE(r.displayName);
    // The factory returns the interface type; the cast gives null if another engine was built, and
    // the assertion then stops before the pointer is used.
    auto engine = std::dynamic_pointer_cast<StreamingEouAsrManager>(r.variant.createManager());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->chunkSize(), r.size);
    // The debounce is the same for the three chunk sizes, although it happens to equal the largest
    // of them.
    EXPECT_EQ(engine->eouDebounceMs(), 1280);
    EXPECT_FALSE(engine->debugFeatures());
    // The recogniser names its own window, 630 ms for the 320 ms variant.
    EXPECT_EQ(engine->displayName(), r.displayName);
  }
  // A non-default compute unit shows that the caller's configuration reaches the engine.
  const coreml::MLModelConfiguration cpu{.computeUnits = coreml::MLComputeUnits::cpuOnly};
  auto engine = std::dynamic_pointer_cast<StreamingEouAsrManager>(V(V::parakeetEou160ms).createManager(cpu));
  EXPECT_EQ(engine->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
}

TEST(StreamingModelVariant, UnifiedVariantsBuildTheirRecognisersWithTheEightBitEncoder) {
  for (V variant : {V::parakeetUnified2080ms, V::parakeetUnified1120ms, V::parakeetUnified320ms,
                    V::parakeetUnified640ms}) {
    SCOPED_TRACE(variant.rawValue());
    auto engine = std::dynamic_pointer_cast<StreamingUnifiedAsrManager>(variant.createManager());
    ASSERT_TRUE(engine);
    // Ties the engine to the variant's own accessor, whose values are checked against literals in
    // the chunk settings test.
    EXPECT_EQ(engine->config(), *variant.unifiedConfig());
    EXPECT_EQ(engine->encoderPrecision(), UnifiedEncoderPrecision::int8);
    EXPECT_EQ(engine->displayName(), variant.displayName());
    // No configuration was given, so this is the plain one that createManager fills in.
    EXPECT_EQ(engine->mlConfiguration().computeUnits, coreml::MLComputeUnits::all);
  }
  const coreml::MLModelConfiguration cpu{.computeUnits = coreml::MLComputeUnits::cpuOnly};
  // The offline variant has its own class, so a cast to the streaming Unified engine would not do
  // here.
  auto offline = std::dynamic_pointer_cast<UnifiedAsrManager>(V(V::parakeetUnifiedOffline15s).createManager(cpu));
  ASSERT_TRUE(offline);
  // unifiedConfig() is absent for this variant, so the geometry is written out; it matches that of
  // the 2080 ms variant.
  EXPECT_EQ(offline->config(), UnifiedConfig(70, 13, 13, 16000, 1280, 128, 2, 640, 1024, 10));
  EXPECT_EQ(offline->encoderPrecision(), UnifiedEncoderPrecision::int8);
  EXPECT_EQ(offline->displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
  EXPECT_EQ(offline->mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuOnly);
}

TEST(StreamingModelVariant, NemotronVariantsBuildTheirRecogniser) {
  for (V variant : {V::nemotron2240ms, V::nemotron1120ms, V::nemotron560ms}) {
    SCOPED_TRACE(variant.rawValue());
    auto engine = std::dynamic_pointer_cast<StreamingNemotronAsrManager>(variant.createManager());
    ASSERT_TRUE(engine);
    // Until its folder's metadata is read, every recogniser shows the 2240 ms geometry.
    EXPECT_EQ(engine->displayName(), "Nemotron 0.6B (2240ms)");
    // With no configuration given, the Nemotron engine chooses its own compute units, unlike the
    // Unified engines, which receive a plain configuration from the factory.
    EXPECT_EQ(engine->mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  }
}

}  // namespace
}  // namespace aurelo
