#include "aurelo/asr/shared/punctuation_commit_layer.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"

namespace aurelo {
namespace {

// Byte offsets of the user-perceived character boundaries of `text`, from 0
// to its size. Falls back to one boundary per byte if ICU refuses the text.
std::vector<std::size_t> characterBoundaries(const std::string& text) {
  std::vector<std::size_t> boundaries{0};
  if (text.empty()) return boundaries;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
  if (U_SUCCESS(status)) {
    ubrk_first(breaks);
    for (int32_t b = ubrk_next(breaks); b != UBRK_DONE; b = ubrk_next(breaks)) {
      boundaries.push_back(static_cast<std::size_t>(b));
    }
  }
  if (breaks != nullptr) ubrk_close(breaks);
  if (utext != nullptr) utext_close(utext);
  if (boundaries.back() != text.size()) {
    boundaries.assign({0});
    for (std::size_t i = 1; i <= text.size(); ++i) boundaries.push_back(i);
  }
  return boundaries;
}

// A character is white space when its first scalar is (line breaks included).
bool isWhitespaceCharacter(std::string_view character) {
  const std::vector<char32_t> scalars = foundation::unicodeScalars(character);
  return !scalars.empty() && foundation::isWhitespaceOrNewline(scalars.front());
}

bool endsInWhitespace(const std::string& text) {
  const std::vector<std::size_t> boundaries = characterBoundaries(text);
  if (boundaries.size() < 2) return false;
  const std::size_t last = boundaries[boundaries.size() - 2];
  return isWhitespaceCharacter(std::string_view(text).substr(last));
}

// `committed` and `pending` with one space between them unless `committed`
// is empty or already ends in white space. Nothing pending leaves the
// committed text as it is: the total shows what a commit would make of it.
std::string joined(const std::string& committed, const std::string& pending) {
  if (pending.empty()) return committed;
  if (committed.empty() || endsInWhitespace(committed)) return committed + pending;
  return committed + " " + pending;
}

}  // namespace

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout,
                                               std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, dispatch::Clock& clock)
    : debounceTimeout_(debounceTimeout),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      clock_(clock),
      lastUpdateTime_(clock.wallNow()),
      worker_([this](std::stop_token shutdown) { runTimers(shutdown); }) {}

