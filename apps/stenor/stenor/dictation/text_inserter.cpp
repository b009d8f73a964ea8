/*
 * Runs a paste as a sequence of checks, a clipboard swap and timed polling, with a plain copy as
 * the way out of each failed step. insert() saves the clipboard, writes a PastePromise and types
 * the shortcut. The promise then records requests for its text, and insert() polls those records
 * to learn whether the target took it and when it went quiet. The pasteboard's change count, taken
 * right after the write, is what later shows whether the clipboard still holds the promised item.
 */
#include "stenor/dictation/text_inserter.h"

#include <chrono>

namespace stenor {

PasteboardSnapshot PasteboardSnapshot::capture(input::Pasteboard& pasteboard) {
  PasteboardSnapshot snapshot;
  // An item without any representation is dropped, since putting it back would add an empty item.
  for (auto& item : pasteboard.readItems())
    if (!item.empty()) snapshot.items.push_back(std::move(item));
  return snapshot;
}

long PasteboardSnapshot::restore(input::Pasteboard& pasteboard) const {
  pasteboard.clearContents();
  if (!items.empty()) {
    // Items are rebuilt from the saved bytes, keeping their grouping and the order of types. The
    // snapshot itself stays unchanged and can be restored again.
    std::vector<input::PasteboardItem> rebuilt;
    for (const auto& item : items) {
      input::PasteboardItem copy;
      for (const auto& representation : item) copy.setData(representation.type, representation.data);
      rebuilt.push_back(std::move(copy));
    }
    pasteboard.writeObjects(std::move(rebuilt));
  }
  return pasteboard.changeCount();
}

PastePromise::PastePromise(std::string text, std::function<double()> uptime)
    : text_(std::move(text)), uptime_(std::move(uptime)) {}

std::optional<long> PastePromise::write(input::Pasteboard& pasteboard) {
  pasteboard.clearContents();
  input::PasteboardItem item;
  // shared_from_this() needs the promise to be owned by a shared_ptr already; on a plain object it
  // throws std::bad_weak_ptr.
  item.setDataProvider(shared_from_this(), {input::kPlainTextType});
  item.setData(PasteboardMarker::transient, "");
  item.setData(PasteboardMarker::concealed, "");
  item.setData(PasteboardMarker::passwordManagerHint, PasteboardMarker::passwordManagerHintValue);
  std::vector<input::PasteboardItem> items;
  items.push_back(std::move(item));
  if (!pasteboard.writeObjects(std::move(items))) return std::nullopt;
  // Taken after clearing and writing, so that both of these changes are included and a later
  // difference means another change.
  return pasteboard.changeCount();
}

void PastePromise::pasteboard(input::Pasteboard&, input::PasteboardItem& item, const std::string& type) {
  {
    // Count and time change under one lock, so whoever sees the first request also finds its time.
    // uptime_ runs with the lock held and must not call requests() or lastRequest(), which take
    // the same lock.
    std::lock_guard lock(lock_);
    ++requests_;
    lastRequest_ = uptime_();
  }
  item.setString(text_, type);
}

int PastePromise::requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

std::optional<double> PastePromise::lastRequest() const {
  std::lock_guard lock(lock_);
  return lastRequest_;
}

TextInserter::TextInserter(std::shared_ptr<InsertionEnvironment> environment)
    : TextInserter(std::move(environment), Timing{}) {}

TextInserter::TextInserter(std::shared_ptr<InsertionEnvironment> environment, Timing timing)
    : environment_(std::move(environment)), timing_(timing) {}

InsertionResult TextInserter::copyInstead(const std::string& text, InsertionResult fallback) {
  // The fallback reason holds only if the clipboard accepted the text; a refused copy replaces it
  // with notCopied.
  return environment_->pasteboard().setString(text) ? fallback : InsertionResult::notCopied();
}

bool TextInserter::bringToFront(const InsertionTarget& target) {
  InsertionEnvironment& env = *environment_;
  if (env.frontmostProcessID() == target.pid) return true;
  env.activate(target.pid);
  const double start = env.uptime();
  while (env.frontmostProcessID() != target.pid && start + timing_.activation > env.uptime())
    env.wait(timing_.poll);
  // Asked once more after the loop, because the target may have come forward during the last wait.
  return env.frontmostProcessID() == target.pid;
}

bool TextInserter::awaitFirstRequest(const PastePromise& promise) {
  InsertionEnvironment& env = *environment_;
  // With the default timing this gives up after about 80 polls (1.2 / 0.015). The count is read
  // again at the end, so a request during the final wait still counts.
  const double start = env.uptime();
  while (promise.requests() == 0 && env.uptime() - start < timing_.consumption) env.wait(timing_.poll);
  return promise.requests() > 0;
}

void TextInserter::awaitSettle(const PastePromise& promise) {
  InsertionEnvironment& env = *environment_;
  for (;;) {
    // Read anew on each pass, so every further request restarts the quiet time. With requests at
    // 0.1 s and 0.3 s and a settle time of 0.25 s, the wait ends at the first poll from 0.55 s on.
    const auto last = promise.lastRequest();
    if (!last || env.uptime() - *last >= timing_.settle) return;
    env.wait(timing_.poll);
  }
}

InsertionResult TextInserter::insert(const std::string& text, std::optional<std::int32_t> targetPID) {
  InsertionEnvironment& env = *environment_;
  input::Pasteboard& pasteboard = env.pasteboard();
  // The checks from here to the secure input test run before the clipboard is touched, so a
  // failure among them needs nothing restored. Secure input is tested after activation, when the
  // target is in front.
  const auto target = targetPID ? env.target(*targetPID) : std::nullopt;
  if (!target) return copyInstead(text, InsertionResult::copiedNoTarget());
  if (!env.isAccessibilityTrusted()) return copyInstead(text, InsertionResult::copiedNeedsAccessibility());
  if (!bringToFront(*target)) return copyInstead(text, InsertionResult::copiedNoTarget());
  if (env.isSecureInputEnabled()) return copyInstead(text, InsertionResult::copiedSecureInput(target->name));

  // Must come before the promise is written, because write() clears the clipboard.
  const PasteboardSnapshot previous = PasteboardSnapshot::capture(pasteboard);
  // The promise may outlive this call on the clipboard; once the
  // environment is gone, later requests are stamped with the steady clock.
  std::weak_ptr<InsertionEnvironment> weak = environment_;
  auto promise = std::make_shared<PastePromise>(text, [weak] {
    if (auto alive = weak.lock()) return alive->uptime();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  });
  const std::optional<long> written = promise->write(pasteboard);
  // write() has already cleared the clipboard by now, so the text is tried again as a plain
  // string.
  if (!written) return copyInstead(text, InsertionResult::copiedNoTarget());
  // The copy also replaces the promised item, leaving ordinary text to paste by hand.
  if (!env.postPasteShortcut()) return copyInstead(text, InsertionResult::copiedNeedsAccessibility());
  if (!awaitFirstRequest(*promise)) {
    // Real text in place of the lazy item, so the user can paste by hand;
    // a clipboard someone else changed meanwhile is theirs.
    if (pasteboard.changeCount() == *written) return copyInstead(text, InsertionResult::copiedNoTarget());
    return InsertionResult::copiedNoTarget();
  }
  awaitSettle(*promise);
  // An equal count means the promised item is still there and may be replaced. Otherwise the newer
  // content stays, and the result is still pasted, since the target did ask for the text.
  if (pasteboard.changeCount() == *written) previous.restore(pasteboard);
  return InsertionResult::pasted(target->name);
}

InsertionStatus insertionStatus(const InsertionResult& result, const std::string& pastedStage) {
  auto fallback = [](const char* reason) {
    return InsertionStatus{"paste-fallback",
                           std::string("Paste did not land (") + reason + "); the text is on the clipboard"};
  };
  switch (result.kind()) {
    case InsertionResult::Case::pasted:
      return {pastedStage, "Pasted into the focused app and restored the clipboard"};
    case InsertionResult::Case::copiedSecureInput:
      return fallback("secure-input");
    case InsertionResult::Case::copiedNoTarget:
      return fallback("no-target");
    case InsertionResult::Case::copiedNeedsAccessibility:
      return fallback("needs-accessibility");
    case InsertionResult::Case::notCopied:
      return {"paste-fallback", "Paste did not land (not-copied); the clipboard did not take the text either"};
  }
  // Reached only if kind() holds a value outside the enumeration; the switch returns for each
  // named case.
  return fallback("no-target");
}

}  // namespace stenor
