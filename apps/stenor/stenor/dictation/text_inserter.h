#pragma once
// Putting dictated text into the application the user was working in, the
// way a user would: bring the target to the front, put the text on the
// clipboard as a lazily provided item, type the paste shortcut, watch
// whether the target asks for the text, and afterwards put the previous
// clipboard back, but only when nobody else touched it meanwhile. Whenever
// pasting is impossible or not taken up, the text is left on the clipboard
// and the result says why; when even the clipboard refuses the text (none
// is reachable), the result says it was not copied.
//
// Every system service comes through an InsertionEnvironment, so the
// sequence runs against a fake; SystemInsertionEnvironment is the live one
// (X11 in platform/input).
//
// TextInserter holds no state between calls; insert() runs on the calling
// thread and yields only inside InsertionEnvironment::wait(). It never
// throws on its own (an environment's exception passes through).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/thread_annotations.h"
#include "input/pasteboard.h"

namespace stenor {

struct InsertionTarget {
  std::int32_t pid = 0;
  std::string name;  // the application's name, "the app" when it has none
  std::optional<std::string> bundleIdentifier;
  bool operator==(const InsertionTarget&) const = default;
};

class InsertionResult {
 public:
  enum class Case { pasted, copiedSecureInput, copiedNoTarget, copiedNeedsAccessibility, notCopied };

  static InsertionResult pasted(std::string app) { return {Case::pasted, std::move(app)}; }
  static InsertionResult copiedSecureInput(std::optional<std::string> app) {
    return {Case::copiedSecureInput, std::move(app)};
  }
  static InsertionResult copiedNoTarget() { return {Case::copiedNoTarget, std::nullopt}; }
  static InsertionResult copiedNeedsAccessibility() { return {Case::copiedNeedsAccessibility, std::nullopt}; }
  // Not pasted, and the clipboard did not take the text either.
  static InsertionResult notCopied() { return {Case::notCopied, std::nullopt}; }

  Case kind() const { return kind_; }
  // The target's name for pasted and copiedSecureInput.
  const std::optional<std::string>& app() const { return app_; }
  bool operator==(const InsertionResult&) const = default;

 private:
  InsertionResult(Case kind, std::optional<std::string> app) : kind_(kind), app_(std::move(app)) {}
  Case kind_;
  std::optional<std::string> app_;
};

// The stage and message of a paste result on the status channel:
// `pastedStage` with "Pasted into the focused app and restored the
// clipboard", or "paste-fallback" with the reason.
struct InsertionStatus {
  std::string stage;
  std::string message;
  bool operator==(const InsertionStatus&) const = default;
};
InsertionStatus insertionStatus(const InsertionResult& result, const std::string& pastedStage);

// The system services of one insertion. Implemented by reference types that
// live at least as long as the inserters using them.
class InsertionEnvironment {
 public:
  virtual ~InsertionEnvironment() = default;
  virtual input::Pasteboard& pasteboard() = 0;
  // The running application with that process id, else none.
  virtual std::optional<InsertionTarget> target(std::int32_t pid) = 0;
  // Whether synthetic keystrokes may be posted.
  virtual bool isAccessibilityTrusted() = 0;
  virtual std::optional<std::int32_t> frontmostProcessID() = 0;
  // Brings all windows of `pid` forward; nothing when there is no such app.
  virtual void activate(std::int32_t pid) = 0;
  // Seconds of monotonic time. May be called from the pasteboard's thread.
  virtual double uptime() = 0;
  virtual bool isSecureInputEnabled() = 0;
  // Types the paste shortcut; false when it cannot.
  virtual bool postPasteShortcut() = 0;
  virtual void wait(double seconds) = 0;
};

// Types by which clipboard-history tools know to keep an item out of their
// history: the two nspasteboard.org markers, and the hint that Klipper,
// CopyQ and the other freedesktop clipboard managers honour, whose data is
// passwordManagerHintValue.
struct PasteboardMarker {
  static constexpr const char* transient = "org.nspasteboard.TransientType";
  static constexpr const char* concealed = "org.nspasteboard.ConcealedType";
  static constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";
  static constexpr const char* passwordManagerHintValue = "secret";
};

// The clipboard's items as they were, to be put back later.
struct PasteboardSnapshot {
  using Representation = input::Pasteboard::Representation;
  std::vector<std::vector<Representation>> items;

  static PasteboardSnapshot capture(input::Pasteboard& pasteboard);
  // Clears the clipboard and writes the items back (an empty snapshot leaves
  // it cleared); returns the change count afterwards.
  long restore(input::Pasteboard& pasteboard) const;
  bool operator==(const PasteboardSnapshot&) const = default;
};

// The lazily provided item of one insertion: counts every request for the
// text and when the last one came. Thread-safe (requests arrive on the
// pasteboard's thread).
class PastePromise final : public input::PasteboardDataProvider,
                           public std::enable_shared_from_this<PastePromise> {
 public:
  // `uptime` stamps the requests (the environment's clock).
  PastePromise(std::string text, std::function<double()> uptime);

  // Clears the clipboard and puts the promised item on it: plain text only,
  // with every PasteboardMarker. Returns the change count right after, or
  // none when the clipboard did not take the item.
  std::optional<long> write(input::Pasteboard& pasteboard);
  void pasteboard(input::Pasteboard& pasteboard, input::PasteboardItem& item, const std::string& type) override;

  int requests() const;
  std::optional<double> lastRequest() const;

 private:
  const std::string text_;
  const std::function<double()> uptime_;
  mutable std::mutex lock_;
  int requests_ GUARDED_BY(lock_) = 0;
  std::optional<double> lastRequest_ GUARDED_BY(lock_);
};

class TextInserter {
 public:
  // In seconds. Every inserter of the system uses these values.
  struct Timing {
    double activation = 1.0;   // for the target to come to the front
    double consumption = 1.2;  // for the target to ask for the text
    double settle = 0.25;      // quiet time after the last request before the restore
    double poll = 0.015;       // between checks
  };

  explicit TextInserter(std::shared_ptr<InsertionEnvironment> environment);
  TextInserter(std::shared_ptr<InsertionEnvironment> environment, Timing timing);

  InsertionResult insert(const std::string& text, std::optional<std::int32_t> targetPID);

 private:
  bool bringToFront(const InsertionTarget& target);
  bool awaitFirstRequest(const PastePromise& promise);
  void awaitSettle(const PastePromise& promise);
  // Puts the plain text on the clipboard: `fallback` when it took it, else
  // notCopied.
  InsertionResult copyInstead(const std::string& text, InsertionResult fallback);

  std::shared_ptr<InsertionEnvironment> environment_;
  Timing timing_;
};

}  // namespace stenor
