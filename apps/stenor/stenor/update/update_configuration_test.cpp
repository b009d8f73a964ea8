/*
 * Checks updateConfiguration() and its printed form without a bundle on disk, since the function
 * judges only the values handed to it. Two tables of rows each run through one loop: the first
 * covers the verdict, its reason and the feed and key findings, the second the fields that are
 * merely read out. The last test turns configurations into JSON and back. The reason texts and
 * test keys at the top are shared, so the rows differ only in the input they bend.
 */
#include "stenor/update/update_configuration.h"

#include <gtest/gtest.h>

#include "update/bundle_information.h"

namespace stenor {
namespace {

using foundation::JSONObject;
using foundation::JSONValue;

// 32 bytes, 31 bytes and 33 bytes of base64.
const std::string kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// All three keys are 44 characters long, because base64 turns 31, 32 and 33 bytes alike into
// eleven groups of four; only the padding differs (two, one and no equals signs). A check of the
// text's length would therefore accept all of them, and these rows need one that counts decoded
// bytes.
const std::string kKey31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
const std::string kKey33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

// The reasons are spelled out in full, so a change of wording in updateConfiguration() has to be
// repeated here.
const std::string kNeedsApp = "Updates need the installed Vantle.app.";
const std::string kNoFeed = "This build has no HTTPS update feed (VantleUpdateFeedURL).";
const std::string kNoKey = "This build has no EdDSA update key (VantleUpdatePublicEDKey).";

// Builds the smallest dictionary for a row. A null argument leaves its key out altogether, so "no
// feed" and "no key" test an absent entry, while 7 or true puts in an entry of the wrong type.
JSONObject info(JSONValue feed, JSONValue key) {
  JSONObject out;
  if (!feed.isNull()) out.emplace(update::kFeedURLKey, std::move(feed));
  if (!key.isNull()) out.emplace(update::kPublicEDKeyKey, std::move(key));
  return out;
}

// The reason names the first condition that fails: the app's folder and identifier come before the
// feed, and the feed before the key. The findings do not depend on that order. Outside the app the
// feed and key are still reported, and a plain HTTP feed still comes with publicKeyConfigured
// true.
TEST(UpdateConfiguration, DecidesAvailabilityAndReason) {
  const std::string feed = "https://updates.example.com/appcast.xml";
  // The sentence quotes the trimmed feed: the row that passes a blank before it and a tab after it
  // expects this same text.
  const std::string signedReason = "Updates are signed and checked against " + feed + ".";
  const struct {
    const char* name;
    // Feed and key both lose spaces and tabs at their ends but keep line breaks, which then make
    // them invalid. The key must also be strict base64: cutting it to 43 characters drops the
    // padding, and "-" is outside the standard alphabet, so both are refused.
    JSONObject info;
    std::string bundle;
    std::optional<std::string> identifier;
    bool available;
    std::string reason;
    // None only when the feed is absent or not a string. A feed of two blanks is trimmed to an
    // empty text and reported as such, not as none.
    std::optional<std::string> feedURL;
    bool keyConfigured;
  } rows[] = {
      {"all good", info(feed, kKey32), "/Applications/Vantle.app", "io.quorb.vantle.desktop", true,
       signedReason, feed, true},
      {"not an app folder", info(feed, kKey32), "/opt/vantle", "io.quorb.vantle.desktop", false,
       kNeedsApp, feed, true},
      {"extension in capitals", info(feed, kKey32), "/Applications/Vantle.APP",
       "io.quorb.vantle.desktop", false, kNeedsApp, feed, true},
      {"another identifier", info(feed, kKey32), "/Applications/Vantle.app", "io.quorb.other",
       false, kNeedsApp, feed, true},
      {"no identifier", info(feed, kKey32), "/Applications/Vantle.app", std::nullopt, false,
       kNeedsApp, feed, true},
      {"no feed", info(nullptr, kKey32), "/A/Vantle.app", "io.quorb.vantle.desktop", false, kNoFeed,
       std::nullopt, true},
      {"feed not a string", info(7, kKey32), "/A/Vantle.app", "io.quorb.vantle.desktop", false,
       kNoFeed, std::nullopt, true},
      {"plain http", info("http://updates.example.com/a.xml", kKey32), "/A/Vantle.app",
       "io.quorb.vantle.desktop", false, kNoFeed, "http://updates.example.com/a.xml", true},
      {"scheme in capitals", info("HTTPS://updates.example.com/a.xml", kKey32), "/A/Vantle.app",
       "io.quorb.vantle.desktop", false, kNoFeed, "HTTPS://updates.example.com/a.xml", true},
      {"not a URL", info("https://updates example.com", kKey32), "/A/Vantle.app",
       "io.quorb.vantle.desktop", false, kNoFeed, "https://updates example.com", true},
      {"empty feed", info("  ", kKey32), "/A/Vantle.app", "io.quorb.vantle.desktop", false, kNoFeed,
       "", true},
      {"space and tab trimmed", info(" " + feed + "\t", kKey32), "/A/Vantle.app",
       "io.quorb.vantle.desktop", true, signedReason, feed, true},
      {"leading line break kept", info("\n" + feed, kKey32), "/A/Vantle.app",
       "io.quorb.vantle.desktop", false, kNoFeed, "\n" + feed, true},
      {"trailing line break kept", info(feed + "\n", kKey32), "/A/Vantle.app",
       "io.quorb.vantle.desktop", false, kNoFeed, feed + "\n", true},
      {"no key", info(feed, nullptr), "/A/Vantle.app", "io.quorb.vantle.desktop", false, kNoKey,
       feed, false},
      {"key not a string", info(feed, true), "/A/Vantle.app", "io.quorb.vantle.desktop", false,
       kNoKey, feed, false},
      {"key of 31 bytes", info(feed, kKey31), "/A/Vantle.app", "io.quorb.vantle.desktop", false,
       kNoKey, feed, false},
      {"key of 33 bytes", info(feed, kKey33), "/A/Vantle.app", "io.quorb.vantle.desktop", false,
       kNoKey, feed, false},
      {"key with a line break", info(feed, kKey32.substr(0, 20) + "\n" + kKey32.substr(20)),
       "/A/Vantle.app", "io.quorb.vantle.desktop", false, kNoKey, feed, false},
      {"key with a trailing line break", info(feed, kKey32 + "\n"), "/A/Vantle.app",
       "io.quorb.vantle.desktop", false, kNoKey, feed, false},
      {"key without padding", info(feed, kKey32.substr(0, 43)), "/A/Vantle.app",
       "io.quorb.vantle.desktop", false, kNoKey, feed, false},
      {"key with a foreign letter", info(feed, "-" + kKey32.substr(1)), "/A/Vantle.app",
       "io.quorb.vantle.desktop", false, kNoKey, feed, false},
      {"key trimmed of blanks", info(feed, "\t " + kKey32 + " "), "/A/Vantle.app",
       "io.quorb.vantle.desktop", true, signedReason, feed, true},
      {"key reported outside the app", info(feed, kKey32), "/opt/x", std::nullopt, false, kNeedsApp,
       feed, true},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message, as the expectations below are the same lines for every
    // row.
    SCOPED_TRACE(row.name);
    const auto configuration =
        updateConfiguration(row.info, row.bundle, row.identifier, std::nullopt);
    EXPECT_EQ(configuration.available, row.available);
    EXPECT_EQ(configuration.reason, row.reason);
    EXPECT_EQ(configuration.feedURL, row.feedURL);
    EXPECT_EQ(configuration.publicKeyConfigured, row.keyConfigured);
    // The path comes back as it was passed in, even for folders that are refused.
    EXPECT_EQ(configuration.bundlePath, row.bundle);
  }
}

// Values are never converted: only the JSON boolean true turns automatic checks on, so "true" and
// 1 count as off, and versions given as 2 or 2.5 count as absent.
TEST(UpdateConfiguration, ReadsAutomaticChecksAndVersionsOnlyOfTheirTypes) {
  const struct {
    const char* name;
    JSONObject info;
    bool automaticChecks;
    std::optional<std::string> version;
    std::optional<std::string> build;
  } rows[] = {
      {"absent", {}, false, std::nullopt, std::nullopt},
      {"true", {{update::kAutomaticChecksKey, true}}, true, std::nullopt, std::nullopt},
      {"false", {{update::kAutomaticChecksKey, false}}, false, std::nullopt, std::nullopt},
      {"a string", {{update::kAutomaticChecksKey, "true"}}, false, std::nullopt, std::nullopt},
      {"an integer", {{update::kAutomaticChecksKey, 1}}, false, std::nullopt, std::nullopt},
      {"versions",
       {{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "2104"}},
       false,
       "2.1",
       "2104"},
      {"versions not strings",
       {{"CFBundleShortVersionString", 2}, {"CFBundleVersion", 2.5}},
       false,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without an identifier the bundle is refused, yet the setting and versions must still be
    // read. The updater's version is an argument, not a dictionary entry, and is expected back
    // unchanged in each row.
    const auto configuration = updateConfiguration(row.info, "/A/Vantle.app", std::nullopt, "1.9");
    EXPECT_EQ(configuration.automaticChecks, row.automaticChecks);
    EXPECT_EQ(configuration.currentVersion, row.version);
    EXPECT_EQ(configuration.currentBuild, row.build);
    EXPECT_EQ(configuration.updaterVersion, "1.9");
  }
}

TEST(UpdateConfiguration, PrintedFormLeavesAbsentFieldsOutAndReadsBack) {
  // Sets none of the four optional fields, so the expected object below holds just the five
  // required keys.
  UpdateConfiguration bare{.reason = kNeedsApp, .bundlePath = "/opt/x"};
  EXPECT_EQ(toJSON(bare), JSONValue(JSONObject{{"available", false},
                                               {"reason", kNeedsApp},
                                               {"bundlePath", "/opt/x"},
                                               {"publicKeyConfigured", false},
                                               {"automaticChecks", false}}));
  UpdateConfiguration full{.available = true,
                           .reason = "r",
                           .bundlePath = "/A/Vantle.app",
                           .feedURL = "https://u",
                           .publicKeyConfigured = true,
                           .automaticChecks = true,
                           .currentVersion = "2.1",
                           .currentBuild = "2104",
                           .updaterVersion = "1.9"};
  // Nine keys are the five required ones plus feedURL, currentVersion, currentBuild and
  // updaterVersion. A new field changes this count and needs a place in both directions of the
  // conversion.
  EXPECT_EQ(toJSON(full).asObject()->size(), 9u);
  for (const auto& configuration : {bare, full})
    EXPECT_EQ(updateConfigurationFromJSON(toJSON(configuration)), configuration);
  // One required key alone is not enough: reason, bundlePath and the other two flags are missing,
  // and they must not quietly take their defaults.
  EXPECT_THROW(updateConfigurationFromJSON(JSONObject{{"available", true}}), foundation::JSONError);
}

}  // namespace
}  // namespace stenor
