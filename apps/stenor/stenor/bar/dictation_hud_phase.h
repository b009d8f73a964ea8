#pragma once
// DictationHUDPhase: which of its four faces the dictation bar shows:
// resting (idle), listening (recording), working on the text (processing,
// with the pipeline's stage word) or reporting how the dictation ended
// (outcome, with its receipt). It also carries the sentence a screen reader
// speaks for the phase and the rule for when a change is worth saying aloud.
// A plain value, safe to share.

#include <optional>
#include <string>
#include <string_view>

#include "stenor/dictation/dictation_outcome.h"

namespace stenor {

class DictationHUDPhase {
 public:
  enum class Kind { idle, recording, processing, outcome };

  static DictationHUDPhase idle() { return DictationHUDPhase(Kind::idle); }
  static DictationHUDPhase recording() { return DictationHUDPhase(Kind::recording); }
  static DictationHUDPhase processing(std::string stage);
  static DictationHUDPhase outcome(DictationReceipt receipt);

  Kind kind() const { return kind_; }
  // The pipeline stage word of `processing` ("" otherwise).
  const std::string& stage() const { return stage_; }
  // The receipt of `outcome`.
  const std::optional<DictationReceipt>& receipt() const { return receipt_; }

  // What a screen reader says; absent for idle.
  std::optional<std::string> announcement() const;
  // Whether moving from `other` to this phase deserves a new announcement:
  // stage labels and receipt ids are compared, not stage words and receipts.
  bool announcesDifferently(const DictationHUDPhase& other) const;

  // Case by case: stages by their text, receipts member by member.
  friend bool operator==(const DictationHUDPhase&, const DictationHUDPhase&) = default;

 private:
  explicit DictationHUDPhase(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string stage_;
  std::optional<DictationReceipt> receipt_;
};

// "Cleaning up" for "cleaning", "Inserting" for "inserting", "Transcribing"
// for every other stage word, the empty one included.
std::string_view stageLabel(std::string_view stage);

}  // namespace stenor
