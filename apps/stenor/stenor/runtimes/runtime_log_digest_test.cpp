/*
 * Checks the digest by comparison: each sample log is evaluated once as a whole and then fed to
 * RuntimeLogDigest in several chunk sizes, and the phrase flag and the 800-character excerpt must
 * agree. The expected values come from separate whole-string code, so a new sample needs no
 * expected result written by hand.
 */
#include "stenor/runtimes/runtime_log_digest.h"

#include <gtest/gtest.h>

#include "foundation/text_units.h"

namespace stenor {
namespace {

// What reading the whole log at once gives.
struct WholeLog {
  bool mentionsNoSpeech;
  std::string excerpt;
};

// Searching the trimmed text instead of the raw log loses no match, since both phrases begin and
// end with a letter.
WholeLog readWhole(const std::string& log) {
  const std::string trimmed = foundation::trimWhitespaceAndNewlines(log);
  const std::string lowered = foundation::lowercased(trimmed);
  return {lowered.find("empty transcript") != std::string::npos || lowered.find("no speech") != std::string::npos,
          foundation::graphemePrefix(trimmed, 800)};
}

RuntimeLogDigest digestInChunks(const std::string& log, std::size_t chunk) {
  RuntimeLogDigest digest;
  for (std::size_t at = 0; at < log.size(); at += chunk) digest.append(std::string_view(log).substr(at, chunk));
  return digest;
}

// Whatever the chunks a log arrives in (a phrase or a character may be
// cut between two), the digest says what the whole log says.
TEST(RuntimeLogDigest, SaysWhatTheWholeLogSays) {
  const std::string ideographicSpace = "\xE3\x80\x80", noBreakSpace = "\xC2\xA0";
  // Fills kept_ to its limit exactly, so the two wide spaces that follow it below are seen only by
  // the look past the kept bytes.
  const std::string kept(RuntimeLogDigest::kKeptBytes, 'k');
  const std::string logs[] = {
      "",
      " \n\t ",
      "  \n error: model missing \n\n",
      ideographicSpace + noBreakSpace + " \xE4\xBD\xA0\xE5\xA5\xBD failed" + ideographicSpace,
      "warning\nNO SPEECH found\n",
      "result: Empty Transcript",
      "almost no  speech, nor an empty-transcript",
      std::string(2000, 'x'),
      "\xFF\xFE broken bytes \xE4\xBD",
      " \xE4\xBD",
      std::string(100'000, ' ') + "late text",
      "short" + std::string(RuntimeLogDigest::kKeptBytes + 10, ' '),
      "short" + std::string(RuntimeLogDigest::kKeptBytes + 10, ' ') + "more",
      kept + ideographicSpace + ideographicSpace,
      "e\xCC\x81" + std::string(900, 'a'),  // a character of two code points first
  };
  for (const std::string& log : logs) {
    const WholeLog whole = readWhole(log);
    // 65536 equals kKeptBytes, so a chunk edge can fall right on the limit; size + 1 passes the
    // log in a single append.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                    std::size_t{65536}, log.size() + 1}) {
      // Tiny chunks would mean tens of thousands of appends for the long logs, so those start at
      // 7.
      if (log.size() > 10'000 && chunk < 7) continue;
      SCOPED_TRACE(log.substr(0, 40) + " | " + std::to_string(log.size()) + " bytes in chunks of " +
                   std::to_string(chunk));
      const RuntimeLogDigest digest = digestInChunks(log, chunk);
      EXPECT_EQ(digest.mentionsNoSpeech(), whole.mentionsNoSpeech);
      EXPECT_EQ(digest.excerpt(800), whole.excerpt);
    }
  }
}

}  // namespace
}  // namespace stenor
