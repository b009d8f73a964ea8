// ModelNames::getRequiredModelNames: the required-file rule of each repository.
#include <array>
#include <functional>

#include "aurelo/download/model_names.h"

namespace aurelo {
namespace {

using Variant = std::optional<std::string>;
using Rule = NameSet (*)(const Variant&);

// An absent variant and an unrecognised one give the same default set, so a misspelt variant goes
// unreported. The match is case-sensitive: "t64" selects the bucket of 64, while "T64" falls
// through to the last line.
NameSet styleTts2(const Variant& variant) {
  if (!variant) return ModelNames::StyleTTS2::requiredModels();
  if (*variant == "all") return ModelNames::StyleTTS2::allModels();
  if (*variant == "t64") return ModelNames::StyleTTS2::bucketModels(64);
  if (*variant == "t128") return ModelNames::StyleTTS2::bucketModels(128);
  if (*variant == "t256") return ModelNames::StyleTTS2::bucketModels(256);
  return ModelNames::StyleTTS2::requiredModels();
}

NameSet lseend(const Variant& variant) {
  // The variant becomes the file stem without being checked against a list: "abc" requires just
  // "abc.mlmodelc". Whoever passes a variant must therefore leave the extension off.
  if (variant) return {*variant + ".mlmodelc"};
  return ModelNames::LSEEND::requiredModels();
}

// These three ignore the variant, and kRules names each of them in several neighbouring slots, so
// a change to one changes the answer for each repository in those slots.
NameSet parakeetEou(const Variant&) { return ModelNames::ParakeetEOU::requiredModels(); }
NameSet nemotron(const Variant&) { return ModelNames::NemotronStreaming::requiredModels(); }
NameSet ctc(const Variant&) { return ModelNames::CTC::requiredModels(); }

// One rule per repository, in case order; comparisons of the variant are exact.
constexpr std::array<Rule, 32> kRules{{
    [](const Variant&) { return ModelNames::VAD::requiredModels(); },
    [](const Variant& v) {
      // An absent optional never equals a string, so no variant, like any text other than "int4",
      // selects int8.
      return ModelNames::ASR::requiredModelsV3(v == "int4" ? ParakeetEncoderPrecision::int4
                                                           : ParakeetEncoderPrecision::int8);
    },
    [](const Variant&) { return ModelNames::ASR::requiredModels(); },
    ctc,
    ctc,
    [](const Variant& v) { return ModelNames::SenseVoice::requiredModels(v); },
    [](const Variant&) { return ModelNames::ParaformerZh::requiredModels(); },
    [](const Variant&) { return ModelNames::TDTJa::requiredModels(); },
    parakeetEou,
    parakeetEou,
    parakeetEou,
    nemotron,
    nemotron,
    nemotron,
    [](const Variant& v) { return ModelNames::ParakeetUnified::requiredModels(v); },
    [](const Variant&) {
      // This set is spelled out here and not taken from a ModelNames group, so a change in the
      // repository's file names has to be made in this list.
      return NameSet{"preprocessor.mlmodelc",
                     "encoder.mlmodelc",
                     "decoder.mlmodelc",
                     "joint.mlmodelc",
                     "decoder_joint.mlmodelc",
                     "decoder_joint_noencproj.mlmodelc",
                     "joint_noencproj_batched.mlmodelc"};
    },
    [](const Variant& v) {
      // Exactly "offline" switches to the offline set; an absent or different variant gets the
      // ordinary one.
      return v == "offline" ? ModelNames::OfflineDiarizer::requiredModels()
                            : ModelNames::Diarizer::requiredModels();
    },
    [](const Variant&) { return ModelNames::G2P::requiredModels(); },
    [](const Variant&) { return ModelNames::KokoroAne::requiredModels(); },
    [](const Variant&) { return ModelNames::KokoroAne::requiredModelsZh(); },
    [](const Variant&) { return ModelNames::KokoroAne::requiredModelsJa(); },
    [](const Variant& v) { return v ? NameSet{*v} : ModelNames::Sortformer::requiredModels(); },
    lseend,
    lseend,
    lseend,
    lseend,
    [](const Variant&) { return ModelNames::PocketTTS::requiredModels(); },
    [](const Variant&) { return ModelNames::MultilingualG2P::requiredModels(); },
    [](const Variant&) { return ModelNames::ASR::requiredModelsFused(); },
    [](const Variant&) { return ModelNames::CohereTranscribe::requiredModels(); },
    styleTts2,
    [](const Variant& v) { return ModelNames::Supertonic3::requiredFiles(v); },
}};

}  // namespace

// The repository's index picks the slot in kRules, and the rule there interprets the variant:
// index 0 runs the VAD rule, indexes 3 and 4 both run ctc. Inserting or moving an entry shifts the
// ones after it, so table and case order must change together.
NameSet ModelNames::getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  // operator[] does no bounds check, so the index must lie in 0 to 31. An array initialised with
  // too few rules would still compile and hold null pointers at its end.
  return kRules[static_cast<std::size_t>(repo.index())](variant);
}

}  // namespace aurelo
