/*
 * Checks the pure steps of UpdateStatus and the menu row built from it. The status() helper makes
 * a starting value with recognisable leftovers (an old date, an old message, a build derived from
 * the version), so each table can tell what a step changed from what it left alone. Times are
 * fixed, so nothing depends on the clock.
 */
#include "stenor/update/update_status.h"

#include <gtest/gtest.h>

namespace stenor {
namespace {

using Phase = UpdateStatus::Phase;
using foundation::JSONObject;
using foundation::JSONValue;
using std::chrono::seconds;

// Two distinct instants: in the tests of finished(), kNow in the result means that the check was
// dated, and kEarlier that the old date was kept.
const foundation::SystemTime kEarlier{seconds(1'700'000'000)};
const foundation::SystemTime kNow{seconds(1'800'000'000)};

// Version "2.1" gives build "b2.1"; without a version there is no build either.
UpdateStatus status(Phase phase, std::optional<std::string> version = std::nullopt) {
  return UpdateStatus{
      .phase = phase,
      .availableVersion = version,
      .availableBuild = version ? std::optional<std::string>("b" + *version) : std::nullopt,
      .lastCheckedAt = kEarlier,
      .message = "earlier problem"};
}

TEST(UpdateStatus, PhaseTextsRoundTripAndUnknownTextsAreNone) {
  for (const char* text : {"unavailable", "idle", "checking", "available", "downloading", "ready",
                           "installing", "error"})
    EXPECT_EQ(phaseText(*phaseFromText(text)), text);
  // Phase names are matched exactly, capitals included.
  EXPECT_EQ(phaseFromText("Idle"), std::nullopt);
  EXPECT_EQ(phaseFromText(""), std::nullopt);
}

// A default status still prints all its keys, so a reader can tell an absent value from an unknown
// key.
TEST(UpdateStatus, JSONCarriesEveryKeyWithNullForAbsentValues) {
  EXPECT_EQ(UpdateStatus{}.jsonValue(), JSONValue(JSONObject{{"phase", "unavailable"},
                                                             {"currentVersion", nullptr},
                                                             {"currentBuild", nullptr},
                                                             {"availableVersion", nullptr},
                                                             {"availableBuild", nullptr},
                                                             {"lastCheckedAt", nullptr},
                                                             {"message", nullptr},
                                                             {"automaticChecks", false}}));
  const UpdateStatus full{.phase = Phase::ready,
                          .currentVersion = "2.0",
                          .currentBuild = "2000",
                          .availableVersion = "2.1",
                          .availableBuild = "2104",
                          .lastCheckedAt = foundation::parseISO8601("2026-01-02T03:04:05.678Z"),
                          .message = "m",
                          .automaticChecks = true};
  // The 678 milliseconds parsed above are dropped in the printed date.
  EXPECT_EQ(full.jsonValue(), JSONValue(JSONObject{{"phase", "ready"},
                                                   {"currentVersion", "2.0"},
                                                   {"currentBuild", "2000"},
                                                   {"availableVersion", "2.1"},
                                                   {"availableBuild", "2104"},
                                                   {"lastCheckedAt", "2026-01-02T03:04:05Z"},
                                                   {"message", "m"},
                                                   {"automaticChecks", true}}));
}

// An offer survives a new check untouched, message included. The version alone does not decide:
// error gives way to checking without one and stays with "2.1", while downloading gives way even
// with "2.1".
TEST(UpdateStatus, CheckingKeepsAnOfferedUpdate) {
  const struct {
    UpdateStatus before;
    bool unchanged;
  } rows[] = {
      {status(Phase::idle), false},
      {status(Phase::error), false},
      {status(Phase::available, "2.1"), true},
      {status(Phase::ready, "2.1"), true},
      {status(Phase::error, "2.1"), true},
      {status(Phase::downloading, "2.1"), false},
      {status(Phase::installing, "2.1"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(phaseText(row.before.phase));
    // Starts from the earlier status, so the comparison also proves that checking() keeps the
    // version, build and date.
    UpdateStatus expected = row.before;
    if (!row.unchanged) {
      expected.phase = Phase::checking;
      expected.message.reset();
    }
    EXPECT_EQ(row.before.checking(), expected);
  }
}

// The codes are written as numbers and not as the constants finished() compares with, so a changed
// constant shows up here. 1001 ends like a success, 4007 and 4008 only undo a download or
// installation, and the others are failures.
TEST(UpdateStatus, FinishedFollowsTheErrorCode) {
  // Expected only when a failure brings no message. The row uses -1, the code VantleUpdater passes
  // for errors from outside the framework's domain.
  const std::string fallback = "Vantle couldn’t check for updates.";
  const struct {
    const char* name;
    UpdateStatus before;
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    Phase phase;
    // kNow only for a success or for 1001; cancelled and failed cycles leave the earlier date.
    std::optional<foundation::SystemTime> lastCheckedAt;
    std::optional<std::string> afterMessage;
  } rows[] = {
      {"success while checking", status(Phase::checking), std::nullopt, std::nullopt, Phase::idle,
       kNow, "earlier problem"},
      {"success with a version", status(Phase::checking, "2.1"), std::nullopt, std::nullopt,
       Phase::available, kNow, "earlier problem"},
      {"no update found", status(Phase::checking), 1001, "none", Phase::idle, kNow,
       "earlier problem"},
      {"success outside a check", status(Phase::ready, "2.1"), std::nullopt, std::nullopt,
       Phase::ready, kNow, "earlier problem"},
      {"cancelled while checking", status(Phase::checking), 4007, "c", Phase::checking, kEarlier,
       "earlier problem"},
      {"cancelled while downloading", status(Phase::downloading, "2.1"), 4007, "c",
       Phase::available, kEarlier, "earlier problem"},
      {"put off while installing", status(Phase::installing), 4008, "p", Phase::idle, kEarlier,
       "earlier problem"},
      {"failure with a message", status(Phase::checking, "2.1"), 2001, "The feed is broken.",
       Phase::error, kEarlier, "The feed is broken."},
      {"failure without a message", status(Phase::checking), -1, std::nullopt, Phase::error,
       kEarlier, fallback},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const UpdateStatus after = row.before.finished(row.code, row.message, kNow);
    EXPECT_EQ(after.phase, row.phase);
    EXPECT_EQ(after.lastCheckedAt, row.lastCheckedAt);
    EXPECT_EQ(after.message, row.afterMessage);
    // No outcome touches the offer itself, not even a failure.
    EXPECT_EQ(after.availableVersion, row.before.availableVersion);
    EXPECT_EQ(after.availableBuild, row.before.availableBuild);
  }
}

// Updating titles need a version as well as the phase: downloading without one shows the check
// title. While checking, a known version is not shown either.
TEST(UpdateMenuItem, TitleFollowsPhaseAndVersion) {
  const struct {
    UpdateStatus status;
    std::string title;
  } rows[] = {
      {status(Phase::unavailable), "Check for Updates…"},
      {status(Phase::idle), "Check for Updates…"},
      {status(Phase::checking, "2.1"), "Check for Updates…"},
      {status(Phase::downloading), "Check for Updates…"},
      {status(Phase::downloading, "2.1"), "Updating to 2.1…"},
      {status(Phase::installing, "2.1"), "Updating to 2.1…"},
      {status(Phase::available, "2.1"), "Update to 2.1…"},
      {status(Phase::ready, "2.1"), "Update to 2.1…"},
      {status(Phase::error, "2.1"), "Update to 2.1…"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title + " " + std::string(phaseText(row.status.phase)));
    // Each row runs with both values, to show that canCheck sets `enabled` and has no influence on
    // the title.
    for (bool canCheck : {false, true}) {
      const UpdateMenuItem item(row.status, canCheck);
      EXPECT_EQ(item.title, row.title);
      EXPECT_EQ(item.enabled, canCheck);
    }
  }
}

}  // namespace
}  // namespace stenor
