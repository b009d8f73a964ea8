/*
 * Drives hudAppearanceResponse() against a temporary home and checks both the JSON that comes back
 * and what is left on disk. The tests go through call(), which sends one request without a running
 * bar and insists that the response is ok, so refusals are read from the result's status and
 * message. Tests that need an image first import a small generated PNG with importSample(). The
 * unsupported method is the exception: it fails the response and is therefore sent without call().
 */
#include "stenor/service/hud_appearance_methods.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "foundation/file_io.h"
#include "image/image_source.h"
#include "stenor/bar/hud_appearance.h"
#include "stenor/bar/hud_asset_library.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

class HUDAppearanceMethodsTest : public support::TempHomeTest {
 protected:
  // Names the directory without creating it, which lets a test tell whether a request wrote
  // anything.
  fs::path statusDir() const { return tempHome.root() / "status"; }

  JSONValue call(const std::string& method, JSONObject params, std::optional<fs::path> dir) {
    ContractRequest request;
    request.version = 1;
    request.id = "r1";
    request.method = method;
    request.params = std::move(params);
    const ContractResponse response = hudAppearanceResponse(request, dir, nullptr);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.id, "r1");
    // A response without a result becomes JSON null, so the helpers that read its members need a
    // handler's object.
    return response.result.value_or(nullptr);
  }
  JSONValue call(const std::string& method, JSONObject params = {}) { return call(method, std::move(params), statusDir()); }

  std::string importSample() {
    // Sixteen pixels of four bytes each make the 64 bytes of the buffer.
    image::Bitmap bitmap{4, 4, std::vector<std::uint8_t>(64, 200)};
    const fs::path file = tempHome.root() / "sample.png";
    foundation::writeFileAtomically(file, image::encodePNG(bitmap));
    const JSONValue result = call("importHUDAsset", {{"path", file.string()}, {"name", "Sample"}});
    EXPECT_EQ(*result.member("status")->asString(), "saved");
    EXPECT_EQ(*result.member("message")->asString(), "Imported Sample.");
    // The record id of an import is the image's id, which the tests then place in slots or hand to
    // the removal.
    return *result.member("recordId")->asString();
  }

  static std::string status(const JSONValue& r) { return *r.member("status")->asString(); }
  static std::string message(const JSONValue& r) { return *r.member("message")->asString(); }
};

