/*
 * Gives each speech model family the names of its compiled Core ML bundles and side files, so that
 * download and load code can agree on what must be on disk. Code that knows its family reads the
 * nested struct directly; code that holds just a Repo and an optional variant goes through
 * getRequiredModelNames. Functions that return a const NameSet& have one fixed answer, while those
 * that return a NameSet by value choose it from their arguments. A bare constant is usually a stem
 * and its File or Path partner repeats that stem with the extension as a separate literal, so a
 * rename has to touch both.
 */
#pragma once
// ModelNames: the file names of every model family inside its repository
// folder (see Repo), and the sets of files that must all be present before a
// family can load. Names are relative paths and may hold "/".
//
// Each family is a struct used as a namespace. Single names are constants;
// sets and derived names are functions (a set is built once, on first use,
// and never changes). Everything here is immutable and safe to share.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "aurelo/download/family_configs.h"
#include "aurelo/download/repo.h"

namespace aurelo {

using NameSet = std::set<std::string>;

// Picks the encoder bundle for the ASR family: encoderFileName turns it into a file name and
// ASR::requiredModelsV3 takes it to choose a set. A new enumerator also has to be handled in the
// four functions below.
enum class ParakeetEncoderPrecision { int8, int4 };

// The result is a view, so it has to point at text that outlives the call, such as a literal, and
// not at a local string. The same holds for encoderFileName.
std::string_view rawValue(ParakeetEncoderPrecision precision);
std::string_view encoderFileName(ParakeetEncoderPrecision precision);
// Inverse of rawValue. Text that names no precision has no enumerator to map to, hence the
// optional; test it before use.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRaw(std::string_view raw);
const std::vector<ParakeetEncoderPrecision>& allParakeetEncoderPrecisions();

// The nesting keeps equal member names apart. ASR::encoderFile is "Encoder.mlmodelc" but
// NemotronStreaming::encoderFile is "encoder.mlmodelc"; they differ by case alone, which matters
// on a case-sensitive file system.
struct ModelNames {
  struct ASR {
    static constexpr std::string_view preprocessor = "Preprocessor";
    static constexpr std::string_view encoder = "Encoder";
    static constexpr std::string_view decoder = "Decoder";
    static constexpr std::string_view joint = "JointDecision";
    static constexpr std::string_view ctcHead = "CtcHead";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
    // Has no stem constant of its own, and adding the extension to encoder gives the other bundle,
    // "Encoder.mlmodelc".
    static constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
    static constexpr std::string_view jointFile = "JointDecision.mlmodelc";
    // The version is a lower-case "v3" joined without an underscore, so this name can't be built
    // from joint plus an extension.
    static constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
    static constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
    static constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
    // NameSet orders its entries with the default comparison of std::string, which doesn't accept
    // a string_view. To look up one of the constants above, convert it first, as in
    // requiredModels().count(std::string(encoderFile)).
    static const NameSet& requiredModels();
    static const NameSet& requiredModelsFused();
    // Returned by value because the answer depends on the precision. Keep the result in a variable
    // before taking iterators: begin() and end() from two separate calls belong to two different
    // sets.
    static NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
    // Takes the repository because vocabulary names differ between families: this struct has
    // "parakeet_vocab.json", while CTC and TDTJa use "vocab.json".
    static std::string vocabulary(Repo repo);
  };

  // The Path constants here play the part that File constants play in ASR. They are still relative
  // to the repository folder, not full paths.
  struct CTC {
    static constexpr std::string_view melSpectrogram = "MelSpectrogram";
    static constexpr std::string_view audioEncoder = "AudioEncoder";
    static constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
    static constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
    static constexpr std::string_view vocabularyPath = "vocab.json";
    static const NameSet& requiredModels();
  };

  // The preprocessor and encoder bundles have the same names as those in ASR, so the two families
  // need separate folders or one would replace the other's files. The decoder and joint names
  // differ through their "v2" ending.
  struct TDTJa {
    static constexpr std::string_view preprocessor = "Preprocessor";
    static constexpr std::string_view encoder = "Encoder";
    static constexpr std::string_view decoder = "Decoderv2";
    static constexpr std::string_view joint = "Jointerv2";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
    static constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static const NameSet& requiredModels();
  };

  struct ParakeetEOU {
    static constexpr std::string_view encoder = "streaming_encoder";
    static constexpr std::string_view decoder = "decoder";
    static constexpr std::string_view joint = "joint_decision";
    // Already a complete file name, unlike the three stems above it, so no extension may be added.
    static constexpr std::string_view vocab = "vocab.json";
    static constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "decoder.mlmodelc";
    static constexpr std::string_view jointFile = "joint_decision.mlmodelc";
    static const NameSet& requiredModels();
  };

