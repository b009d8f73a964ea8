#pragma once
// PocketTtsConstantsLoader: reads a PocketTTS language pack's
// "constants_bin" folder (BOS embedding, text embedding table, SentencePiece
// model, optional BOS-before-voice vector) and shipped voice files (the
// voice name + ".safetensors": per-layer attention caches and offsets).
//
// Stateless; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <string>

#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/tts/pocket/pocket_tts_constants_bundle.h"
#include "aurelo/tts/pocket/pocket_tts_voice_data.h"
#include "foundation/error.h"

namespace aurelo {

struct PocketTtsConstantsLoader {
  class LoadError : public foundation::Error {
   public:
    enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    static LoadError fileNotFound(std::string label) { return LoadError(Kind::fileNotFound, std::move(label), 0, 0); }
    static LoadError invalidSize(std::string label, std::int64_t expected, std::int64_t actual) {
      return LoadError(Kind::invalidSize, std::move(label), expected, actual);
    }
    static LoadError malformed(std::string message) { return LoadError(Kind::malformed, std::move(message), 0, 0); }
    static LoadError tokenizerLoadFailed(std::string description) {
      return LoadError(Kind::tokenizerLoadFailed, std::move(description), 0, 0);
    }

    Kind kind() const { return kind_; }
    // The label, message or tokenizer error text of the case.
    const std::string& text() const { return text_; }
    std::int64_t expected() const { return expected_; }  // invalidSize only
    std::int64_t actual() const { return actual_; }      // invalidSize only

    // No wording of its own: the generic text of an error without a description.
    std::string description() const override;
    std::string domain() const override { return "Aurelo.PocketTtsConstantsLoader.LoadError"; }
    int code() const override { return static_cast<int>(kind_); }

   private:
    LoadError(Kind kind, std::string text, std::int64_t expected, std::int64_t actual)
        : kind_(kind), text_(std::move(text)), expected_(expected), actual_(actual) {}

    Kind kind_;
    std::string text_;
    std::int64_t expected_;
    std::int64_t actual_;
  };

  // Reads languageRoot/"constants_bin". Throws LoadError or a file error.
  static PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);
  // Reads languageRoot/"constants_bin"/<sanitised voice>.safetensors.
  static PocketTtsVoiceData loadVoice(const std::string& voice, const std::filesystem::path& languageRoot);
};

}  // namespace aurelo
