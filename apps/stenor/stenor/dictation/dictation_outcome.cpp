/*
 * Builds dictation outcomes and derives from each one its short title, spoken sentence, JSON kind
 * word and receipt. The factories fill only the fields their case uses, and every text is computed
 * on demand from the kind and those fields. A receipt wraps one outcome and combines these texts
 * with its own id, session, note and time. The word counter stands apart: its result is a number
 * that callers can pass to the factories.
 */
#include "stenor/dictation/dictation_outcome.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

#include "stenor/foundation/json_value.h"

namespace stenor {
namespace {

using foundation::JSONObject;
using foundation::JSONValue;

// 0x9E3779B97F4A7C15 spreads the bits of one value before the next is mixed in.
std::size_t mix(std::size_t seed, std::size_t value) {
  // Shifting the seed makes the order of mixing matter, so a device id and name that trade places
  // generally hash differently. Unsigned overflow wraps and is harmless here.
  return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

std::string OutcomeAction::title() const {
  // There is no default case, so compilers that check switches can report an enumerator left out.
  // The empty string below covers only values outside the enumeration.
  switch (kind_) {
    case Kind::allowAccessibility:
    case Kind::openMicrophoneSettings:
      return "Allow";
    case Kind::useMicrophone:
      return "Use " + deviceName_;
    case Kind::openVantle:
      return "Open Vantle";
    case Kind::restartVantle:
      return "Restart";
  }
  return {};
}

// Two actions share the title "Allow", so the id is what tells them apart for a reader of the
// JSON.
std::string OutcomeAction::id() const {
  switch (kind_) {
    case Kind::allowAccessibility:
      return "allow-accessibility";
    case Kind::openMicrophoneSettings:
      return "open-microphone-settings";
    case Kind::useMicrophone:
      return "use-microphone";
    case Kind::openVantle:
      return "open-vantle";
    case Kind::restartVantle:
      return "restart-vantle";
  }
  return {};
}

JSONValue OutcomeAction::json() const {
  JSONObject object{{"id", id()}, {"title", title()}};
  // The member is left out, not set to null, for the other actions.
  if (kind_ == Kind::useMicrophone) object["deviceId"] = deviceId_;
  return object;
}

DictationOutcome DictationOutcome::inserted(std::string app, std::int64_t words) {
  DictationOutcome outcome(Kind::inserted);
  outcome.app_ = std::move(app);
  outcome.words_ = words;
  return outcome;
}

DictationOutcome DictationOutcome::copied(std::int64_t words) {
  DictationOutcome outcome(Kind::copied);
  outcome.words_ = words;
  return outcome;
}

DictationOutcome DictationOutcome::copiedNoTarget(std::int64_t words) {
  DictationOutcome outcome(Kind::copiedNoTarget);
  outcome.words_ = words;
  return outcome;
}

// This case takes no word count, so words() stays empty and the receipt writes null for it. The
// application may be unknown.
DictationOutcome DictationOutcome::copiedSecureInput(std::optional<std::string> app) {
  DictationOutcome outcome(Kind::copiedSecureInput);
  outcome.app_ = std::move(app);
  return outcome;
}

DictationOutcome DictationOutcome::saved(std::int64_t words) {
  DictationOutcome outcome(Kind::saved);
  outcome.words_ = words;
  return outcome;
}

// The message is both the title and the start of the announcement. It is best passed without a
// closing full stop, because the announcement adds one before naming an action.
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
      // Only a count of exactly 1 takes the singular; 0 reads "0 words".
      const std::int64_t count = words_.value_or(0);
      return "Inserted " + std::to_string(count) + (count == 1 ? " word" : " words") + " into " +
             app_.value_or("") + ".";
    }
    case Kind::copied:
      return "Copied to the clipboard.";
    case Kind::copiedNoTarget:
      return "No text field was focused. Copied; press Ctrl+V to paste.";
    case Kind::copiedSecureInput:
      return "A secure field is focused. Copied; press Ctrl+V to paste.";
    case Kind::saved:
      return "Saved to history.";
    case Kind::failed:
      if (!action_) return message_;
      // "USB Mic disconnected" with an action titled "Use Laptop" is spoken as "USB Mic
      // disconnected. Use Laptop is available."
      return message_ + ". " + action_->title() + " is available.";
    case Kind::nothingHeard:
      return "Nothing heard.";
  }
  return {};
}