  struct NemotronStreaming {
    static constexpr std::string_view preprocessor = "preprocessor";
    static constexpr std::string_view encoder = "encoder";
    static constexpr std::string_view decoder = "decoder";
    static constexpr std::string_view joint = "joint";
    static constexpr std::string_view tokenizer = "tokenizer.json";
    static constexpr std::string_view metadata = "metadata.json";
    static constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "encoder.mlmodelc";
    // Lies one level down, in a folder that has the same name as the encoder stem. A listing of
    // the top folder alone won't find it, and encoder plus ".mlmodelc" gives encoderFile instead.
    static constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
    static constexpr std::string_view decoderFile = "decoder.mlmodelc";
    static constexpr std::string_view jointFile = "joint.mlmodelc";
    static constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
    static const NameSet& requiredModels();  // the 8-bit encoder, not encoderFile
  };

  // No set of its own: getRequiredModelNames gives its repository's set.
  struct NemotronMultilingualStreaming {
    static constexpr std::string_view preprocessor = "preprocessor";
    static constexpr std::string_view encoder = "encoder";
    static constexpr std::string_view decoder = "decoder";
    static constexpr std::string_view joint = "joint";
    static constexpr std::string_view tokenizer = "tokenizer.json";
    static constexpr std::string_view metadata = "metadata.json";
    static constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "decoder.mlmodelc";
    static constexpr std::string_view jointFile = "joint.mlmodelc";
    // An .mlpackage is the uncompiled form of a Core ML model and has to be compiled before it can
    // be loaded; the .mlmodelc names above are the compiled form. The two aren't interchangeable
    // at load time even though their stems match.
    static constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
    static constexpr std::string_view encoderPackage = "encoder.mlpackage";
    static constexpr std::string_view decoderPackage = "decoder.mlpackage";
    static constexpr std::string_view jointPackage = "joint.mlpackage";
  };

  struct ParakeetUnified {
    static constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
    static constexpr std::string_view jointDecisionFile =
        "parakeet_unified_joint_decision_single_step.mlmodelc";
    static constexpr std::string_view vocab = "vocab.json";
    static constexpr std::string_view metadata = "metadata.json";
    static constexpr std::string_view offlineEncoderInt8File =
        "parakeet_unified_encoder_int8.mlmodelc";
    // The name without a precision mark is the fp16 one; int8 alone is spelled out. The streaming
    // pair below follows the same rule.
    static constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
    // The context numbers come before the precision: "streaming", then "70_13_13", then "int8".
    // Code that builds or parses these names has to keep that order.
    static constexpr std::string_view streamingEncoderInt8File =
        "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
    static constexpr std::string_view streamingEncoderFp16File =
        "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
    static std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
    // The context is an argument because it is part of the streaming file name, as "70_13_13" is
    // in the constants above. The offline names have no such part, so offlineEncoderFile needs the
    // precision alone.
    static std::string streamingEncoderFile(UnifiedEncoderPrecision precision,
                                            std::string_view contextSuffix);
    static NameSet requiredModels(const std::optional<std::string>& variant);
  };

  struct CohereTranscribe {
    static constexpr std::string_view encoder = "cohere_encoder";
    static constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
    // The version ends the stem, so both decoder generations can lie in one folder without a
    // clash. A search by the prefix "cohere_decoder_cache_external" would match both; compare
    // whole names.
    static constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
    static constexpr std::string_view vocab = "vocab.json";
    static constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
    static constexpr std::string_view decoderCacheExternalCompiledFile =
        "cohere_decoder_cache_external.mlmodelc";
    static constexpr std::string_view decoderCacheExternalV2CompiledFile =
        "cohere_decoder_cache_external_v2.mlmodelc";
    static const NameSet& requiredModels();
    // Kept apart from requiredModels so that a folder can be tested against either set. Test them
    // one at a time, since a folder that satisfies one need not satisfy the other.
    static const NameSet& requiredModelsLegacy();
  };

  struct ParaformerZh {
    static constexpr std::string_view preprocessor = "ParaformerPreprocessor";
    static constexpr std::string_view encoder = "ParaformerEncoder";
    static constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
    static constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
    static constexpr std::string_view decoder = "ParaformerDecoder";
    static constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
    static constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
    static constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
    static constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
    static constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
    static constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    // A folder can satisfy this set and still lack vocabularyFile, so code that reads the
    // vocabulary has to check for it separately. A download of a single precision doesn't satisfy
    // it either.
    static const NameSet& requiredModels();  // both precisions, no vocabulary
  };

