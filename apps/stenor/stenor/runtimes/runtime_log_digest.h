#pragma once
// RuntimeLogDigest: what a failed transcription's runtime log says, read
// once as a stream of chunks in bounded memory, however much the tool
// printed: whether it mentions "empty transcript" or "no speech" (in any
// letter case), and the start of the log after its leading white space,
// as much as an excerpt needs.
//
//   RuntimeLogDigest digest;
//   for (each chunk of the log) digest.append(chunk);
//   if (digest.mentionsNoSpeech()) ...;
//   std::string text = digest.excerpt(800);
//
// excerpt(n) equals the first n user-perceived characters of the whole log
// trimmed of white space and line breaks at both ends, as long as those n
// characters lie within the first kKeptBytes bytes after the leading white
// space (800 characters of any real script do).
//
// A value type for one thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace stenor {

class RuntimeLogDigest {
 public:
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  void append(std::string_view chunk);

  bool mentionsNoSpeech() const { return mentionsNoSpeech_; }
  std::string excerpt(std::size_t characters) const;

 private:
  enum class Phase { leadingWhiteSpace, keeping, pastKept };

  void scanPhrases(std::string_view chunk);
  void keep(std::string_view bytes);
  void lookPastKept(std::string_view bytes);

  bool mentionsNoSpeech_ = false;
  std::string phraseTail_;  // the last bytes of the log, lower-cased, for phrases cut between chunks
  Phase phase_ = Phase::leadingWhiteSpace;
  std::string pending_;  // a UTF-8 sequence cut off by the end of a chunk
  std::string kept_;
  bool textPastKept_ = false;  // something other than white space follows kept_
};

}  // namespace stenor
