/*
 * Checks the exact text of encoded(), its way back through fromJSON(), and persist() with no
 * directory, a new one and an impossible one.
 */
#include "stenor/dictation/dictation_timing.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace stenor {
namespace {

TEST(DictationTiming, EncodesInFieldOrderWithoutAbsentKeys) {
  // With all fields set the text shows the complete key order. It also pins the spelling: the
  // slash is escaped and 2.0 becomes 2.
  const DictationTiming full{.modelId = "parakeet/v3",
                             .cleanup = "smart",
                             .modelWaitSeconds = 0.25,
                             .recognitionSeconds = 1.5,
                             .cleanupSeconds = 2.0,
                             .totalSeconds = 4.125,
                             .outcome = "completed"};
  EXPECT_EQ(full.encoded(),
            R"({"modelId":"parakeet\/v3","cleanup":"smart","modelWaitSeconds":0.25,"recognitionSeconds":1.5,)"
            R"("cleanupSeconds":2,"totalSeconds":4.125,"outcome":"completed"})");
  EXPECT_EQ(DictationTiming::fromJSON(foundation::parseJSON(full.encoded())), full);

  // A command runtime: no model wait; a failure: no cleanup time.
  const DictationTiming command{.cleanup = "auto", .recognitionSeconds = 0.5, .totalSeconds = 0.75};
  // The outcome was not set, so the default "failed" appears, while the three absent optionals
  // leave no key.
  EXPECT_EQ(command.encoded(), R"({"cleanup":"auto","recognitionSeconds":0.5,"totalSeconds":0.75,"outcome":"failed"})");
  EXPECT_EQ(DictationTiming::fromJSON(foundation::parseJSON(command.encoded())), command);
}

TEST(DictationTiming, PersistsOnlyWithAStatusDirectoryAndNeverThrows) {
  support::TempHome home;
  const DictationTiming timing{.cleanup = "off", .totalSeconds = 1, .outcome = "canceled"};
  timing.persist(std::nullopt);
  const auto dir = home.root() / "status";
  // Nothing has made this directory yet, so the write has to create it.
  timing.persist(dir);
  EXPECT_EQ(support::readText(dir / "last-dictation-timing.json"), timing.encoded());
  support::writeText(home.root() / "plain", "");
  // "plain" is a file, so no directory can be made below it; the error must stay inside persist().
  EXPECT_NO_THROW(timing.persist(home.root() / "plain" / "status"));
}

}  // namespace
}  // namespace stenor
