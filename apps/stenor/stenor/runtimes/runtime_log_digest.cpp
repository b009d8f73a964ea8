#include "stenor/runtimes/runtime_log_digest.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "foundation/text_trimming.h"
#include "foundation/text_units.h"

namespace stenor {
namespace {

// Lower-case ASCII phrases: no other character lower-cases into one of
// their letters next to another, so folding ASCII alone finds what a full
// lower-casing of the log would.
constexpr std::array<std::string_view, 2> kNoSpeechPhrases = {"empty transcript", "no speech"};
constexpr std::size_t kLongestPhrase = 16;

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Scan {
  std::size_t nonWhite = std::string_view::npos;    // where the first other character starts
  std::size_t incomplete = std::string_view::npos;  // a sequence the end of the bytes cuts off
};

// The first character of `bytes` that is not white space (an invalid
// sequence counts as one, as it reads as U+FFFD).
Scan findNonWhite(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t at = 0; at < length;) {
    const int32_t start = at;
    if (start + 1 + U8_COUNT_TRAIL_BYTES(s[start]) > length) return {.incomplete = static_cast<std::size_t>(start)};
    UChar32 c;
    U8_NEXT(s, at, length, c);
    if (c < 0 || !foundation::isWhitespaceOrNewline(static_cast<char32_t>(c)))
      return {.nonWhite = static_cast<std::size_t>(start)};
  }
  return {};
}

}  // namespace

void RuntimeLogDigest::append(std::string_view chunk) {
  scanPhrases(chunk);
  switch (phase_) {
    case Phase::leadingWhiteSpace: {
      const std::string bytes = pending_ + std::string(chunk);
      pending_.clear();
      const Scan scan = findNonWhite(bytes);
      if (scan.nonWhite != std::string_view::npos) {
        phase_ = Phase::keeping;
        keep(std::string_view(bytes).substr(scan.nonWhite));
      } else if (scan.incomplete != std::string_view::npos) {
        pending_ = bytes.substr(scan.incomplete);
      }
      return;
    }
    case Phase::keeping:
      keep(chunk);
      return;
    case Phase::pastKept:
      lookPastKept(chunk);
      return;
  }
}

void RuntimeLogDigest::scanPhrases(std::string_view chunk) {
  if (mentionsNoSpeech_) return;
  std::string lowered = phraseTail_;
  lowered.reserve(phraseTail_.size() + chunk.size());
  for (const char c : chunk) lowered.push_back(asciiLower(c));
  for (const std::string_view phrase : kNoSpeechPhrases)
    if (lowered.find(phrase) != std::string::npos) mentionsNoSpeech_ = true;
  phraseTail_ = lowered.substr(lowered.size() - std::min(lowered.size(), kLongestPhrase - 1));
}

void RuntimeLogDigest::keep(std::string_view bytes) {
  const std::size_t room = kKeptBytes - kept_.size();
  kept_.append(bytes.substr(0, room));
  if (kept_.size() < kKeptBytes) return;
  phase_ = Phase::pastKept;
  if (bytes.size() > room) lookPastKept(bytes.substr(room));
}

void RuntimeLogDigest::lookPastKept(std::string_view bytes) {
  if (textPastKept_) return;
  const std::string joined = pending_ + std::string(bytes);
  pending_.clear();
  const Scan scan = findNonWhite(joined);
  if (scan.nonWhite != std::string_view::npos)
    textPastKept_ = true;
  else if (scan.incomplete != std::string_view::npos)
    pending_ = joined.substr(scan.incomplete);
}

std::string RuntimeLogDigest::excerpt(std::size_t characters) const {
  // A sequence still cut off at the end is invalid: a character (U+FFFD), not white space.
  if (phase_ == Phase::leadingWhiteSpace) return foundation::graphemePrefix(pending_, characters);
  if (textPastKept_ || !pending_.empty()) return foundation::graphemePrefix(kept_, characters);
  return foundation::graphemePrefix(foundation::trimWhitespaceAndNewlines(kept_), characters);
}

}  // namespace stenor
