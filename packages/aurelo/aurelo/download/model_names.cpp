/*
 * Builds the model file names and the sets of files each model family requires. Sets with fixed
 * content are created on first use and returned by reference; those that depend on a precision or
 * variant are built for each call and returned by value. The Sortformer and LS-EEND names come
 * from tables indexed by enum value, and their required sets are made by running the same name
 * functions over all variants, so a name and its set cannot drift apart.
 */
#include "aurelo/download/model_names.h"

#include <array>

namespace aurelo {
namespace {

// The set owns copies of the names, so it does not depend on the views passed in. emplace is
// needed because a string_view does not convert to a string implicitly.
NameSet names(std::initializer_list<std::string_view> list) {
  NameSet set;
  for (std::string_view n : list) set.emplace(n);
  return set;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr shortens the count to what is there, so a text shorter than the prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first: the subtraction is unsigned, and with a longer suffix it would
  // wrap and make substr throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct SortformerVariantRow {
  SortformerVariant variant;
  std::string_view name;
};

// name() indexes this table with the enum's numeric value and does not look at the `variant`
// column, so the rows must stay in the order of the enum. allVariants() returns them in this order
// too.
constexpr std::array<SortformerVariantRow, 7> kSortformerVariants{{
    {SortformerVariant::fastV2, "Sortformer_v2"},
    {SortformerVariant::fastV2_1, "Sortformer_v2.1"},
    {SortformerVariant::balancedV2, "SortformerNvidiaLow_v2"},
    {SortformerVariant::balancedV2_1, "SortformerNvidiaLow_v2.1"},
    {SortformerVariant::highContextV2, "SortformerNvidiaHigh_v2"},
    {SortformerVariant::highContextV2_1, "SortformerNvidiaHigh_v2.1"},
    {SortformerVariant::efficientV2_1, "SortformerEfficient_v2.1"},
}};

struct LseendVariantRow {
  ModelNames::LSEEND::Variant variant;
  std::string_view shortName;
  std::string_view description;
  Repo::Case repo;
};

// Rows must follow the numeric order of Variant, as shortName(), description() and repo() index by
// it. The description is the part that goes into file names; the short name does not.
constexpr std::array<LseendVariantRow, 4> kLseendVariants{{
    {ModelNames::LSEEND::Variant::ami, "ami", "ls_eend_ami", Repo::lseendAmi},
    {ModelNames::LSEEND::Variant::callhome, "ch", "ls_eend_ch", Repo::lseendCallHome},
    {ModelNames::LSEEND::Variant::dihard2, "dih2", "ls_eend_dih2", Repo::lseendDihard2},
    {ModelNames::LSEEND::Variant::dihard3, "dih3", "ls_eend_dih3", Repo::lseendDihard3},
}};

// Indexed by step value minus one, because the steps count from 1.
constexpr std::array<std::string_view, 5> kStepDescriptions{"100ms", "200ms", "300ms", "400ms",
                                                            "500ms"};

}  // namespace

// Two-way choice: every value other than int8 is reported as "int4", so a new precision needs its
// own branch here and in encoderFileName.
std::string_view rawValue(ParakeetEncoderPrecision precision) {
  return precision == ParakeetEncoderPrecision::int8 ? "int8" : "int4";
}

std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
  return precision == ParakeetEncoderPrecision::int8 ? ModelNames::ASR::encoderFile
                                                     : ModelNames::ASR::encoderInt4File;
}

// Compares with rawValue() for each known precision, so the two directions always agree. The match
// is exact: "int4" is found, while "INT4" or an empty string gives nullopt.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRaw(std::string_view raw) {
  for (ParakeetEncoderPrecision p : allParakeetEncoderPrecisions()) {
    if (rawValue(p) == raw) return p;
  }
  return std::nullopt;
}

const std::vector<ParakeetEncoderPrecision>& allParakeetEncoderPrecisions() {
  static const std::vector<ParakeetEncoderPrecision> all{ParakeetEncoderPrecision::int8,
                                                         ParakeetEncoderPrecision::int4};
  return all;
}