  struct SenseVoice {
    static constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
    static constexpr std::string_view encoder = "SenseVoiceSmall";
    static constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
    static constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
    static constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
    // The bundle without a suffix is a third encoder name beside "_int8" and "_fp32", not an alias
    // for either of them.
    static constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
    static constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
    static constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static const NameSet& requiredModels();
    // Passing std::nullopt selects this overload, not the one without parameters. An optional that
    // holds an empty string still has a value, so it isn't the same input as no precision. A
    // string_view has to be turned into a std::string before it can be passed.
    static NameSet requiredModels(const std::optional<std::string>& precision);
  };

  struct VAD {
    // The version puts dots inside the stem, so path helpers that swap an extension damage it:
    // std::filesystem::path::replace_extension(".mlmodelc") would drop ".1" and give a name ending
    // in "v6.2.mlmodelc". Append the extension instead, or use sileroVadFile.
    static constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
    static constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
    static const NameSet& requiredModels();
  };

  struct Diarizer {
    static constexpr std::string_view segmentation = "pyannote_segmentation";
    static constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
    static constexpr std::string_view embedding = "wespeaker_v2";
    static constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
    static const NameSet& requiredModels();
  };

  struct OfflineDiarizer {
    static constexpr std::string_view segmentation = "Segmentation";
    static constexpr std::string_view fbank = "FBank";
    static constexpr std::string_view embedding = "Embedding";
    static constexpr std::string_view pldaRho = "PldaRho";
    // The one JSON file in this family; the name is complete and has no File or Path partner.
    static constexpr std::string_view pldaParameters = "plda-parameters.json";
    static constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
    static constexpr std::string_view fbankFile = "FBank.mlmodelc";
    static constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
    static constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
    // The four Path constants repeat the values of the four File constants above as separate
    // literals, so a changed name has to be changed in both groups.
    static constexpr std::string_view segmentationPath = "Segmentation.mlmodelc";
    static constexpr std::string_view fbankPath = "FBank.mlmodelc";
    static constexpr std::string_view embeddingPath = "Embedding.mlmodelc";
    static constexpr std::string_view pldaRhoPath = "PldaRho.mlmodelc";
    static const NameSet& requiredModels();
  };

  struct Sortformer {
    using ModelPrecision = SortformerModelPrecision;
    using Variant = SortformerVariant;

    static std::string_view rawValue(ModelPrecision precision);
    static std::optional<ModelPrecision> modelPrecisionFromRaw(std::string_view raw);
    static std::string_view subdirectory(ModelPrecision precision);
    static const std::vector<ModelPrecision>& allPrecisions();

    static const std::vector<Variant>& allVariants();
    static std::string_view name(Variant variant);
    // Shorthand for the two-argument overload with fp16. A caller that lets the user choose a
    // precision has to pass it, or it will get the fp16 name whatever was chosen.
    static std::string fileName(Variant variant);  // with fp16
    static std::string fileName(Variant variant, ModelPrecision precision);
    static const SortformerConfig& defaultConfiguration(Variant variant);
    // Same frame span, FIFO and speaker-cache length as the variant's preset.
    static bool isCompatible(Variant variant, const SortformerConfig& config);

    static constexpr Variant defaultVariant = Variant::fastV2_1;
    static constexpr std::string_view modelsSubdirectory = "v3/fp16";
    // Written out in full: modelsSubdirectory, a slash, then the bundle's own name. Changing
    // defaultVariant or modelsSubdirectory doesn't alter this literal, so the three have to be
    // edited together.
    static constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
    // A stem, not a file name, and its last dot belongs to the version. Replacing the extension
    // would cut "v2.1" down to "v2"; the extension has to be appended.
    static constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";

    static std::string bundle(Variant variant);
    static std::string bundle(Variant variant, ModelPrecision precision);
    // Works back from a configuration to a bundle. A caller may hold settings that fit no variant,
    // so the result can be empty and has to be tested before use.
    static std::optional<std::string> bundle(const SortformerConfig& config);
    static std::string offlineBundle(ModelPrecision precision);
    // Being limited to fp16 variants, this set says nothing about whether an offline bundle or a
    // bundle of another precision is present; check those by the name that bundle or offlineBundle
    // returns.
    static const NameSet& requiredModels();  // the seven fp16 variant bundles
  };

