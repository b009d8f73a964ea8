// The synthesis and phonemisation halves of ModelNames.
#include "aurelo/download/model_names.h"

namespace aurelo {
namespace {

// Each view is copied into a string that the set owns, so the result does not depend on the
// lifetime of the list. A name given twice is kept once.
NameSet names(std::initializer_list<std::string_view> list) {
  NameSet set;
  for (std::string_view n : list) set.emplace(n);
  return set;
}

// Works on a copy of `a`, because callers pass in shared static sets that must stay as they are. A
// name in both sets counts once.
NameSet joined(const NameSet& a, const NameSet& b) {
  NameSet set = a;
  set.insert(b.begin(), b.end());
  return set;
}

// substr() cuts at the end of `text`, so a text shorter than the prefix compares unequal instead
// of throwing. Case matters: "ANE-x" does not start with "ane-".
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Pocket ---------------------------------------------------------------------

std::string ModelNames::PocketTTS::flowlmStepFile() { return "flowlm_step.mlmodelc"; }

// fp16 alone takes flowlm_step.mlmodelc; any other precision gets the v2 file.
std::string ModelNames::PocketTTS::flowlmStepFile(PocketTtsPrecision precision) {
  return precision == PocketTtsPrecision::fp16 ? flowlmStepFile() : std::string(flowlmStepV2File);
}

// Built on the first call and shared afterwards, so the reference stays valid. It holds the same
// names as the gpu set for fp16; a change to either step file name has to be made in both places.
const NameSet& ModelNames::PocketTTS::requiredModels() {
  static const NameSet set = names({condPrefillFile, "flowlm_step.mlmodelc", flowDecoderFusedFile,
                                    mimiDecoderFile, constantsBinDir});
  return set;
}

NameSet ModelNames::PocketTTS::requiredModels(PocketTtsPrecision precision) {
  return requiredModels(precision, PocketTtsModelPlacement::gpu);
}

// Precision picks a file for the gpu placement only: int8 and fp16 give the same set on ane, and
// the same on aneState.
NameSet ModelNames::PocketTTS::requiredModels(PocketTtsPrecision precision,
                                              PocketTtsModelPlacement placement) {
  switch (placement) {
    case PocketTtsModelPlacement::gpu: {
      NameSet set =
          names({condPrefillFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
      set.insert(flowlmStepFile(precision));
      return set;
    }
    case PocketTtsModelPlacement::ane:
      return names({condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile,
                    constantsBinDir});
    case PocketTtsModelPlacement::aneState:
      return names({pocketStateFile, mimiDecoderFile, constantsBinDir});
  }
  // Reached only with a placement value outside the three cases above.
  return {};
}

// StyleTTS2 ------------------------------------------------------------------

const NameSet& ModelNames::StyleTTS2::requiredModels() {
  static const NameSet set =
      names({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile,
             durationPredictorFile, fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
  return set;
}

const NameSet& ModelNames::StyleTTS2::allModels() {
  static const NameSet set =
      joined(requiredModels(),
             names({bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                    fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File}));
  return set;
}

// Matches the length exactly and does not round to a bucket: 64 gives two files, while 32 and 512
// give an empty set.
NameSet ModelNames::StyleTTS2::bucketModels(int forT) {
  switch (forT) {
    case 64:
      return names({bertT64File, fusedDiffusionSamplerT64File});
    case 128:
      return names({bertT128File, fusedDiffusionSamplerT128File});
    case 256:
      return names({bertT256File, fusedDiffusionSamplerT256File});
    default:
      return {};
  }
}

// Supertonic-3 ---------------------------------------------------------------

const std::vector<int>& ModelNames::Supertonic3::aneBuckets() {
  static const std::vector<int> buckets{128, 256, 512};
  return buckets;
}

const NameSet& ModelNames::Supertonic3::requiredModels() {
  static const NameSet set =
      names({textEncoderFile, durationPredictorFile, "VectorEstimator.mlmodelc", vocoderFile});
  return set;
}

const NameSet& ModelNames::Supertonic3::requiredFiles() {
  static const NameSet set = joined(requiredModels(), companionFiles());
  return set;
}

// Leaves out the vector estimator, the one model whose file depends on the variant.
const NameSet& ModelNames::Supertonic3::sharedModelFiles() {
  static const NameSet set = names({textEncoderFile, durationPredictorFile, vocoderFile});
  return set;
}

const NameSet& ModelNames::Supertonic3::companionFiles() {
  static const NameSet set = names({configFile, unicodeIndexerFile});
  return set;
}

// The bucket comes before the precision: "fp16" with 128 gives VectorEstimator_L128_fp16. A suffix
// that is present but empty still adds its underscore, giving "VectorEstimator_".
std::string ModelNames::Supertonic3::vectorEstimatorName(
    const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
  std::string name(vectorEstimator);
  if (bucket) name += "_L" + std::to_string(*bucket);
  if (precisionSuffix) name += "_" + *precisionSuffix;
  return name;
}

// Only the plain estimator lies at the top of the folder; a suffix or a bucket, either alone,
// moves the file into the variants subfolder.
std::string ModelNames::Supertonic3::vectorEstimatorFile(
    const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
  std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
  if (precisionSuffix || bucket) file = std::string(variantsSubdir) + "/" + file;
  return file;
}

// Starts from the five files common to every variant and adds the estimator: "dyn-q8" adds one
// file, "ane-fp16" one for each of the three buckets, eight names in all.
NameSet ModelNames::Supertonic3::requiredFiles(const std::optional<std::string>& veVariant) {
  NameSet set = joined(sharedModelFiles(), companionFiles());
  if (veVariant && startsWith(*veVariant, "dyn-")) {
    set.insert(std::string(variantsSubdir) + "/VectorEstimator_" + veVariant->substr(4) +
               ".mlmodelc");
  } else if (veVariant && startsWith(*veVariant, "ane-")) {
    const std::string suffix = veVariant->substr(4);
    for (int bucket : aneBuckets())
      set.insert(std::string(variantsSubdir) + "/" + vectorEstimatorName(suffix, bucket) +
                 ".mlmodelc");
  } else {
    // No variant, or one with an unknown prefix, ends here without an error and gives the same set
    // as requiredFiles().
    set.insert(vectorEstimatorFile());
  }
  return set;
}

// Kokoro on the Neural Engine and the phonemisers ------------------------------

const NameSet& ModelNames::KokoroAne::requiredCoreMLModels() {
  static const NameSet set = names({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
  return set;
}

const NameSet& ModelNames::KokoroAne::requiredModels() {
  static const NameSet set = joined(requiredCoreMLModels(), names({vocab, defaultVoiceFile}));
  return set;
}

// Differs from requiredModels() in the voice file and in the added g2pw model, hence ten names
// instead of nine.
const NameSet& ModelNames::KokoroAne::requiredModelsZh() {
  static const NameSet set =
      joined(requiredCoreMLModels(), names({vocab, defaultVoiceFileZh, g2pwModelZh}));
  return set;
}

const NameSet& ModelNames::KokoroAne::requiredModelsJa() {
  static const NameSet set = joined(requiredCoreMLModels(), names({vocab, defaultVoiceFileJa}));
  return set;
}

const NameSet& ModelNames::G2P::requiredModels() {
  static const NameSet set = names({encoderFile, decoderFile, vocabularyFile});
  return set;
}

// Unlike G2P, this set has no vocabulary file.
const NameSet& ModelNames::MultilingualG2P::requiredModels() {
  static const NameSet set = names({encoderFile, decoderFile});
  return set;
}

}  // namespace aurelo
