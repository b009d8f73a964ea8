/*
 * Checks when a client's report lapses and what keeps it alive, using fixed times instead of
 * waiting. The service is built with its default lease of 2.5 seconds, and the ages in each test
 * are chosen around that limit.
 */
#include "stenor/dictation/desktop_client_presence_service.h"

#include <gtest/gtest.h>

namespace stenor {
namespace {

using namespace std::chrono_literals;
const std::chrono::system_clock::time_point kStart{std::chrono::seconds(1'800'000'000)};

TEST(DesktopClientPresenceServiceTest, SilentClientLapsesAtAnotherReportUnlessBound) {
  struct Row {
    bool bindFirst;
    bool firstKept;
  };
  for (const Row row : {Row{false, false}, Row{true, true}}) {
    SCOPED_TRACE(row.bindFirst);
    DesktopClientPresenceService service;
    service.update("a", true, true, kStart);
    service.update("b", true, false, kStart);
    if (row.bindFirst) service.bindConnection("a");
    // This report triggers the sweep. The other client's report is then 3 s old, past the 2.5 s
    // lease, so it survives only if bound.
    service.update("b", false, false, kStart + 3s);
    EXPECT_EQ(service.clients().count("a"), row.firstKept ? 1u : 0u);
    EXPECT_EQ(service.clients().at("b"), (DesktopClientPresence{false, false, kStart + 3s, false}));
  }
}

TEST(DesktopClientPresenceServiceTest, LeaseIncludesItsLastInstant) {
  DesktopClientPresenceService service;
  service.update("a", true, false, kStart);
  service.removeExpired(kStart + 2500ms);
  EXPECT_EQ(service.clients().size(), 1u);
  // One millisecond past the lease is enough to drop the entry, while an age of exactly 2500 ms
  // was still kept.
  service.removeExpired(kStart + 2501ms);
  EXPECT_TRUE(service.clients().empty());
}

TEST(DesktopClientPresenceServiceTest, EmptyClientIdChangesAndRemovesNothing) {
  DesktopClientPresenceService service;
  service.update("a", true, true, kStart);
  // Ten seconds later a sweep would drop "a"; the empty id returns before that sweep, so the entry
  // stays.
  service.update("", false, false, kStart + 10s);
  ASSERT_EQ(service.clients().size(), 1u);
  EXPECT_EQ(service.clients().at("a"), (DesktopClientPresence{true, true, kStart, false}));
}

TEST(DesktopClientPresenceServiceTest, NewReportKeepsBindingAndRemoveDropsIt) {
  DesktopClientPresenceService service;
  service.bindConnection("a");  // nothing to bind yet
  service.update("a", false, false, kStart);
  EXPECT_FALSE(service.clients().at("a").connectionBound);
  service.bindConnection("a");
  service.update("a", true, true, kStart + 1s);
  EXPECT_EQ(service.clients().at("a"), (DesktopClientPresence{true, true, kStart + 1s, true}));
  // The last report of "a" is 59 s old by now, so only its binding keeps it.
  service.update("b", true, true, kStart + 60s);
  EXPECT_EQ(service.clients().count("a"), 1u);
  service.remove("a");
  EXPECT_EQ(service.clients().count("a"), 0u);
}

}  // namespace
}  // namespace stenor
