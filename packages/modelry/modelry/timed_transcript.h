#pragma once
// The timed transcript: a transcript with every word's start and end time,
// the one format in which a word-timed result travels between the speech
// backend and the agent. Nothing in it is trusted before validate() passes:
// timings must be complete, in order, and spell out the transcript's text.
//
// Plain values; safe to share between threads once built.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace modelry {

struct TranscribedWord {
  std::string text;  // as written in the transcript, punctuation attached
  int64_t startMs = 0;
  int64_t endMs = 0;

  friend bool operator==(const TranscribedWord&, const TranscribedWord&) = default;
};

class TimedTranscript {
 public:
  // The one way a transcript's timings can fail.
  class TimingError : public foundation::Error {
   public:
    enum class Case { incomplete };
    Case errorCase() const { return Case::incomplete; }
    std::string description() const override;
    std::string domain() const override { return "Modelry.TimedTranscript.TimingError"; }
    int code() const override { return 0; }
  };

  // Validates `text` and `words` as a version-1 transcript; throws TimingError.
  TimedTranscript(std::string text, std::vector<TranscribedWord> words);

  // Throws TimingError when any rule fails: version 1, at least one word,
  // each word non-blank with 0 <= startMs <= endMs, starts never decreasing,
  // and the text equal to the joined words once all whitespace is removed
  // (compared by canonical equivalence).
  void validate() const;

  // Builds a validated transcript from whisper-cli's full JSON output.
  // A JSON syntax error passes through as foundation::JSONError; every
  // structural fault is TimingError.
  static TimedTranscript whisperJSON(std::string_view bytes);

  // The document: {"schemaVersion","text","words":[{"text","startMs","endMs"}]},
  // one line. decode() does not validate; it throws foundation::JSONError for
  // a missing key or a value of the wrong type.
  std::string encode() const;
  static TimedTranscript decode(std::string_view bytes);

  // Writes encode() to `path` atomically, owner-only (0600; folders it creates 0700).
  void write(const std::filesystem::path& path) const;
  // Reads and decodes `path` (not validated).
  static TimedTranscript read(const std::filesystem::path& path);

  int64_t schemaVersion() const { return schemaVersion_; }
  const std::string& text() const { return text_; }
  const std::vector<TranscribedWord>& words() const { return words_; }

 private:
  TimedTranscript(int64_t schemaVersion, std::string text, std::vector<TranscribedWord> words)
      : schemaVersion_(schemaVersion), text_(std::move(text)), words_(std::move(words)) {}

  int64_t schemaVersion_ = 1;
  std::string text_;
  std::vector<TranscribedWord> words_;
};

}  // namespace modelry
