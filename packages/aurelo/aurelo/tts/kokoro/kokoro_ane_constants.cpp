/*
 * Answers questions about a variant or stage from two constant tables, one row per enumerator.
 * Going from enumerator to data indexes the table directly, while going from text back to an
 * enumerator scans the rows. Both directions read the same row, so a name and its enumerator can't
 * drift apart.
 */
#include "aurelo/tts/kokoro/kokoro_ane_constants.h"

namespace aurelo {
namespace {

struct VariantRow {
  KokoroAneVariant variant;
  const char* raw;
  const char* voice;
  Repo::Case repo;
  bool voicesSubdir;
};

// Row order must follow the enum's declaration order, because row() never looks at the variant
// column; japanese is 2 and so reads the third row.
constexpr VariantRow kVariants[] = {
    {KokoroAneVariant::english, "english", KokoroAneConstants::defaultVoice, Repo::kokoroAne, false},
    {KokoroAneVariant::mandarin, "mandarin", KokoroAneConstants::defaultVoiceMandarin, Repo::kokoroAneZh, true},
    {KokoroAneVariant::japanese, "japanese", KokoroAneConstants::defaultVoiceJapanese, Repo::kokoroAneJa, true},
};

struct StageRow {
  KokoroAneStage stage;
  const char* raw;
  const char* bundle;
};

// Kept in chain order for the same indexing; swapping two rows would hand one stage another's
// bundle.
constexpr StageRow kStages[] = {
    {KokoroAneStage::albert, "albert", "KokoroAlbert.mlmodelc"},
    {KokoroAneStage::postAlbert, "postAlbert", "KokoroPostAlbert.mlmodelc"},
    {KokoroAneStage::alignment, "alignment", "KokoroAlignment.mlmodelc"},
    {KokoroAneStage::prosody, "prosody", "KokoroProsody.mlmodelc"},
    {KokoroAneStage::noise, "noise", "KokoroNoise_v2.mlmodelc"},
    {KokoroAneStage::vocoder, "vocoder", "KokoroVocoder.mlmodelc"},
    {KokoroAneStage::tail, "tail", "KokoroTail.mlmodelc"},
};

const VariantRow& row(KokoroAneVariant variant) { return kVariants[static_cast<int>(variant)]; }
const StageRow& row(KokoroAneStage stage) { return kStages[static_cast<int>(stage)]; }

}  // namespace

std::string rawValue(KokoroAneVariant variant) { return row(variant).raw; }

std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view raw) {
  // Compares contents exactly, so "English" or an empty string matches no row and falls through to
  // nullopt.
  for (const auto& r : kVariants)
    if (raw == r.raw) return r.variant;
  return std::nullopt;
}

std::string defaultVoice(KokoroAneVariant variant) { return row(variant).voice; }
Repo repo(KokoroAneVariant variant) { return row(variant).repo; }
bool useVoicesSubdir(KokoroAneVariant variant) { return row(variant).voicesSubdir; }

std::string rawValue(KokoroAneStage stage) { return row(stage).raw; }

std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view raw) {
  for (const auto& r : kStages)
    if (raw == r.raw) return r.stage;
  return std::nullopt;
}

std::string bundleName(KokoroAneStage stage) { return row(stage).bundle; }

}  // namespace aurelo