// ASR ----------------------------------------------------------------------

const NameSet& ModelNames::ASR::requiredModels() {
  // A local static is built once, on the first call, even if several threads arrive together, and
  // the returned reference stays valid while the program runs normally.
  static const NameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
  return set;
}

const NameSet& ModelNames::ASR::requiredModelsFused() {
  // The same as requiredModels() without encoderFile, leaving three entries.
  static const NameSet set = names({preprocessorFile, decoderFile, jointFile});
  return set;
}

NameSet ModelNames::ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
  // Differs from requiredModels() in two entries: the encoder follows the precision, and the joint
  // model is jointV3File. It is returned by value because the content depends on the argument.
  return names({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}

// The repository is ignored; every one gets the same vocabulary file name.
std::string ModelNames::ASR::vocabulary(Repo) { return std::string(vocabularyFile); }

const NameSet& ModelNames::CTC::requiredModels() {
  static const NameSet set = names({melSpectrogramPath, audioEncoderPath});
  return set;
}

const NameSet& ModelNames::TDTJa::requiredModels() {
  static const NameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
  return set;
}

const NameSet& ModelNames::ParakeetEOU::requiredModels() {
  // The vocabulary is part of the set, so a folder with all three models but no vocabulary is
  // still incomplete.
  static const NameSet set = names({encoderFile, decoderFile, jointFile, vocab});
  return set;
}

const NameSet& ModelNames::NemotronStreaming::requiredModels() {
  // decoderFile, jointFile and decoderJointFile are all listed, so having only the separate pair
  // or only decoderJointFile does not satisfy the set.
  static const NameSet set = names({preprocessorFile, encoderInt8File, decoderFile, jointFile,
                                    decoderJointFile, tokenizer, metadata});
  return set;
}

// Parakeet Unified ----------------------------------------------------------

std::string ModelNames::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
  return std::string(precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File
                                                                : offlineEncoderFp16File);
}

