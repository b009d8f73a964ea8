/*
 * Runs the downloader against a local HTTP server and a temporary home, checking both what it
 * returns or throws and what it leaves on disk. The fixture's ensure builds a descriptor for one
 * fixed address and one fixed destination, so the tests vary only the server's reply, the transfer
 * mode and whether an existing file is kept.
 */
#include "aurelo/download/asset_downloader.h"

#include <gtest/gtest.h>

#include "aurelo/download/hf_client.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using support::HttpReply;
using Mode = AssetDownloader::TransferMode;

class AssetDownloaderTest : public support::TempHomeTest {
 protected:
  // The mode is static state shared with other tests in the process; resetting it here also covers
  // a test that leaves early through a failed assertion.
  void TearDown() override { HFClient::setOfflineMode(false); }

  AssetDownloader::Descriptor descriptor(bool skipIfExists, Mode mode) const {
    return {.description = "lexicon",
            .remoteURL = *net::URL::parse(server.baseURL() + "/lexicon.json"),
            .destinationURL = destination(),
            .skipIfExists = skipIfExists,
            .transferMode = std::move(mode)};
  }
  fs::path destination() const { return tempHome.root() / "cache" / "tts" / "lexicon.json"; }
  fs::path ensure(bool skipIfExists, Mode mode) {
    return AssetDownloader::ensure(descriptor(skipIfExists, std::move(mode)), session, logger);
  }

  support::HttpServer server;
  net::Session session;
  AppLogger logger{"AssetDownloader"};
};

TEST_F(AssetDownloaderTest, ExistingAssetIsKeptWhenAskedTo) {
  // The file is empty on purpose: it must be kept because it exists, whatever it holds, and the
  // request count of 0 shows that the server was not asked.
  support::writeText(destination(), "");
  EXPECT_EQ(ensure(true, Mode::data(AssetDownloader::defaultDataWriter())), destination());
  EXPECT_EQ(server.requestCount(), 0u);

  server.route("/lexicon.json", {HttpReply::ok("{\"new\":1}")});
  EXPECT_EQ(ensure(false, Mode::data(AssetDownloader::defaultDataWriter())), destination());
  EXPECT_EQ(support::readText(destination()), "{\"new\":1}");
}

TEST_F(AssetDownloaderTest, OutcomesByStatusAndMode) {
  struct Case {
    const char* what;
    HttpReply reply;
    bool fileMode;
    std::optional<std::string> written;  // absent: invalidResponse
  };
  const Case cases[] = {
      {"data 200", HttpReply::ok("abc"), false, "abc"},
      {"data 204 writes an empty file", HttpReply::withStatus(204), false, ""},
      {"file 200 replaces a folder", HttpReply::ok("xyz"), true, "xyz"},
      {"404 writes nothing", HttpReply::withStatus(404, "missing"), false, std::nullopt},
      {"404 in file mode", HttpReply::withStatus(404, "missing"), true, std::nullopt},
  };
  HFClient::setOfflineMode(true);  // has no say here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's result, so that the 204 case cannot read the "abc" written before
    // it.
    fs::remove_all(destination());
    // A folder with something in it stands where the file should go. The 200 case must replace it;
    // in the 404 case it may stay, which is why the check below asks only that no regular file is
    // there.
    if (c.fileMode) fs::create_directories(destination() / "stale");
    server.route("/lexicon.json", {c.reply});
    const Mode mode = c.fileMode ? Mode::file(AssetDownloader::defaultFileMover())
                                 : Mode::data(AssetDownloader::defaultDataWriter());
    try {
      ensure(false, mode);
      // Stops the test when an expected error did not come, before the absent value is
      // dereferenced on the next line.
      ASSERT_TRUE(c.written.has_value());
      EXPECT_EQ(support::readText(destination()), *c.written);
    } catch (const AssetDownloader::Error& e) {
      EXPECT_FALSE(c.written.has_value());
      EXPECT_EQ(e.statusCode(), 404);
      EXPECT_EQ(e.description(), "Unexpected response (status 404) while downloading lexicon");
      EXPECT_FALSE(fs::is_regular_file(destination()));
    }
  }
  EXPECT_TRUE(fs::is_empty(tempHome.root() / "tmp"));  // temporary files cleaned up
}

// An HTML body passes through unchanged, since only the status is judged, while a 500 throws. The
// first recorded request must carry no Authorization header.
TEST_F(AssetDownloaderTest, FetchDataChecksOnlyTheStatus) {
  server.route("/a", {HttpReply::ok("<html>fine</html>")});
  server.route("/b", {HttpReply::withStatus(500)});
  const auto url = [&](const char* path) { return *net::URL::parse(server.baseURL() + path); };
  EXPECT_EQ(AssetDownloader::fetchData(url("/a"), "a", session, logger), "<html>fine</html>");
  EXPECT_THROW(AssetDownloader::fetchData(url("/b"), "b", session, logger), AssetDownloader::Error);
  EXPECT_EQ(server.requests()[0].header("Authorization"), std::nullopt);
}

}  // namespace
}  // namespace aurelo
