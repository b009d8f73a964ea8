#pragma once
// How a dictation ended, as the dictation bar shows and speaks it:
// DictationOutcome (what happened), OutcomeAction (the one-click remedy
// offered with a failure or a bar warning) and DictationReceipt (one
// numbered outcome of one session).
//
// Here are the cases with their payloads, the texts the bar shows and
// speaks, the word count of a delivered text, the JSON the contract embeds,
// and value equality and hashing. Carrying an action out is the dictation
// core's (stenor/dictation/outcome_action_perform.h). Plain immutable
// values, safe to share.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "foundation/time_stamp.h"

namespace stenor {

class OutcomeAction {
 public:
  // In declaration order.
  enum class Kind { allowAccessibility, openMicrophoneSettings, useMicrophone, openVantle, restartVantle };

  static OutcomeAction allowAccessibility() { return OutcomeAction(Kind::allowAccessibility); }
  static OutcomeAction openMicrophoneSettings() { return OutcomeAction(Kind::openMicrophoneSettings); }
  static OutcomeAction useMicrophone(std::string id, std::string name) {
    OutcomeAction action(Kind::useMicrophone);
    action.deviceId_ = std::move(id);
    action.deviceName_ = std::move(name);
    return action;
  }
  static OutcomeAction openVantle() { return OutcomeAction(Kind::openVantle); }
  static OutcomeAction restartVantle() { return OutcomeAction(Kind::restartVantle); }

  Kind kind() const { return kind_; }
  // The device of `useMicrophone` ("" for the other cases).
  const std::string& deviceId() const { return deviceId_; }
  const std::string& deviceName() const { return deviceName_; }

  // The button's text: "Allow", "Use <name>", "Open Vantle", "Restart".
  std::string title() const;
  // "allow-accessibility", "open-microphone-settings", "use-microphone",
  // "open-vantle" or "restart-vantle".
  std::string id() const;
  // {"id", "title"}, and "deviceId" (the device, not the action) for useMicrophone.
  foundation::JSONValue json() const;

  friend bool operator==(const OutcomeAction&, const OutcomeAction&) = default;

 private:
  explicit OutcomeAction(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string deviceId_;
  std::string deviceName_;
};

class DictationOutcome {
 public:
  enum class Kind { inserted, copied, copiedNoTarget, copiedSecureInput, saved, failed, nothingHeard };

  static DictationOutcome inserted(std::string app, std::int64_t words);
  static DictationOutcome copied(std::int64_t words);
  static DictationOutcome copiedNoTarget(std::int64_t words);
  static DictationOutcome copiedSecureInput(std::optional<std::string> app);
  static DictationOutcome saved(std::int64_t words);
  static DictationOutcome failed(std::string message, std::optional<OutcomeAction> action);
  static DictationOutcome nothingHeard();

  Kind kind() const { return kind_; }
  // `inserted` always has one; `copiedSecureInput` may.
  const std::optional<std::string>& app() const { return app_; }
  // The word count of `inserted`, `copied`, `copiedNoTarget` and `saved`.
  std::optional<std::int64_t> words() const { return words_; }
  // The failure text of `failed` ("" otherwise).
  const std::string& message() const { return message_; }
  const std::optional<OutcomeAction>& action() const { return action_; }

  // The bar's short line.
  std::string title() const;
  // The sentence a screen reader speaks; never empty.
  std::string announcement() const;
  // The case's name ("inserted", "copiedNoTarget", ...): the JSON kind word.
  std::string kindWord() const;

  // The words of `text` by Unicode word boundaries; runs of only spaces or
  // punctuation are not words.
  static std::int64_t wordCount(std::string_view text);

  friend bool operator==(const DictationOutcome&, const DictationOutcome&) = default;

 private:
  explicit DictationOutcome(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<std::string> app_;
  std::optional<std::int64_t> words_;
  std::string message_;
  std::optional<OutcomeAction> action_;
};

struct DictationReceipt {
  std::int64_t id = 0;  // increasing per receipt; the first of a process is 1
  std::optional<std::string> sessionId;
  DictationOutcome outcome = DictationOutcome::nothingHeard();
  std::optional<std::string> note;
  foundation::SystemTime createdAt;

  // The ten members the contract's state documents embed: "id", "kind",
  // "title", "sessionId", "appName", "words", "keycap", "action", "note" and
  // "createdAt" (whole seconds, UTC), absent values as null.
  foundation::JSONValue json() const;

  friend bool operator==(const DictationReceipt&, const DictationReceipt&) = default;
};

// The key a receipt of `kind` points to, as its "keycap" member keeps it for
// the programs that read it: "⌘Z" (undo) after a paste, "⌘V" (paste) when
// the text waits on the clipboard; none for the other outcomes.
std::optional<std::string> receiptKeycap(DictationOutcome::Kind kind);

// A stored key cap as the key a person presses here: the agent pastes with
// Control+V and undoes with Control+Z, so "⌘V" reads "Ctrl+V" and "⌘Z"
// "Ctrl+Z"; any other text stays.
std::string keycapLabel(std::string_view keycap);

}  // namespace stenor

// The case's index in declaration order, then the device of useMicrophone.
template <>
struct std::hash<stenor::OutcomeAction> {
  std::size_t operator()(const stenor::OutcomeAction& action) const noexcept;
};