std::string ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                              std::string_view contextSuffix) {
  // Only int8 is marked in the name. A suffix "X" gives
  // "parakeet_unified_encoder_streaming_X_int8.mlmodelc" for int8 and
  // "parakeet_unified_encoder_streaming_X.mlmodelc" otherwise.
  std::string file = "parakeet_unified_encoder_streaming_" + std::string(contextSuffix);
  return file + (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}

NameSet ModelNames::ParakeetUnified::requiredModels(const std::optional<std::string>& variant) {
  NameSet set = names({decoderFile, jointDecisionFile, vocab, metadata});
  // Only a variant starting with "offline" adds an encoder: "offline-fp16" takes the fp16 file,
  // and plain "offline" the int8 one. With no variant, or any other, the set has the four shared
  // files and no encoder, so a streaming encoder must be named separately.
  if (variant && startsWith(*variant, "offline")) {
    set.insert(offlineEncoderFile(endsWith(*variant, "fp16") ? UnifiedEncoderPrecision::fp16
                                                             : UnifiedEncoderPrecision::int8));
  }
  return set;
}

const NameSet& ModelNames::CohereTranscribe::requiredModels() {
  static const NameSet set =
      names({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
  return set;
}

const NameSet& ModelNames::CohereTranscribe::requiredModelsLegacy() {
  // Differs from requiredModels() only in the decoder file.
  static const NameSet set = names({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
  return set;
}

const NameSet& ModelNames::ParaformerZh::requiredModels() {
  // Both forms of the encoder and of the decoder are required, whichever of them is used later.
  static const NameSet set = names({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile,
                                    decoderFile, decoderInt8File});
  return set;
}

const NameSet& ModelNames::SenseVoice::requiredModels() {
  static const NameSet set = names({preprocessorFile, encoderFile});
  return set;
}

NameSet ModelNames::SenseVoice::requiredModels(const std::optional<std::string>& precision) {
  // An absent precision never equals a literal, so it keeps this default, as does any unknown
  // text. The result is then the same set the overload without arguments returns.
  std::string_view encoder = encoderFile;
  if (precision == "int8")
    encoder = encoderInt8File;
  else if (precision == "fp32")
    encoder = encoderFp32File;
  return names({preprocessorFile, encoder});
}

const NameSet& ModelNames::VAD::requiredModels() {
  static const NameSet set = names({sileroVadFile});
  return set;
}

const NameSet& ModelNames::Diarizer::requiredModels() {
  static const NameSet set = names({segmentationFile, embeddingFile});
  return set;
}

const NameSet& ModelNames::OfflineDiarizer::requiredModels() {
  static const NameSet set =
      names({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
  return set;
}

// Sortformer ----------------------------------------------------------------

std::string_view ModelNames::Sortformer::rawValue(ModelPrecision precision) {
  return precision == ModelPrecision::fp16 ? "fp16" : "palettized";
}

// The inverse of rawValue(), found by trying each precision; text that matches none gives nullopt.
std::optional<SortformerModelPrecision> ModelNames::Sortformer::modelPrecisionFromRaw(
    std::string_view raw) {
  for (ModelPrecision p : allPrecisions()) {
    if (rawValue(p) == raw) return p;
  }
  return std::nullopt;
}

std::string_view ModelNames::Sortformer::subdirectory(ModelPrecision precision) {
  return precision == ModelPrecision::fp16 ? "v3/fp16" : "v3/palettized";
}

const std::vector<SortformerModelPrecision>& ModelNames::Sortformer::allPrecisions() {
  static const std::vector<ModelPrecision> all{ModelPrecision::fp16, ModelPrecision::palettized};
  return all;
}

const std::vector<SortformerVariant>& ModelNames::Sortformer::allVariants() {
  // Taken from the table, so a row added there also shows up here and in requiredModels().
  static const std::vector<Variant> all = [] {
    std::vector<Variant> v;
    for (const auto& row : kSortformerVariants) v.push_back(row.variant);
    return v;
  }();
  return all;
}

std::string_view ModelNames::Sortformer::name(Variant variant) {
  // The index is not checked, so the variant must be one that has a row in the table.
  return kSortformerVariants[static_cast<std::size_t>(variant)].name;
}

std::string ModelNames::Sortformer::fileName(Variant variant) {
  // Callers that give no precision get the fp16 file.
  return fileName(variant, ModelPrecision::fp16);
}

std::string ModelNames::Sortformer::fileName(Variant variant, ModelPrecision precision) {
  // For fastV2_1 in fp16 this gives "v3/fp16/Sortformer_v2.1.mlmodelc": the precision picks the
  // folder and the variant the file.
  return std::string(subdirectory(precision)) + "/" + std::string(name(variant)) + ".mlmodelc";
}

const SortformerConfig& ModelNames::Sortformer::defaultConfiguration(Variant variant) {
  return SortformerConfig::preset(variant);
}

bool ModelNames::Sortformer::isCompatible(Variant variant, const SortformerConfig& config) {
  const SortformerConfig& preset = defaultConfiguration(variant);
  auto frames = [](const SortformerConfig& c) {
    // Length of the whole input window before subsampling. For example, a chunk of 6 with contexts
    // of 1 and 7 and a factor of 8 gives (6 + 1 + 7) * 8 = 112.
    return (c.chunkLen + c.chunkLeftContext + c.chunkRightContext) * c.subsamplingFactor;
  };
  // The window is compared only as a total, so 5 + 2 + 7 passes against 6 + 1 + 7 at the same
  // factor. The queue and speaker-cache lengths must match exactly.
  return frames(preset) == frames(config) && preset.fifoLen == config.fifoLen &&
         preset.spkcacheLen == config.spkcacheLen;
}

std::string ModelNames::Sortformer::bundle(Variant variant) { return fileName(variant); }

std::string ModelNames::Sortformer::bundle(Variant variant, ModelPrecision precision) {
  return fileName(variant, precision);
}

std::optional<std::string> ModelNames::Sortformer::bundle(const SortformerConfig& config) {
  // A configuration without a variant belongs to no bundle, so the caller gets nullopt and must
  // handle it. Otherwise both the variant and the precision come from the configuration.
  if (!config.modelVariant) return std::nullopt;
  return fileName(*config.modelVariant, config.precision);
}

std::string ModelNames::Sortformer::offlineBundle(ModelPrecision precision) {
  // Uses a fixed model name in place of a variant's. requiredModels() does not include this
  // bundle.
  return std::string(subdirectory(precision)) + "/" + std::string(offlineModelName) + ".mlmodelc";
}

const NameSet& ModelNames::Sortformer::requiredModels() {
  static const NameSet set = [] {
    NameSet s;
    // fileName(v) defaults to fp16, so the set holds seven fp16 bundles and none of the palettized
    // ones.
    for (Variant v : allVariants()) s.insert(fileName(v));
    return s;
  }();
  return set;
}

// LS-EEND -------------------------------------------------------------------

const std::vector<ModelNames::LSEEND::Variant>& ModelNames::LSEEND::allVariants() {
  // Keeps the order of the table, which is also the order in which requiredModels() goes through
  // the variants.
  static const std::vector<Variant> all = [] {
    std::vector<Variant> v;
    for (const auto& row : kLseendVariants) v.push_back(row.variant);
    return v;
  }();
  return all;
}

const std::vector<ModelNames::LSEEND::StepSize>& ModelNames::LSEEND::allSteps() {
  static const std::vector<StepSize> all{StepSize::step100ms, StepSize::step200ms,
                                         StepSize::step300ms, StepSize::step400ms,
                                         StepSize::step500ms};
  return all;
}

std::string_view ModelNames::LSEEND::shortName(Variant variant) {
  return kLseendVariants[static_cast<std::size_t>(variant)].shortName;
}

std::string_view ModelNames::LSEEND::description(Variant variant) {
  return kLseendVariants[static_cast<std::size_t>(variant)].description;
}

Repo ModelNames::LSEEND::repo(Variant variant) {
  return kLseendVariants[static_cast<std::size_t>(variant)].repo;
}

std::string_view ModelNames::LSEEND::description(StepSize step) {
  // Steps start at 1 and the array at 0: value 1 gives "100ms" and value 5 "500ms". A value of 0
  // would wrap to a huge index, which is why stepSizeFromRaw() rejects it.
  return kStepDescriptions[static_cast<std::size_t>(step) - 1];
}

std::optional<ModelNames::LSEEND::StepSize> ModelNames::LSEEND::stepSizeFromRaw(int raw) {
  // The range must match kStepDescriptions, since description() uses the value as an index without
  // checking it. 3 becomes the 300 ms step; 0 and 6 give nullopt.
  if (raw < 1 || raw > 5) return std::nullopt;
  return static_cast<StepSize>(raw);
}

std::string ModelNames::LSEEND::name(Variant variant, StepSize step) {
  return std::string(description(variant)) + "_" + std::string(description(step));
}

std::string ModelNames::LSEEND::fileName(Variant variant, StepSize step) {
  // The step appears twice, as folder and as the end of the name: ami at 100 ms gives
  // "100ms/ls_eend_ami_100ms.mlmodelc".
  return std::string(description(step)) + "/" + name(variant, step) + ".mlmodelc";
}

std::vector<std::string> ModelNames::LSEEND::bundle(Variant variant, StepSize step) {
  // A vector with a single entry, as one compiled model covers a variant and step.
  return {fileName(variant, step)};
}

std::vector<std::string> ModelNames::LSEEND::defaultBundle() {
  return bundle(defaultVariant, defaultStep);
}

const NameSet& ModelNames::LSEEND::requiredModels() {
  static const NameSet set = [] {
    NameSet s;
    // Every variant is combined with every step, which gives 4 * 5 = 20 paths.
    for (Variant v : allVariants())
      for (StepSize step : allSteps()) s.insert(fileName(v, step));
    return s;
  }();
  return set;
}

}  // namespace aurelo
