/*
 * Drives HFTreeLister::listTree against a fake hub server with the real page fetch and HFClient's
 * session, so paging, descent into folders, the token, the size cap and offline mode are exercised
 * together. A test routes canned replies for the repository's tree target, calls list(), and
 * compares the files returned or the error thrown. Request counts show what was fetched or left
 * alone, and captured standard error shows what was logged. The hub and its request log last for
 * one test, so a test that loops over cases and checks counts takes the difference from a count
 * read beforehand.
 */
#include "aurelo/download/hf_tree_lister.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "aurelo/download/download_error.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/hf_client.h"
#include "foundation/json.h"
#include "support/captured_output.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using support::HttpReply;
using testing::FakeHub;

const std::string kRepo = "Sonhaus/test-repo";

class HFTreeListerTest : public support::TempHomeTest {
 protected:
  // Offline mode is a static switch that outlives the fixture. It is cleared here, not at the end
  // of a test body, so a failed assertion cannot leave it on and block the listings of later
  // tests.
  void TearDown() override { HFClient::setOfflineMode(false); }
  // The default filter accepts each entry, so a file absent from the result was dropped by the
  // lister itself and not by the test.
  std::vector<RemoteFile> list(const std::string& start = "",
                               HFTreeLister::Include include = [](const std::string&, bool) { return true; }) {
    return HFTreeLister::listTree(kRepo, start, include, HFTreeLister::fetch(HFClient::session()));
  }
  // Built from the base class's tempHome, which is constructed before this member.
  FakeHub hub{tempHome};
};

TEST_F(HFTreeListerTest, FollowsPagesAndDirectoriesDepthFirst) {
  const std::string root = FakeHub::treeTarget(kRepo);
  const std::string page2 = root + "?cursor=2";
  // The folder stands between two files on purpose: its content must come out before z.bin, and
  // the second page only after the whole first one. Size 1.5 is not an integer and so becomes -1.
  hub.server.route(root, {HttpReply::ok(
      R"([{"path":"a.json","type":"file","size":3},{"path":"dir","type":"directory"},{"path":"z.bin","type":"file","size":1.5}])",
      {{"Link", "<" + hub.server.baseURL() + page2 + ">; rel=\"next\""}})});
  // An entry with a non-string path and one of an unknown type are dropped without failing the
  // page; a missing size also gives -1.
  hub.server.route(page2, {HttpReply::ok(R"([{"path":"last.txt","type":"file"},{"type":"file","path":7},{"path":"odd","type":"symlink"}])")});
  hub.server.route(root + "/dir", {HttpReply::ok(R"([{"path":"dir/inner.bin","type":"file","size":10}])")});
  const std::vector<RemoteFile> expected{{"a.json", 3}, {"dir/inner.bin", 10}, {"z.bin", -1}, {"last.txt", -1}};
  EXPECT_EQ(list(), expected);
  // One request each for the root, its second page and "dir".
  EXPECT_EQ(hub.server.requestCount(), 3u);
}

TEST_F(HFTreeListerTest, RepeatedCursorEndsTheListing) {
  const std::string root = FakeHub::treeTarget(kRepo);
  // The link leads back to the page just read, so it must be dropped before a second request. It
  // also writes rel without quotes, where the paging test above quotes it.
  hub.server.route(root, {HttpReply::ok(R"([{"path":"a.json","type":"file","size":3}])",
                                        {{"Link", "<" + hub.server.baseURL() + root + ">; rel=next"}})});
  EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a.json", 3}}));
  EXPECT_EQ(hub.server.requestCount(), 1u);
}

TEST_F(HFTreeListerTest, RefusedDirectoriesAreNeverFetched) {
  hub.addFile(kRepo, "keep/x.bin", "x");
  hub.addFile(kRepo, "skip/y.bin", "y");
  // Files are accepted wherever they are, so skip/y.bin can be missing only because its folder was
  // never opened.
  const auto files = list("", [](const std::string& path, bool dir) { return !dir || path == "keep"; });
  EXPECT_EQ(files, (std::vector<RemoteFile>{{"keep/x.bin", 1}}));
  EXPECT_EQ(hub.server.requestCount(FakeHub::treeTarget(kRepo, "skip")), 0u);
}

// The last entry is a good one, which shows that a bad path costs that entry and not the rest of
// the page. The ".." folder must not be followed either, hence the single request.
TEST_F(HFTreeListerTest, UnsafePathsAreSkipped) {
  hub.server.route(FakeHub::treeTarget(kRepo), {HttpReply::ok(
      R"([{"path":"../evil.bin","type":"file","size":1},{"path":"/etc/passwd","type":"file","size":1},)"
      R"({"path":"a/./b","type":"file","size":1},{"path":"","type":"file","size":1},{"path":"a//b","type":"file","size":1},)"
      R"({"path":"..","type":"directory"},{"path":"ok.bin","type":"file","size":1}])")});
  EXPECT_EQ(list(), (std::vector<RemoteFile>{{"ok.bin", 1}}));
  EXPECT_EQ(hub.server.requestCount(), 1u);
}