// These words are written into the receipt's JSON, so changing one changes what its readers see.
std::string DictationOutcome::kindWord() const {
  switch (kind_) {
    case Kind::inserted:
      return "inserted";
    case Kind::copied:
      return "copied";
    case Kind::copiedNoTarget:
      return "copiedNoTarget";
    case Kind::copiedSecureInput:
      return "copiedSecureInput";
    case Kind::saved:
      return "saved";
    case Kind::failed:
      return "failed";
    case Kind::nothingHeard:
      return "nothingHeard";
  }
  return {};
}

std::int64_t DictationOutcome::wordCount(std::string_view text) {
  // The break iterator refers to this string instead of copying it, so the string has to stay
  // alive and unchanged until the loop ends.
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  // The root locale keeps the count independent of the user's language settings.
  std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  // Without a break iterator the count is 0, the same answer as for a text without words.
  if (U_FAILURE(status)) return 0;
  words->setText(unicode);
  std::int64_t count = 0;
  // Each call moves to the end of the next segment, and the rule status describes the segment just
  // passed. "Hello, world." splits into "Hello", a comma, a space, "world" and a full stop, of
  // which two count.
  for (int32_t end = words->next(); end != icu::BreakIterator::DONE; end = words->next()) {
    // Segments of spaces and punctuation carry the status "none".
    if (words->getRuleStatus() >= UBRK_WORD_NONE_LIMIT) ++count;
  }
  return count;
}

JSONValue DictationReceipt::json() const {
  const DictationOutcome::Kind kind = outcome.kind();
  using Kind = DictationOutcome::Kind;
  // A default JSONValue is null, so appName and action stay null unless their case fills them in.
  JSONValue appName;
  if (kind == Kind::inserted || kind == Kind::copiedSecureInput) appName = orNull(outcome.app());
  const std::optional<std::string> keycap = receiptKeycap(kind);
  JSONValue action;
  // Both conditions are needed, since a failure may come without an action.
  if (kind == Kind::failed && outcome.action()) action = outcome.action()->json();
  return JSONObject{{"id", id},
                    {"kind", outcome.kindWord()},
                    {"title", outcome.title()},
                    {"sessionId", orNull(sessionId)},
                    {"appName", appName},
                    {"words", outcome.words() ? JSONValue(*outcome.words()) : JSONValue()},
                    {"keycap", orNull(keycap)},
                    {"action", action},
                    {"note", orNull(note)},
                    {"createdAt", foundation::iso8601(createdAt)}};
}

// Saved, failed and nothing heard have no key, which the receipt shows as a null keycap.
std::optional<std::string> receiptKeycap(DictationOutcome::Kind kind) {
  using Kind = DictationOutcome::Kind;
  if (kind == Kind::inserted) return "⌘Z";
  if (kind == Kind::copied || kind == Kind::copiedNoTarget || kind == Kind::copiedSecureInput) return "⌘V";
  return std::nullopt;
}

std::string keycapLabel(std::string_view keycap) {
  if (keycap == "⌘V") return "Ctrl+V";
  if (keycap == "⌘Z") return "Ctrl+Z";
  return std::string(keycap);
}

}  // namespace stenor

// Equal actions must hash alike, so this reads only fields that equality also compares. The device
// strings are skipped for the other kinds, where they are always empty.
std::size_t std::hash<stenor::OutcomeAction>::operator()(const stenor::OutcomeAction& action) const noexcept {
  std::size_t seed = std::hash<int>()(static_cast<int>(action.kind()));
  if (action.kind() == stenor::OutcomeAction::Kind::useMicrophone) {
    // mix sits in an unnamed namespace inside stenor, so the qualified name reaches it from this
    // file only.
    seed = stenor::mix(seed, std::hash<std::string>()(action.deviceId()));
    seed = stenor::mix(seed, std::hash<std::string>()(action.deviceName()));
  }
  return seed;
}