TEST_F(HUDAppearanceMethodsTest, ConfigureRefusesBadDocumentsAndStoresGoodOnes) {
  const std::string known = importSample();
  struct Row {
    JSONObject params;
    std::string status, message;
  };
  // Has the form of an id but belongs to no import, so the refusal comes from the check against
  // the library. The message shows its first 12 characters.
  const std::string unknown(64, 'c');
  // The rows share one status directory, so their order counts: the look with the known image is
  // stored first and the empty document then replaces it, which the check after the loop relies
  // on.
  const std::vector<Row> rows = {
      {{}, "blocked", "That dictation bar appearance is not valid."},
      {{{"appearance", "pill"}}, "blocked", "That dictation bar appearance is not valid."},
      {{{"appearance", 12}}, "blocked", "That dictation bar appearance is not valid."},
      {{{"appearance", JSONObject{{"schemaVersion", 1}}}}, "blocked",
       "This bar appearance is format 1; this Vantle reads format 2."},
      {{{"appearance", JSONObject{{"leadingSlot", JSONObject{{"assetId", unknown}}}}}}, "blocked",
       "The image " + unknown.substr(0, 12) + " is not in your imported images. Import it again."},
      {{{"appearance", JSONObject{{"leadingSlot", JSONObject{{"assetId", known}}}}}}, "saved", "Dictation bar updated."},
      {{{"appearance", JSONObject{}}}, "saved", "Dictation bar updated."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const JSONValue result = call("configureHUDAppearance", row.params);
    EXPECT_EQ(status(result), row.status);
    EXPECT_EQ(message(result), row.message);
    EXPECT_EQ(*result.member("recordId")->asString(), "hud-appearance");
  }
  EXPECT_EQ(HUDAppearance::load(statusDir()), HUDAppearance::defaultAppearance());  // the last stored: {}
}

TEST_F(HUDAppearanceMethodsTest, WithoutAStatusDirectoryNothingCanBeStored) {
  const JSONValue plain = call("configureHUDAppearance", {{"appearance", JSONObject{}}}, std::nullopt);
  EXPECT_EQ(status(plain), "blocked");
  // rfind() with position 0 tests for a prefix; the reason that follows is the error's own text
  // and is not pinned down.
  EXPECT_EQ(message(plain).rfind("The dictation bar appearance could not be saved: ", 0), 0u);
  const std::string id(64, 'a');
  // The same missing directory gives a different message here, which shows that the image check
  // comes before the attempt to save.
  const JSONValue named =
      call("configureHUDAppearance", {{"appearance", JSONObject{{"trailingSlot", JSONObject{{"assetId", id}}}}}}, std::nullopt);
  EXPECT_EQ(message(named), "The image aaaaaaaaaaaa is not in your imported images. Import it again.");
  // The path need not exist: the missing library is reported before the parameters are looked at.
  const JSONValue import = call("importHUDAsset", {{"path", "/tmp/x.png"}}, std::nullopt);
  EXPECT_EQ(message(import), "The dictation bar's image store is unavailable.");
  EXPECT_TRUE(import.member("asset")->isNull());
  EXPECT_TRUE(import.member("recordId")->isNull());
  const JSONValue read = call("readHUDAppearance", {}, std::nullopt);
  EXPECT_EQ(*read.member("appearance"), HUDAppearance::defaultAppearance().toJSON());
  EXPECT_TRUE(read.member("assets")->asArray()->empty());
}

TEST_F(HUDAppearanceMethodsTest, ImportAndRemoveCheckTheirParameters) {
  // A relative path and a value that is not a text get the same refusal.
  for (const JSONValue& path : {JSONValue("pics/a.png"), JSONValue(7)}) {
    const JSONValue result = call("importHUDAsset", {{"path", path}});
    EXPECT_EQ(message(result), "importHUDAsset needs the absolute path of an image file.");
    EXPECT_TRUE(result.member("asset")->isNull());
  }
  // An absolute path passes the parameter check, so this message comes from the import itself.
  const JSONValue refused = call("importHUDAsset", {{"path", (tempHome.root() / "absent.png").string()}});
  EXPECT_EQ(message(refused), "The file could not be found.");
  // Capital letters and a length of 63 each break the form of an id, so both stop before the
  // library is asked to remove anything.
  for (const std::string& id : {std::string(64, 'A'), std::string(63, 'a')}) {
    const JSONValue result = call("removeHUDAsset", {{"assetId", id}});
    EXPECT_EQ(message(result), "removeHUDAsset needs the id of an imported image.");
    EXPECT_TRUE(result.member("recordId")->isNull());
  }
  EXPECT_FALSE(fs::exists(statusDir()));  // nothing touched the disk
}

TEST_F(HUDAppearanceMethodsTest, RemovingAnImageClearsEveryReferenceToIt) {
  const std::string id = importSample();
  HUDAppearance appearance;
  // One reference sits in a state of the leading slot and the other is the trailing slot's own
  // image, so the test fails if the search ends at the first hit or skips the states.
  appearance.leadingSlot.states.listening = id;
  appearance.trailingSlot.assetId = id;
  appearance.persist(statusDir());
  const JSONValue result = call("removeHUDAsset", {{"assetId", id}});
  EXPECT_EQ(status(result), "saved");
  EXPECT_EQ(message(result), "Image removed.");
  EXPECT_EQ(*result.member("recordId")->asString(), id);
  const HUDAppearance cleaned = HUDAppearance::load(statusDir());
  EXPECT_EQ(cleaned, HUDAppearance());
  EXPECT_EQ(*result.member("appearance"), cleaned.toJSON());
  // The id still has the right form, so the second request gets past the parameter check and is
  // refused because nothing was there to remove; the answer still carries the id.
  const JSONValue again = call("removeHUDAsset", {{"assetId", id}});
  EXPECT_EQ(message(again), "That image was already removed.");
  EXPECT_EQ(*again.member("recordId")->asString(), id);
}

TEST_F(HUDAppearanceMethodsTest, RemovalWhoseSaveFailsStillSavesButWarns) {
  const std::string id = importSample();
  HUDAppearance appearance;
  appearance.leadingSlot.assetId = id;
  appearance.persist(statusDir());
  // Files may not grow past 64 bytes for the call: the small index is
  // rewritten, the appearance document is not.
  struct sigaction ignore{}, previous{};
  // Growing a file past the limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored the write fails with an error instead, and that error is what the handler has
  // to report.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  rlimit low = before;
  // Only the soft limit is lowered; the hard one stays, so the process may raise it again without
  // privileges.
  low.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &low);
  const JSONValue result = call("removeHUDAsset", {{"assetId", id}});
  // Limit and signal are put back before the first expectation, so that the test's own output and
  // the tests after it can write normally.
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(status(result), "saved");
  EXPECT_EQ(message(result).rfind("Image removed. The dictation bar appearance could not be saved: ", 0), 0u)
      << message(result);
  // The answer describes the cleaned look in memory, while the next check shows the file still
  // holding the old one.
  EXPECT_FALSE(result.member("appearance")->member("leadingSlot")->member("assetId")->asString());
  EXPECT_EQ(HUDAppearance::load(statusDir()).leadingSlot.assetId, id);  // the file keeps the reference
}

TEST_F(HUDAppearanceMethodsTest, SnapshotCarriesPresetsLevelsAndLimits) {
  const std::string id = importSample();
  const JSONValue snapshot = call("readHUDAppearance");
  const JSONArray& presets = *snapshot.member("presets")->asArray();
  std::vector<std::string> ids;
  for (const JSONValue& preset : presets) ids.push_back(*preset.member("id")->asString());
  // Comparing vectors pins the order of the presets as well as their ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"vantle", "graphite", "paper", "midnight", "mono"}));
  EXPECT_EQ(*snapshot.member("levels")->member("standard"), (JSONArray{"buttons", "hoverStart", "errorText"}));
  const JSONValue& limits = *snapshot.member("limits");
  EXPECT_EQ(*limits.member("height"), (JSONArray{28.0, 48.0}));
  EXPECT_EQ(*limits.member("speed"), (JSONArray{0.25, 3.0}));
  // 10485760 is 10 * 1024 * 1024, that is 10 MiB.
  EXPECT_EQ(*limits.member("maxImportBytes"), JSONValue(std::int64_t{10485760}));
  EXPECT_EQ(*limits.member("maxFrames"), JSONValue(std::int64_t{300}));
  EXPECT_EQ(*snapshot.member("assets")->asArray()->front().member("id"), JSONValue(id));
  EXPECT_EQ(*snapshot.member("defaults"), HUDAppearance::defaultAppearance().toJSON());
}

TEST_F(HUDAppearanceMethodsTest, OtherMethodsAreUnsupported) {
  // Built by hand because call() expects every response to be ok.
  ContractRequest request;
  request.method = "paintTheBar";
  const ContractResponse response = hudAppearanceResponse(request, statusDir(), nullptr);
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.error, "unsupported method: paintTheBar");
  EXPECT_EQ(hudAppearanceMethods().size(), 4u);
}

}  // namespace
}  // namespace stenor