TEST_F(HFTreeListerTest, NamesWithControlCharactersAreSkippedAndLoggedEscaped) {
  struct Row {
    const char* inListing;  // as the listing's JSON writes it
    const char* logged;
  };
  // The escapes in the first column are decoded by the JSON parser, not by C++, so the lister sees
  // real control characters. U+009B arrives as the two UTF-8 bytes C2 9B yet is logged as one
  // escape. A backslash in a name is logged doubled, so it cannot be mistaken for the start of an
  // escape.
  const Row rows[] = {
      {R"(a\u0000b.bin)", R"(a\u{00}b.bin)"},
      {R"(x\n[WARN] forged line.bin)", R"(x\u{0A}[WARN] forged line.bin)"},
      {R"(\u001b[31mred.bin)", R"(\u{1B}[31mred.bin)"},
      {R"(dir/tab\t.bin)", R"(dir/tab\u{09}.bin)"},
      {R"(del\u007f.bin)", R"(del\u{7F}.bin)"},
      {R"(csi\u009b2J.bin)", R"(csi\u{9B}2J.bin)"},
      {R"(back\\slash\r.bin)", R"(back\\slash\u{0D}.bin)"},
  };
  std::string page = "[";
  for (const Row& row : rows) page += std::string(R"({"path":")") + row.inListing + R"(","type":"file","size":1},)";
  // A folder with a bad name is neither listed nor fetched, while a printable character beyond
  // ASCII (C3 A9 in UTF-8) must pass.
  page += R"({"path":"ctrl\u0007dir","type":"directory"},{"path":"caf\u00e9.bin","type":"file","size":1}])";
  hub.server.route(FakeHub::treeTarget(kRepo), {HttpReply::ok(page)});
  support::CapturedFd capture(STDERR_FILENO);
  EXPECT_EQ(list(), (std::vector<RemoteFile>{{"caf\xC3\xA9.bin", 1}}));
  const std::string log = capture.text();
  EXPECT_EQ(hub.server.requestCount(), 1u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logged);
    // The closing line feed is part of the search, so a name cut short at its NUL would not match.
    EXPECT_NE(log.find("Skipping unsafe path in listing of " + kRepo + ": " + row.logged + "\n"), std::string::npos)
        << log;
  }
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\n[WARN] forged"), std::string::npos);
}