  struct LSEEND {
    enum class Variant { ami, callhome, dihard2, dihard3 };
    // The stored value counts steps of 100 ms, so step300ms is 3 and value times 100 gives the
    // milliseconds.
    enum class StepSize {
      step100ms = 1,
      step200ms = 2,
      step300ms = 3,
      step400ms = 4,
      step500ms = 5
    };

    static const std::vector<Variant>& allVariants();
    static const std::vector<StepSize>& allSteps();
    static std::string_view shortName(Variant variant);
    static std::string_view description(Variant variant);  // also its name
    // Forwards to description, so the two can't drift apart. The overload that also takes a step
    // names one variant and step pair instead.
    static std::string_view name(Variant variant) { return description(variant); }
    static Repo repo(Variant variant);
    static std::string_view description(StepSize step);
    // The raw number is the enumerator's value, 1 to 5, not a time: 300 ms is 3, not 300. Prefer
    // this to a cast, because static_cast<StepSize>(7) compiles and yields a value that no
    // enumerator names.
    static std::optional<StepSize> stepSizeFromRaw(int raw);
    static std::string name(Variant variant, StepSize step);
    static std::string fileName(Variant variant, StepSize step);

    static constexpr Variant defaultVariant = Variant::dihard3;
    static constexpr StepSize defaultStep = StepSize::step100ms;
    // A vector because one variant and step pair can need more than one name; unlike a NameSet, it
    // keeps its order and doesn't drop duplicates.
    static std::vector<std::string> bundle(Variant variant, StepSize step);
    static std::vector<std::string> defaultBundle();
    // Covers 4 variants times 5 steps, 20 pairs, so it is far more than one model needs. To check
    // a single pair, use the names from bundle.
    static const NameSet& requiredModels();  // every variant with every step
  };

  struct PocketTTS {
    static constexpr std::string_view condStep = "cond_step";
    static constexpr std::string_view condPrefill = "cond_prefill";
    static constexpr std::string_view condPrefillAne = "cond_prefill_ane";
    static constexpr std::string_view flowlmStep = "flowlm_step";
    // The version is joined without an underscore, "flowlm_stepv2", whereas the "_ane" name below
    // has one.
    static constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
    static constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
    static constexpr std::string_view flowDecoder = "flow_decoder";
    static constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
    static constexpr std::string_view pocketState = "pocket_state";
    static constexpr std::string_view mimiDecoder = "mimi_decoder";
    // The value carries "v2" although the constant's name doesn't, so don't derive the file name
    // from the identifier.
    static constexpr std::string_view mimiEncoder = "mimi_encoderv2";
    // A folder, not a model bundle: it takes no extension and can't be loaded as a model.
    static constexpr std::string_view constantsBinDir = "constants_bin";
    static constexpr std::string_view condStepFile = "cond_step.mlmodelc";
    static constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
    static constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
    static constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
    static constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
    static constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
    static constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
    static constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
    static constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
    static constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";

    // These are function names, not file names, so they take no extension and don't belong in a
    // NameSet.
    struct StateFunction {
      static constexpr std::string_view writeState = "write_state";
      static constexpr std::string_view prefill = "prefill";
      static constexpr std::string_view generate = "generate";
    };

    // The constant and the precision choice share one name, so both are calls.
    static std::string flowlmStepFile();  // "flowlm_step.mlmodelc"
    static std::string flowlmStepFile(PocketTtsPrecision precision);
    static const NameSet& requiredModels();
    static NameSet requiredModels(PocketTtsPrecision precision);  // gpu placement
    // Placement counts as well as precision, since some models have separate bundles, such as
    // "flowlm_step_ane" beside "flowlm_step". A folder checked for one placement may lack files
    // that another needs, so pass the same pair here and when loading.
    static NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
  };

