/*
 * Maps each variant to one row of a static table and builds the matching recogniser from it.
 * Names, repository and family are read from the row, while chunk settings come from switches that
 * return nothing for variants they do not cover. createManager relies on those empty results: it
 * tries the settings one after another, and the first one present decides which engine is built. A
 * new variant therefore has to be added to the enum, the table, the list of cases and, where it
 * has a chunk setting, the right switch.
 */
#include "aurelo/asr/streaming/streaming_model_variant.h"

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/eou/streaming_eou_asr_manager.h"
#include "aurelo/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "aurelo/asr/unified/streaming_unified_asr_manager.h"
#include "aurelo/asr/unified/unified_asr_manager.h"

namespace aurelo {
namespace {

using Family = StreamingModelVariant::EngineFamily;

// Silence after an utterance before its end is confirmed.
constexpr int64_t kEouDebounceMs = 1280;

// One catalogue entry; the accessors hand out references to its strings.
struct Row {
  StreamingModelVariant::Case variant;
  std::string rawValue;
  std::string displayName;
  Repo::Case repo;
  Family family;
};

// In case order.
const std::array<Row, 11>& catalogue() {
  using V = StreamingModelVariant;
  // Built once, on first use, and initialised thread-safely as a function-local static. The five
  // Unified rows share one repository, so a repository does not identify a variant.
  static const std::array<Row, 11> rows{{
      {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160,
       Family::parakeetEou},
      {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320,
       Family::parakeetEou},
      {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)",
       Repo::parakeetEou1280, Family::parakeetEou},
      {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240,
       Family::nemotron},
      {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120,
       Family::nemotron},
      {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560,
       Family::nemotron},
      {V::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
       Repo::parakeetUnified, Family::parakeetUnified},
      {V::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
       Repo::parakeetUnified, Family::parakeetUnified},
      {V::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
       Repo::parakeetUnified, Family::parakeetUnified},
      {V::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
       Repo::parakeetUnified, Family::parakeetUnified},
      {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s",
       "Parakeet Unified 0.6B (offline 15s batch)", Repo::parakeetUnified, Family::parakeetUnified},
  }};
  return rows;
}

const Row& row(StreamingModelVariant variant) {
  // The enumerator's value is the index, with no search and no check of r.variant. A row out of
  // case order would give a variant another one's names and repository.
  return catalogue()[static_cast<size_t>(variant.value())];
}

// Left context 70 frames; the rest of the geometry is the 0.6B model's.
UnifiedConfig unified(int64_t chunkFrames, int64_t rightFrames) {
  // Only the chunk and right context differ between variants. Latency follows their sum at 80 ms a
  // frame: 13 + 13 = 26 frames give 2080 ms.
  return UnifiedConfig(70, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, 1024, 10);
}

}  // namespace

std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view raw) {
  // Compares whole strings, so a trailing space or different case finds nothing.
  for (const Row& r : catalogue())
    if (r.rawValue == raw) return StreamingModelVariant(r.variant);
  return std::nullopt;
}

const std::array<StreamingModelVariant, 11>& StreamingModelVariant::allCases() {
  // Must keep the order of the enum and the table, because callers see this as the catalogue
  // order.
  static constexpr std::array<StreamingModelVariant, 11> kAll{
      parakeetEou160ms,      parakeetEou320ms,      parakeetEou1280ms,    nemotron2240ms,
      nemotron1120ms,        nemotron560ms,         parakeetUnified2080ms, parakeetUnified1120ms,
      parakeetUnified320ms,  parakeetUnified640ms,  parakeetUnifiedOffline15s};
  return kAll;
}

// The reference stays valid until program exit, as the row is static and never modified.
const std::string& StreamingModelVariant::rawValue() const { return row(*this).rawValue; }
const std::string& StreamingModelVariant::displayName() const { return row(*this).displayName; }
Repo StreamingModelVariant::repo() const { return row(*this).repo; }
StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const { return row(*this).family; }

// An empty result doubles as the test for "not an end-of-utterance variant" in createManager.
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const {
  switch (case_) {
    case parakeetEou160ms:
      return StreamingChunkSize::ms160;
    case parakeetEou320ms:
      return StreamingChunkSize::ms320;
    case parakeetEou1280ms:
      return StreamingChunkSize::ms1280;
    default:
      return std::nullopt;
  }
}

// As with the end-of-utterance setting, a value here makes createManager pick the Nemotron engine,
// so it must stay absent for other families.
std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
  switch (case_) {
    case nemotron2240ms:
      return NemotronChunkSize::ms2240;
    case nemotron1120ms:
      return NemotronChunkSize::ms1120;
    case nemotron560ms:
      return NemotronChunkSize::ms560;
    default:
      return std::nullopt;
  }
}

std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const {
  switch (case_) {
    case parakeetUnified2080ms:
      return unified(13, 13);
    case parakeetUnified1120ms:
      return unified(7, 7);
    case parakeetUnified320ms:
      return unified(2, 2);
    case parakeetUnified640ms:
      // Same chunk as the 1120 ms variant but a single right-context frame: 7 + 1 = 8 frames give
      // 640 ms.
      return unified(7, 1);
    default:
      // This also covers the offline Unified variant, which createManager then handles last.
      return std::nullopt;
  }
}

std::shared_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    const std::optional<coreml::MLModelConfiguration>& configuration) const {
  // The optional is passed on as it is, so an absent configuration reaches the engine as absent
  // and it picks its own default. The same debounce applies to the three chunk sizes.
  if (auto size = eouChunkSize())
    return std::make_shared<StreamingEouAsrManager>(configuration, *size, kEouDebounceMs, false);
  if (auto size = nemotronChunkSize()) return std::make_shared<StreamingNemotronAsrManager>(configuration, *size);
  // The Unified engines always run the 8-bit encoder; without a configuration
  // they get a plain one (every compute unit).
  const coreml::MLModelConfiguration unifiedConfiguration = configuration.value_or(coreml::MLModelConfiguration{});
  // Has to precede the final return, which takes whatever is left. A new variant without a chunk
  // setting would end up there as an offline recogniser, with the 13 + 13 geometry.
  if (auto config = unifiedConfig())
    return std::make_shared<StreamingUnifiedAsrManager>(unifiedConfiguration, *config, UnifiedEncoderPrecision::int8);
  // The one variant left is the offline Unified recogniser.
  return std::make_shared<UnifiedAsrManager>(unifiedConfiguration, unified(13, 13), UnifiedEncoderPrecision::int8);
}

std::string_view rawValue(StreamingModelVariant::EngineFamily family) {
  switch (family) {
    case Family::parakeetEou:
      return "parakeet-eou";
    case Family::nemotron:
      return "nemotron";
    case Family::parakeetUnified:
      return "parakeet-unified";
  }
  // Reached only by a value outside the three enumerators; the function still has to return some
  // text.
  return "parakeet-eou";
}

std::optional<StreamingModelVariant::EngineFamily> engineFamily(std::string_view raw) {
  // Searches through rawValue, so both directions share one set of texts. A new family must be
  // added to this list too, or its text will not be recognised.
  for (Family family : {Family::parakeetEou, Family::nemotron, Family::parakeetUnified})
    if (rawValue(family) == raw) return family;
  return std::nullopt;
}

}  // namespace aurelo