TEST_F(HFTreeListerTest, FailuresByStatusAndBody) {
  const std::string root = FakeHub::treeTarget(kRepo);
  struct Case {
    const char* what;
    std::string target;
    HttpReply reply;
    DownloadError::Kind kind;
    std::string message;  // checked when not empty
  };
  // The same body serves two cases: with status 200 it is an HTML error, with 503 the status
  // decides and the failure counts as rate limiting.
  const std::string html = "<!DOCTYPE html><html>busy</html>";
  const Case cases[] = {
      {"html 200", root, HttpReply::ok(html), DownloadError::Kind::htmlErrorResponse, ""},
      {"html 503", root, HttpReply::withStatus(503, html), DownloadError::Kind::rateLimited,
       "Rate limited while listing files (HTTP 503)"},
      {"sub-directory 429", root + "/dir", HttpReply::withStatus(429), DownloadError::Kind::rateLimited,
       "Rate limited while listing files in dir (HTTP 429)"},
      {"json object 404", root, HttpReply::withStatus(404, "{\"error\":\"x\"}"), DownloadError::Kind::invalidResponse, ""},
      {"array of numbers", root, HttpReply::ok("[1]"), DownloadError::Kind::invalidResponse, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The root is routed first because most cases then replace it with their own reply. In the
    // sub-directory case it stays, and leads the lister into "dir".
    hub.server.route(root, {HttpReply::ok(R"([{"path":"dir","type":"directory"}])")});
    hub.server.route(c.target, {c.reply});
    try {
      list();
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
  // Text that is neither HTML nor JSON surfaces as the parser's own error, not as a DownloadError.
  hub.server.route(root, {HttpReply::ok("not json")});
  EXPECT_THROW(list(), foundation::JSONError);
}

TEST_F(HFTreeListerTest, TokenGoesOnlyToTheFirstPagesOrigin) {
  tempHome.setEnv("HF_TOKEN", "hf_secret");
  support::HttpServer elsewhere;  // another port: another origin
  const std::string root = FakeHub::treeTarget(kRepo);
  struct Case {
    const char* what;
    support::HttpServer& nextServer;
    std::optional<std::string> nextToken;
  };
  const Case cases[] = {
      {"next page on the hub keeps the token", hub.server, "Bearer hf_secret"},
      {"next page elsewhere goes without it", elsewhere, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hub's server keeps its log across the cases, so the check below is on one request more
    // than before.
    const std::size_t before = c.nextServer.requestCount("/page2");
    c.nextServer.route("/page2", {HttpReply::ok(R"([{"path":"b.bin","type":"file","size":1}])")});
    hub.server.route(root, {HttpReply::ok(R"([{"path":"a.bin","type":"file","size":1}])",
                                          {{"Link", "<" + c.nextServer.baseURL() + "/page2>; rel=next"}})});
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a.bin", 1}, {"b.bin", 1}}));
    const auto requests = c.nextServer.requests();
    ASSERT_EQ(c.nextServer.requestCount("/page2"), before + 1);
    // The next page is the last request of a listing, so back() is that page. An empty optional
    // means the header was not sent at all.
    EXPECT_EQ(requests.back().header("Authorization"), c.nextToken);
    EXPECT_EQ(hub.server.requests().front().header("Authorization"), "Bearer hf_secret");
  }
}

TEST_F(HFTreeListerTest, RunawayListingsFailInsteadOfRecursingOrLoopingForEver) {
  const std::string root = FakeHub::treeTarget(kRepo);
  struct Case {
    const char* what;
    support::HttpServer::Handler answer;
    std::size_t requests;
    std::string logged;
  };
  // Atomic because the handler counts while the test's own thread is blocked inside list().
  std::atomic<int> pagesServed{0};
  const Case cases[] = {
      {"a folder that names itself",
       [](const support::HttpRequest&) { return HttpReply::ok(R"([{"path":"dir","type":"directory"}])"); },
       2, "the folder dir is listed twice"},
      {"folders without end",
       [&](const support::HttpRequest& r) {
         // Strips the root target and the slash after it: at the root "here" is empty and "d" is
         // listed, at root + "/d" it is "d" and "d/d" is listed, so each level names a new, deeper
         // folder and the repeat check never applies.
         const std::string here = r.target == root ? "" : r.target.substr(root.size() + 1);
         const std::string below = here.empty() ? "d" : here + "/d";
         return HttpReply::ok(R"([{"path":")" + below + R"(","type":"directory"}])");
       },
       1 + HFTreeLister::kMaxDepth, "folders nest more than 32 levels deep at "},
      {"a new next page every time",
       [&](const support::HttpRequest&) {
         // A fresh cursor each time keeps the repeated-page rule from ending the folder quietly,
         // so only the page limit can stop it.
         const std::string next = root + "?cursor=" + std::to_string(++pagesServed);
         return HttpReply::ok("[]", {{"Link", "<" + hub.server.baseURL() + next + ">; rel=next"}});
       },
       HFTreeLister::kMaxPages, "more than 1000 pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = hub.server.requestCount();
    // No route is set in this test, so the fallback answers each request, whatever its target.
    hub.server.setFallback(c.answer);
    support::CapturedFd capture(STDERR_FILENO);
    try {
      list();
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Kind::invalidResponse);
    }
    EXPECT_EQ(hub.server.requestCount() - before, c.requests);
    EXPECT_NE(capture.text().find("Refusing the listing of " + kRepo + ": " + c.logged), std::string::npos)
        << capture.text();
  }
}

TEST_F(HFTreeListerTest, APageLargerThanTheCapIsRefused) {
  std::string page = "[";
  // Stops at the first size above the cap, so the body is valid JSON that can be refused for its
  // length alone.
  while (page.size() <= HFTreeLister::kMaxPageBytes) {
    if (page.size() > 1) page += ',';
    page += R"({"path":"weights/part.bin","type":"file","size":1})";
  }
  page += "]";
  hub.server.route(FakeHub::treeTarget(kRepo), {HttpReply::ok(page)});
  try {
    list();
    ADD_FAILURE() << "a page of " << page.size() << " bytes was read";
  } catch (const foundation::PlatformError& e) {
    EXPECT_EQ(e.code(), net::url_codes::kDataLengthExceedsMaximum);
    EXPECT_NE(e.description().find("larger than the 16777216 bytes allowed"), std::string::npos)
        << e.description();
  }
}

TEST_F(HFTreeListerTest, EmptyRootAndOfflineMode) {
  hub.server.route(FakeHub::treeTarget(kRepo), {HttpReply::ok("[]")});
  EXPECT_TRUE(list().empty());
  // An empty folder is a valid result, not an error. The same listing is then blocked offline, and
  // the count stays at 1 because the refusal comes before any request is sent.
  HFClient::setOfflineMode(true);
  try {
    list();
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.description(), "Aurelo offline mode: listTree(/api/models/" + kRepo + "/tree/main) blocked");
  }
  EXPECT_EQ(hub.server.requestCount(), 1u);
}

}  // namespace
}  // namespace aurelo
