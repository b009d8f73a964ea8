#pragma once
// DictationPreferences: the user's dictation settings, kept in
// "dictation-preferences.json" in the status directory (compact, all eight
// keys, no version key; read through the versioned state-file loader as
// format 0). Every key is optional when reading: absent or null takes the
// default; a wrong type or an unknown enumeration text makes the document
// unreadable. Read afresh on every use, nothing cached; plain values, safe to
// use from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "stenor/foundation/json_decoding.h"

namespace stenor {

namespace fs = std::filesystem;

struct DictationPreferences {
  enum class Cleanup { autoMode, off, light, balanced, smart };  // "auto", "off", ...
  enum class Formatting { singleParagraph, preserve };             // "single-paragraph", "preserve"
  enum class Output { paste, copy };
  enum class Memory { release, warm };

  Cleanup cleanup = Cleanup::autoMode;
  Formatting formatting = Formatting::singleParagraph;
  Output output = Output::paste;
  Memory memory = Memory::warm;
  std::int64_t idleSeconds = 300;          // 60, 300 or 900
  bool showMenuBarIcon = true;
  std::int64_t maxRecordingSeconds = 600;  // 300, 600, 1200 or 1800
  std::string language = "auto";           // "auto", "system" or a language tag

  friend bool operator==(const DictationPreferences&, const DictationPreferences&) = default;

  JSONValue toJSON() const;
  static DictationPreferences fromJSON(const JSONValue& value);  // throws DecodingError

  // The persisted preferences, else the defaults. Never fails.
  static DictationPreferences load(const std::optional<fs::path>& statusDir);
  // The preferences read from the document; absent when there is no
  // directory or no usable document (an unusable one is moved aside).
  static std::optional<DictationPreferences> loadPersisted(const std::optional<fs::path>& statusDir);
  // Validates, creates the directory and writes the document atomically.
  // Throws SpikeError.socketFailed when invalid or without a directory,
  // PlatformError when writing fails (the old document stays).
  void persist(const std::optional<fs::path>& statusDir) const;

  bool isValid() const;
  // "auto", "system", or a whole match of ^[a-z]{2,3}(-[A-Za-z0-9]{2,8})*$.
  static bool isValidLanguage(std::string_view language);

  // The lower-case language code recognition is to use; absent for automatic
  // detection. "system" takes the first of `preferredLanguages`.
  std::optional<std::string> resolvedLanguageCode(const std::vector<std::string>& preferredLanguages) const;

  // The transcript trimmed, and with `singleParagraph` every run of white
  // space (line breaks included) made one space.
  std::string format(std::string_view text) const;
};

// The stored texts of the enumerations, and the cases they name (absent for
// any other text).
std::string_view storedText(DictationPreferences::Cleanup value);
std::string_view storedText(DictationPreferences::Formatting value);
std::string_view storedText(DictationPreferences::Output value);
std::string_view storedText(DictationPreferences::Memory value);
std::optional<DictationPreferences::Cleanup> cleanupFromText(std::string_view text);
std::optional<DictationPreferences::Formatting> formattingFromText(std::string_view text);
std::optional<DictationPreferences::Output> outputFromText(std::string_view text);
std::optional<DictationPreferences::Memory> memoryFromText(std::string_view text);

}  // namespace stenor
