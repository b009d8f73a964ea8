/*
 * Builds the ways a dictation can end and words each one as a short title and a spoken sentence.
 * Each factory sets the kind and fills the members that go with it; title() and announcement()
 * then switch on the kind to choose what to read. A failure's optional action is worded by
 * OutcomeAction::title(), which announcement() sets into its own sentence.
 */
#include "stenor/bar/dictation_outcome.h"

namespace stenor {

std::string OutcomeAction::title() const {
  switch (kind_) {
    case Kind::allowAccessibility:
    case Kind::openMicrophoneSettings:
      return "Allow";
    case Kind::useMicrophone:
      // A device named "USB" gives "Use USB".
      return "Use " + deviceName_;
    case Kind::openVantle:
      return "Open Vantle";
    case Kind::restartVantle:
      return "Restart";
  }
  return {};
}

DictationOutcome DictationOutcome::inserted(std::string app, std::int64_t words) {
  DictationOutcome outcome(Kind::inserted);
  outcome.app_ = std::move(app);
  outcome.words_ = words;
  return outcome;
}

DictationOutcome DictationOutcome::copied(std::int64_t words) {
  DictationOutcome outcome(Kind::copied);
  // Kept but not worded: in this file words_ is read only by announcement(), for the inserted
  // kind.
  outcome.words_ = words;
  return outcome;
}

DictationOutcome DictationOutcome::copiedNoTarget(std::int64_t words) {
  DictationOutcome outcome(Kind::copiedNoTarget);
  outcome.words_ = words;
  return outcome;
}

DictationOutcome DictationOutcome::copiedSecureInput(std::optional<std::string> app) {
  DictationOutcome outcome(Kind::copiedSecureInput);
  // The app may be absent here; neither text for this kind mentions it.
  outcome.app_ = std::move(app);
  return outcome;
}

DictationOutcome DictationOutcome::saved(std::int64_t words) {
  DictationOutcome outcome(Kind::saved);
  outcome.words_ = words;
  return outcome;
}

DictationOutcome DictationOutcome::failed(std::string message, std::optional<OutcomeAction> action) {
  DictationOutcome outcome(Kind::failed);
  outcome.message_ = std::move(message);
  outcome.action_ = std::move(action);
  return outcome;
}

DictationOutcome DictationOutcome::nothingHeard() { return DictationOutcome(Kind::nothingHeard); }

std::string DictationOutcome::title() const {
  switch (kind_) {
    case Kind::inserted:
      return "Inserted into " + app_.value_or("");
    case Kind::copied:
      return "Copied";
    case Kind::copiedNoTarget:
      return "Copied, no text field";
    case Kind::copiedSecureInput:
      return "Copied, secure field";
    case Kind::saved:
      return "Saved to history";
    case Kind::failed:
      return message_;
    case Kind::nothingHeard:
      return "Nothing heard";
  }
  return {};
}

std::string DictationOutcome::announcement() const {
  switch (kind_) {
    case Kind::inserted: {
      // Only 1 takes the singular: 1 gives "Inserted 1 word into Notes.", 0 gives "Inserted 0
      // words into Notes."
      const std::int64_t count = words_.value_or(0);
      return "Inserted " + std::to_string(count) + (count == 1 ? " word" : " words") + " into " +
             app_.value_or("") + ".";
    }
    case Kind::copied:
      return "Copied to the clipboard.";
    case Kind::copiedNoTarget:
      return "No text field was focused. Copied; press Command V to paste.";
    case Kind::copiedSecureInput:
      return "A secure field is focused. Copied; press Command V to paste.";
    case Kind::saved:
      return "Saved to history.";
    case Kind::failed:
      // Without an action the message is spoken as it stands. With one, a full stop is added after
      // it, so a message that already ends in one would get two.
      if (!action_) return message_;
      return message_ + ". " + action_->title() + " is available.";
    case Kind::nothingHeard:
      return "Nothing heard.";
  }
  return {};
}

}  // namespace stenor
