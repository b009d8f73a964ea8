#pragma once
// PunctuationCommitLayer: splits a streaming recogniser's partial text into
// committed text, which never changes again, and pending ("ghost") text,
// which the next partial may replace.
//
// A partial is cut after its last punctuation mark (and the white space
// behind it); pending text is also committed on an end of utterance, on
// request, and, when enabled, after `debounceTimeout` seconds without a new
// partial. Every change comes back as a CommitLayerUpdate and goes to the
// optional callback.
//
// Thread-safe: operations are serialised on one mutex. The callback runs
// synchronously under that mutex, inside the operation (or timer) that made
// the update, so it must not call back into the layer. The debounce timer
// runs on one worker thread owned by the layer, waiting on the injected
// clock; the destructor stops and joins it, so no timer outlives the layer.
// No operation throws.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "dispatch/clock.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

// Why an update committed text. Equal when the kinds are equal and, for
// punctuation, the marks are.
class CommitReason {
 public:
  enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

  // `mark` is one user-perceived character.
  static CommitReason punctuation(std::string mark) { return CommitReason(Kind::punctuation, std::move(mark)); }
  static CommitReason debounceTimeout() { return CommitReason(Kind::debounceTimeout, {}); }
  static CommitReason manualCommit() { return CommitReason(Kind::manualCommit, {}); }
  static CommitReason endOfUtterance() { return CommitReason(Kind::endOfUtterance, {}); }

  Kind kind() const { return kind_; }
  // The punctuation mark; empty for the other kinds.
  const std::string& character() const { return character_; }

  friend bool operator==(const CommitReason& a, const CommitReason& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::punctuation || a.character_ == b.character_);
  }

 private:
  CommitReason(Kind kind, std::string character) : kind_(kind), character_(std::move(character)) {}

  Kind kind_;
  std::string character_;
};

struct CommitLayerUpdate {
  std::string committedText;
  std::string ghostText;
  std::string totalText;  // committedText and ghostText joined by the layer's joining rule
  std::optional<CommitReason> lastCommitReason;  // absent when nothing was committed by rule
  dispatch::SystemTime timestamp;
};

class PunctuationCommitLayer {
 public:
  using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

  // `debounceTimeout` in seconds, non-negative and finite. Each mark of
  // `punctuationMarks` is one user-perceived character (e.g. "." or "。").
  explicit PunctuationCommitLayer(double debounceTimeout = 1.0,
                                  std::set<std::string> punctuationMarks = {".", "?", "!", "。", "？", "！"},
                                  bool commitOnTimeout = true,
                                  dispatch::Clock& clock = dispatch::systemClock());
  ~PunctuationCommitLayer();
  PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
  PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

  // Commits `text` up to its last mark, or makes all of it pending and
  // (re)starts the debounce timer when it has none. `text` must hold only
  // what has not been committed yet: text passed again is committed again.
  CommitLayerUpdate processPartialText(std::string_view text) EXCLUDES(mu_);
  // A recogniser's whole transcript so far, as its partial callbacks give
  // it: only the part after what this layer has already committed of it is
  // processed (as processPartialText would), so no word is committed twice.
  // A transcript that does not begin with that committed part starts a new
  // stream of transcripts.
  CommitLayerUpdate processTranscript(std::string_view transcript) EXCLUDES(mu_);
  // Commits the pending text; reports also when nothing was pending.
  CommitLayerUpdate processEOU() EXCLUDES(mu_);
  CommitLayerUpdate manualCommit() EXCLUDES(mu_);
  // Empties both texts and reports an update with no reason.
  void reset() EXCLUDES(mu_);
  void setUpdateCallback(UpdateCallback callback) EXCLUDES(mu_);

  std::string committedText() const EXCLUDES(mu_);
  std::string ghostText() const EXCLUDES(mu_);
  dispatch::SystemTime lastUpdateTime() const EXCLUDES(mu_);

 private:
  CommitLayerUpdate commitPending(CommitReason reason) EXCLUDES(mu_);
  CommitLayerUpdate processPartialLocked(std::string_view text) REQUIRES(mu_);
  void appendCommitted(const std::string& text) REQUIRES(mu_);
  void invalidateDebounce() REQUIRES(mu_);
  void startDebounceTimer() REQUIRES(mu_);
  void commitGhostText(const CommitReason& reason) REQUIRES(mu_);
  CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason) const REQUIRES(mu_);
  void report(const CommitLayerUpdate& update) REQUIRES(mu_);
  void runTimers(std::stop_token shutdown) EXCLUDES(mu_);

  const double debounceTimeout_;
  const std::set<std::string> punctuationMarks_;
  const bool commitOnTimeout_;
  dispatch::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable_any timerArmed_;
  std::string committedText_ GUARDED_BY(mu_);
  std::string ghostText_ GUARDED_BY(mu_);
  dispatch::SystemTime lastUpdateTime_ GUARDED_BY(mu_);
  // The pending timer: present while armed or sleeping; cancelled through its stop source.
  bool debounceTask_ GUARDED_BY(mu_) = false;
  bool timerWaitingForWorker_ GUARDED_BY(mu_) = false;
  std::stop_source timerCancel_ GUARDED_BY(mu_);
  std::uint64_t timerGeneration_ GUARDED_BY(mu_) = 0;
  // Advanced each time the timer is invalidated; a timer acts only while it is unchanged.
  std::uint64_t debounceGeneration_ GUARDED_BY(mu_) = 0;
  UpdateCallback updateCallback_ GUARDED_BY(mu_);
  // Of the transcripts processTranscript() is given: the last one, and how
  // much of it is committed (its pending rest is ghostText_).
  std::string transcript_ GUARDED_BY(mu_);
  std::size_t transcriptCommitted_ GUARDED_BY(mu_) = 0;

  std::jthread worker_;  // last: starts after every field above exists
};

}  // namespace aurelo
