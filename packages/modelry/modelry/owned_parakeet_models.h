#pragma once
// OwnedParakeetModels: a Parakeet TDT model folder that the desktop
// application installed ("Models"), recognised by the files it holds and
// loaded into an aurelo::AsrModels bundle. Nothing is downloaded, written or
// compiled: the folder is only read, and an incomplete one fails with a
// message that tells the user to reinstall it.
//
// Stateless; every function may run on any thread, and loads of different
// folders are independent.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "aurelo/asr/parakeet/asr_models.h"
#include "foundation/error.h"

namespace modelry {

// A failure of the owned-model loader itself; file, JSON and model-loading
// errors pass through as they are.
class OwnedSpeechModelError : public foundation::Error {
 public:
  explicit OwnedSpeechModelError(std::optional<std::string> errorDescription)
      : errorDescription(std::move(errorDescription)) {}
  std::string description() const override { return errorDescription.value_or(""); }
  std::string domain() const override { return "Modelry.OwnedSpeechModelError"; }
  int code() const override { return 0; }

  std::optional<std::string> errorDescription;
};

struct OwnedParakeetModels {
  // The model generations, told apart only by which files are present.
  enum class Layout {
    v3,                 // joint "JointDecisionv3"
    v2,
    tdtCtc110m,         // no separate encoder
    japanese,           // "Decoderv2", "Jointerv2", "vocab.json"
    v3SharedJointName,  // v3 whose joint has the v2 name (8192-entry vocabulary)
  };

  OwnedParakeetModels() = delete;

  // The layout of `of`, or none for a folder that is not recognised. Reads
  // only file existence and, for a folder with both "JointDecision" and
  // "Encoder", the vocabulary's entry count.
  static std::optional<Layout> layout(const std::filesystem::path& of);

  // Loads the folder's models (encoder, preprocessor, decoder, joint, one
  // after another) and vocabulary. Throws OwnedSpeechModelError, or the file
  // system's, the JSON reader's or the model loader's error.
  static aurelo::AsrModels load(const std::filesystem::path& from);

  // The number of top-level entries of the JSON array or object in the file,
  // or none when it cannot be read, is no JSON or holds neither. Never throws.
  static std::optional<std::size_t> vocabularySize(const std::filesystem::path& url);

  // The engine generation a layout hands on.
  static aurelo::AsrModelVersion engineVersion(Layout layout);
};

}  // namespace modelry
