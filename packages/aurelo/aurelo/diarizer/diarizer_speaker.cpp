/*
 * Keeps one slot's segments in a finalized and a tentative list and answers queries over either or
 * both. Lists are handed out as copies made under the speaker's lock, so a caller's list does not
 * change while it is being read. The timeline appends while it scans, clears the tentative list
 * before each new chunk's segments and calls finalize when its tentative frames become final.
 */
#include "aurelo/diarizer/diarizer_speaker.h"

#include "foundation/uuid.h"

namespace aurelo {
namespace {

// These helpers take no lock: their callers already hold lock_, and a std::mutex must not be
// locked twice by one thread. That lets speechDuration add up both lists as of the same moment.
float totalDuration(const std::vector<DiarizerSegment>& segments) {
  float total = 0.0f;
  for (const auto& segment : segments) total += segment.duration();
  return total;
}

// Sums lengths without looking for overlap: [0, 10) and [8, 12) give 14, not 12.
int64_t totalFrames(const std::vector<DiarizerSegment>& segments) {
  int64_t total = 0;
  for (const auto& segment : segments) total += segment.length();
  return total;
}

std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
  if (segments.empty()) return std::nullopt;
  DiarizerSegment last = segments.back();
  segments.pop_back();
  return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(std::string id, int64_t index_, std::optional<std::string> name_)
    : name(std::move(name_)), index(index_), id_(std::move(id)) {}

// The snapshot holds no id, so the speaker built from it cannot be matched to its source by id.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : name(snapshot.name),
      index(snapshot.index),
      id_(foundation::newUUIDString()),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
  std::lock_guard guard(lock_);
  return finalized_;
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
  std::lock_guard guard(lock_);
  return tentative_;
}

void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
  std::lock_guard guard(lock_);
  finalized_ = std::move(segments);
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
  std::lock_guard guard(lock_);
  tentative_ = std::move(segments);
}

// The change works on a copy while the lock is free, so it may call this speaker's methods, and an
// exception from it leaves the list untouched. The write-back replaces the whole list.
void DiarizerSpeaker::modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
  auto segments = finalizedSegments();
  change(segments);
  setFinalizedSegments(std::move(segments));
}

void DiarizerSpeaker::modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
  auto segments = tentativeSegments();
  change(segments);
  setTentativeSegments(std::move(segments));
}

std::string DiarizerSpeaker::description() const {
  std::lock_guard guard(lock_);
  return name ? *name : "Speaker " + std::to_string(index);
}

bool DiarizerSpeaker::hasSegments() const {
  std::lock_guard guard(lock_);
  return !finalized_.empty() || !tentative_.empty();
}

int64_t DiarizerSpeaker::segmentCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int64_t>(finalized_.size() + tentative_.size());
}

int64_t DiarizerSpeaker::finalizedSegmentCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int64_t>(finalized_.size());
}

int64_t DiarizerSpeaker::tentativeSegmentCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int64_t>(tentative_.size());
}

// Tentative segments come first because the timeline adds them after its finalized pass; the
// choice goes by list position and compares no frames.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
  std::lock_guard guard(lock_);
  if (!tentative_.empty()) return tentative_.back();
  if (!finalized_.empty()) return finalized_.back();
  return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
  std::lock_guard guard(lock_);
  return totalDuration(finalized_) + totalDuration(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
  std::lock_guard guard(lock_);
  return totalDuration(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
  std::lock_guard guard(lock_);
  return totalDuration(tentative_);
}

int64_t DiarizerSpeaker::numSpeechFrames() const {
  std::lock_guard guard(lock_);
  return totalFrames(finalized_) + totalFrames(tentative_);
}

int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
  std::lock_guard guard(lock_);
  return totalFrames(finalized_);
}

int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
  std::lock_guard guard(lock_);
  return totalFrames(tentative_);
}

void DiarizerSpeaker::rename(std::optional<std::string> newName) {
  std::lock_guard guard(lock_);
  name = std::move(newName);
}

void DiarizerSpeaker::reassign(int64_t toSlot) {
  std::lock_guard guard(lock_);
  index = toSlot;
}

// Tentative segments go behind the finalized ones in the order they were added. Their isFinalized
// stays as it was, so passing one of them to append later would file it by that flag, not by the
// list it came from.
void DiarizerSpeaker::finalize() {
  std::lock_guard guard(lock_);
  finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
  tentative_.clear();
}

void DiarizerSpeaker::reset() {
  std::lock_guard guard(lock_);
  finalized_.clear();
  tentative_.clear();
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
  std::lock_guard guard(lock_);
  return Snapshot{name, index, finalized_, tentative_};
}

// The id stays, so holders of this object still see the same speaker. keepingName spares the name
// alone; the slot and both lists go back regardless.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
  std::lock_guard guard(lock_);
  if (!keepingName) name = snapshot.name;
  index = snapshot.index;
  finalized_ = snapshot.finalizedSegments;
  tentative_ = snapshot.tentativeSegments;
}

// clear() leaves the allocation in place for the next chunk's segments, while swapping with an
// empty vector gives the memory back.
void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
  std::lock_guard guard(lock_);
  if (keepingCapacity) {
    tentative_.clear();
  } else {
    std::vector<DiarizerSegment>().swap(tentative_);
  }
}

void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
  std::lock_guard guard(lock_);
  tentative_.push_back(segment);
}

void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
  std::lock_guard guard(lock_);
  finalized_.push_back(segment);
}

void DiarizerSpeaker::append(const DiarizerSegment& segment) {
  std::lock_guard guard(lock_);
  (segment.isFinalized ? finalized_ : tentative_).push_back(segment);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
  std::lock_guard guard(lock_);
  return popBack(tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
  std::lock_guard guard(lock_);
  return popBack(finalized_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
  std::lock_guard guard(lock_);
  return popBack(fromFinalized ? finalized_ : tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
  std::lock_guard guard(lock_);
  return popBack(tentative_.empty() ? finalized_ : tentative_);
}

// The predicate runs with lock_ held, so it must not call this speaker's methods. An empty speaker
// returns none without calling it.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
  std::lock_guard guard(lock_);
  auto& list = tentative_.empty() ? finalized_ : tentative_;
  if (list.empty() || !predicate(list.back())) return std::nullopt;
  return popBack(list);
}

}  // namespace aurelo