  struct StyleTTS2 {
    static constexpr std::string_view textEncoder = "text_encoder_fp16";
    static constexpr std::string_view bert = "bert_fp16";
    static constexpr std::string_view refEncoder = "ref_encoder_fp16";
    static constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
    static constexpr std::string_view durationPredictor = "duration_predictor_fp16";
    // Lacks the "_fp16" ending that the other stems in this struct have, so adding it by pattern
    // would give a name that doesn't match.
    static constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
    static constexpr std::string_view decoderPre = "decoder_pre_fp16";
    static constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
    static constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
    static constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
    // The size mark follows the precision, "bert_fp16_t64". Only bert and the diffusion sampler
    // have such sized names here, each for 64, 128 and 256.
    static constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
    static constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
    static constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
    static constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
    static constexpr std::string_view fusedDiffusionSamplerFile =
        "fused_diffusion_sampler_fp16.mlmodelc";
    static constexpr std::string_view fusedDiffusionSamplerT64File =
        "fused_diffusion_sampler_fp16_t64.mlmodelc";
    static constexpr std::string_view fusedDiffusionSamplerT128File =
        "fused_diffusion_sampler_fp16_t128.mlmodelc";
    static constexpr std::string_view fusedDiffusionSamplerT256File =
        "fused_diffusion_sampler_fp16_t256.mlmodelc";
    static constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
    static constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
    static constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
    static constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
    static const NameSet& requiredModels();
    static const NameSet& allModels();
    // The size has to match exactly and isn't rounded up: 100 gives an empty set, not the one for
    // 128. A test that all names in an empty set are present succeeds, so choose a valid size
    // first or treat empty as an error.
    static NameSet bucketModels(int forT);  // empty unless 64, 128 or 256
  };

  struct Supertonic3 {
    static constexpr std::string_view textEncoder = "TextEncoder";
    static constexpr std::string_view durationPredictor = "DurationPredictor";
    // Has no File constant because the file name depends on precision and bucket;
    // vectorEstimatorFile builds it.
    static constexpr std::string_view vectorEstimator = "VectorEstimator";
    static constexpr std::string_view vocoder = "Vocoder";
    static constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
    static constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
    static constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
    static constexpr std::string_view configFile = "tts.json";
    static constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
    static constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
    // These sizes differ from the 64, 128 and 256 of StyleTTS2::bucketModels: 64 is valid there
    // but not here, and 512 the other way round.
    static const std::vector<int>& aneBuckets();  // 128, 256, 512
    static const NameSet& requiredModels();
    static const NameSet& requiredFiles();
    static NameSet requiredFiles(const std::optional<std::string>& veVariant);
    static const NameSet& sharedModelFiles();
    static const NameSet& companionFiles();
    // The two optionals are independent, which gives four forms: plain, precision alone, bucket
    // alone, or both. The parameter type admits any int as a bucket, so take the value from
    // aneBuckets.
    static std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                           std::optional<int> bucket);
    // With neither argument this is the plain "VectorEstimator.mlmodelc".
    static std::string vectorEstimatorFile(
        const std::optional<std::string>& precisionSuffix = std::nullopt,
        std::optional<int> bucket = std::nullopt);
  };

  struct KokoroAne {
    // The constants in this struct already hold the extension although their names don't end in
    // File; adding it again would double it.
    static constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
    static constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
    static constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
    static constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
    static constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
    static constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
    static constexpr std::string_view tail = "KokoroTail.mlmodelc";
    static constexpr std::string_view vocab = "vocab.json";
    // Lies at the top of the repository folder, while the Zh and Ja defaults lie under "voices/".
    // Don't put that folder in front of all voice names alike.
    static constexpr std::string_view defaultVoiceFile = "af_heart.bin";
    static constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
    static constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
    static constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
    static const NameSet& requiredCoreMLModels();
    static const NameSet& requiredModels();
    // The Zh and Ja sets are separate functions, so the language has to be settled before the
    // check; the result of requiredModels doesn't stand in for either.
    static const NameSet& requiredModelsZh();
    static const NameSet& requiredModelsJa();
  };

  struct G2P {
    static constexpr std::string_view encoder = "G2PEncoder";
    static constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
    static constexpr std::string_view decoder = "G2PDecoder";
    static constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
    // A stem here, with the full name in vocabularyFile, whereas vocab in KokoroAne is already a
    // full name.
    static constexpr std::string_view vocabulary = "g2p_vocab";
    static constexpr std::string_view vocabularyFile = "g2p_vocab.json";
    static const NameSet& requiredModels();
  };

  // The "Multilingual" prefix keeps these bundles distinct from those of G2P, so the two families
  // don't clash by name.
  struct MultilingualG2P {
    static constexpr std::string_view encoder = "MultilingualG2PEncoder";
    static constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
    static constexpr std::string_view decoder = "MultilingualG2PDecoder";
    static constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
    static const NameSet& requiredModels();
  };

  // The files of `repo` that must be downloaded and present before its models
  // can be used; `variant` picks a precision, size or file where the
  // repository has a choice and is ignored elsewhere.
  static NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);
};

}  // namespace aurelo
