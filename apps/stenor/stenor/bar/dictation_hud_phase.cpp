/*
 * Builds the phases that carry data and turns a phase into its spoken sentence. Each factory sets
 * the kind and then fills the one member that belongs to it; the two readers switch on the kind to
 * learn which member they may look at.
 */
#include "stenor/bar/dictation_hud_phase.h"

namespace stenor {

std::string_view stageLabel(std::string_view stage) {
  if (stage == "cleaning") return "Cleaning up";
  if (stage == "inserting") return "Inserting";
  return "Transcribing";
}

DictationHUDPhase DictationHUDPhase::processing(std::string stage) {
  DictationHUDPhase phase(Kind::processing);
  phase.stage_ = std::move(stage);
  return phase;
}

DictationHUDPhase DictationHUDPhase::outcome(DictationReceipt receipt) {
  DictationHUDPhase phase(Kind::outcome);
  phase.receipt_ = std::move(receipt);
  return phase;
}

std::optional<std::string> DictationHUDPhase::announcement() const {
  switch (kind_) {
    case Kind::idle:
      return std::nullopt;
    case Kind::recording:
      return "Listening.";
    case Kind::processing:
      return std::string(stageLabel(stage_)) + ".";
    case Kind::outcome: {
      // Read without a check: only outcome() gives a phase this kind, and it always fills
      // receipt_.
      std::string text = receipt_->outcome.announcement();
      if (receipt_->note) text += " " + *receipt_->note;
      return text;
    }
  }
  return std::nullopt;
}

bool DictationHUDPhase::announcesDifferently(const DictationHUDPhase& other) const {
  // Past this line both phases have one kind, so the outcome case below finds a receipt on either
  // side.
  if (kind_ != other.kind_) return true;
  switch (kind_) {
    case Kind::processing:
      return stageLabel(stage_) != stageLabel(other.stage_);
    case Kind::outcome:
      return receipt_->id != other.receipt_->id;
    case Kind::idle:
    case Kind::recording:
      return false;
  }
  return false;
}

}  // namespace stenor