PunctuationCommitLayer::~PunctuationCommitLayer() {
  {
    std::lock_guard lock(mu_);
    timerCancel_.request_stop();
  }
  worker_.request_stop();
  worker_.join();
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(std::string_view partial) {
  std::lock_guard lock(mu_);
  transcript_.clear();
  transcriptCommitted_ = 0;
  return processPartialLocked(partial);
}

CommitLayerUpdate PunctuationCommitLayer::processTranscript(std::string_view transcript) {
  std::lock_guard lock(mu_);
  std::string text = foundation::repairUTF8(transcript);
  if (text.compare(0, transcriptCommitted_, transcript_, 0, transcriptCommitted_) != 0) transcriptCommitted_ = 0;
  transcript_ = std::move(text);
  // The joining rule puts one space back between committed and new text.
  std::size_t from = transcriptCommitted_;
  while (from < transcript_.size() && (transcript_[from] == ' ' || transcript_[from] == '\t')) ++from;
  CommitLayerUpdate update = processPartialLocked(std::string_view(transcript_).substr(from));
  transcriptCommitted_ = transcript_.size() - ghostText_.size();
  return update;
}

CommitLayerUpdate PunctuationCommitLayer::processPartialLocked(std::string_view partial) {
  invalidateDebounce();
  lastUpdateTime_ = clock_.wallNow();

  const std::string text = foundation::repairUTF8(partial);
  const std::vector<std::size_t> boundaries = characterBoundaries(text);
  const std::size_t characters = boundaries.size() - 1;
  std::optional<std::size_t> markIndex;
  for (std::size_t i = characters; i-- > 0;) {
    const std::string character = text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
    if (punctuationMarks_.contains(character)) {
      markIndex = i;
      break;
    }
  }

  CommitLayerUpdate update;
  if (markIndex) {
    const std::size_t after = *markIndex + 1;
    std::size_t ghostStart = after;
    while (ghostStart < characters &&
           isWhitespaceCharacter(std::string_view(text).substr(
               boundaries[ghostStart], boundaries[ghostStart + 1] - boundaries[ghostStart]))) {
      ++ghostStart;
    }
    std::string piece = text.substr(0, boundaries[ghostStart]);
    if (ghostStart == after) piece += " ";  // a mark followed directly by text still ends a phrase
    appendCommitted(piece);
    ghostText_ = text.substr(boundaries[ghostStart]);
    update = makeUpdate(CommitReason::punctuation(
        text.substr(boundaries[*markIndex], boundaries[after] - boundaries[*markIndex])));
  } else {
    ghostText_ = text;
    startDebounceTimer();
    update = makeUpdate(std::nullopt);
  }
  report(update);
  return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return commitPending(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return commitPending(CommitReason::manualCommit()); }

CommitLayerUpdate PunctuationCommitLayer::commitPending(CommitReason reason) {
  std::lock_guard lock(mu_);
  invalidateDebounce();
  lastUpdateTime_ = clock_.wallNow();
  if (!ghostText_.empty()) {
    appendCommitted(ghostText_);
    ghostText_.clear();
    transcriptCommitted_ = transcript_.size();  // its pending rest went with the ghost text
  }
  CommitLayerUpdate update = makeUpdate(std::move(reason));
  report(update);
  return update;
}

void PunctuationCommitLayer::reset() {
  std::lock_guard lock(mu_);
  invalidateDebounce();
  committedText_.clear();
  ghostText_.clear();
  transcript_.clear();
  transcriptCommitted_ = 0;
  lastUpdateTime_ = clock_.wallNow();
  report(makeUpdate(std::nullopt));
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
  std::lock_guard lock(mu_);
  updateCallback_ = std::move(callback);
}

std::string PunctuationCommitLayer::committedText() const {
  std::lock_guard lock(mu_);
  return committedText_;
}

std::string PunctuationCommitLayer::ghostText() const {
  std::lock_guard lock(mu_);
  return ghostText_;
}

dispatch::SystemTime PunctuationCommitLayer::lastUpdateTime() const {
  std::lock_guard lock(mu_);
  return lastUpdateTime_;
}

// Every commit, a punctuation piece included, follows the joining rule, so
// words committed one after another never run together.
void PunctuationCommitLayer::appendCommitted(const std::string& text) {
  committedText_ = joined(committedText_, text);
}

void PunctuationCommitLayer::invalidateDebounce() {
  if (debounceTask_) {
    timerCancel_.request_stop();
    debounceTask_ = false;
    timerWaitingForWorker_ = false;
  }
  ++debounceGeneration_;
}

void PunctuationCommitLayer::startDebounceTimer() {
  invalidateDebounce();
  timerGeneration_ = debounceGeneration_;
  timerCancel_ = std::stop_source();
  debounceTask_ = true;
  timerWaitingForWorker_ = true;
  timerArmed_.notify_all();
}

void PunctuationCommitLayer::commitGhostText(const CommitReason& reason) {
  if (ghostText_.empty()) return;
  appendCommitted(ghostText_);
  ghostText_.clear();
  transcriptCommitted_ = transcript_.size();
  report(makeUpdate(reason));
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdate(std::optional<CommitReason> reason) const {
  return CommitLayerUpdate{committedText_, ghostText_, joined(committedText_, ghostText_),
                           std::move(reason), clock_.wallNow()};
}

void PunctuationCommitLayer::report(const CommitLayerUpdate& update) {
  if (updateCallback_) updateCallback_(update);
}

void PunctuationCommitLayer::runTimers(std::stop_token shutdown) {
  // Whole nanoseconds, fractions dropped; a bad timeout never sleeps
  // forever, and a huge one waits a century rather than overflowing the
  // clock's deadline arithmetic (which would commit at once).
  constexpr double kCenturyNanos = 100.0 * 365.25 * 24 * 3600 * 1e9;
  const double nanos = std::min(debounceTimeout_ * 1e9, kCenturyNanos);
  const dispatch::Duration timeout(
      std::isfinite(nanos) && nanos > 0 ? static_cast<dispatch::Duration::rep>(nanos) : 0);
  std::unique_lock lock(mu_);
  while (true) {
    timerArmed_.wait(lock, shutdown, [&]() REQUIRES(mu_) { return timerWaitingForWorker_; });
    if (shutdown.stop_requested()) return;
    timerWaitingForWorker_ = false;
    const std::uint64_t generation = timerGeneration_;
    std::stop_source cancel = timerCancel_;
    lock.unlock();
    {
      std::stop_callback onShutdown(shutdown, [&cancel] { cancel.request_stop(); });
      clock_.sleepFor(timeout, cancel.get_token());
    }
    lock.lock();
    if (cancel.stop_requested() || shutdown.stop_requested() || !commitOnTimeout_) continue;
    if (debounceGeneration_ != generation) continue;
    debounceTask_ = false;
    commitGhostText(CommitReason::debounceTimeout());
  }
}

}  // namespace aurelo
