#include "aurelo/download/hf_tree_lister.h"

#include <gtest/gtest.h>

#include "aurelo/download/download_error.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/hf_client.h"
#include "foundation/json.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using support::HttpReply;
using testing::FakeHub;

const std::string kRepo = "Sonhaus/test-repo";

class HFTreeListerTest : public support::TempHomeTest {
 protected:
  void TearDown() override { HFClient::setOfflineMode(false); }
  std::vector<RemoteFile> list(const std::string& start = "",
                               HFTreeLister::Include include = [](const std::string&, bool) { return true; }) {
    return HFTreeLister::listTree(kRepo, start, include, HFTreeLister::fetch(HFClient::session()));
  }
  FakeHub hub{tempHome};
};

TEST_F(HFTreeListerTest, FollowsPagesAndDirectoriesDepthFirst) {
  const std::string root = FakeHub::treeTarget(kRepo);
  const std::string page2 = root + "?cursor=2";
  hub.server.route(root, {HttpReply::ok(
      R"([{"path":"a.json","type":"file","size":3},{"path":"dir","type":"directory"},{"path":"z.bin","type":"file","size":1.5}])",
      {{"Link", "<" + hub.server.baseURL() + page2 + ">; rel=\"next\""}})});
  hub.server.route(page2, {HttpReply::ok(R"([{"path":"last.txt","type":"file"},{"type":"file","path":7},{"path":"odd","type":"symlink"}])")});
  hub.server.route(root + "/dir", {HttpReply::ok(R"([{"path":"dir/inner.bin","type":"file","size":10}])")});
  const std::vector<RemoteFile> expected{{"a.json", 3}, {"dir/inner.bin", 10}, {"z.bin", -1}, {"last.txt", -1}};
  EXPECT_EQ(list(), expected);
  EXPECT_EQ(hub.server.requestCount(), 3u);
}

TEST_F(HFTreeListerTest, RepeatedCursorEndsTheListing) {
  const std::string root = FakeHub::treeTarget(kRepo);
  hub.server.route(root, {HttpReply::ok(R"([{"path":"a.json","type":"file","size":3}])",
                                        {{"Link", "<" + hub.server.baseURL() + root + ">; rel=next"}})});
  EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a.json", 3}}));
  EXPECT_EQ(hub.server.requestCount(), 1u);
}

TEST_F(HFTreeListerTest, RefusedDirectoriesAreNeverFetched) {
  hub.addFile(kRepo, "keep/x.bin", "x");
  hub.addFile(kRepo, "skip/y.bin", "y");
  const auto files = list("", [](const std::string& path, bool dir) { return !dir || path == "keep"; });
  EXPECT_EQ(files, (std::vector<RemoteFile>{{"keep/x.bin", 1}}));
  EXPECT_EQ(hub.server.requestCount(FakeHub::treeTarget(kRepo, "skip")), 0u);
}

TEST_F(HFTreeListerTest, UnsafePathsAreSkipped) {
  hub.server.route(FakeHub::treeTarget(kRepo), {HttpReply::ok(
      R"([{"path":"../evil.bin","type":"file","size":1},{"path":"/etc/passwd","type":"file","size":1},)"
      R"({"path":"a/./b","type":"file","size":1},{"path":"","type":"file","size":1},{"path":"a//b","type":"file","size":1},)"
      R"({"path":"..","type":"directory"},{"path":"ok.bin","type":"file","size":1}])")});
  EXPECT_EQ(list(), (std::vector<RemoteFile>{{"ok.bin", 1}}));
  EXPECT_EQ(hub.server.requestCount(), 1u);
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
  hub.server.route(root, {HttpReply::ok("not json")});
  EXPECT_THROW(list(), foundation::JSONError);
}

TEST_F(HFTreeListerTest, EmptyRootAndOfflineMode) {
  hub.server.route(FakeHub::treeTarget(kRepo), {HttpReply::ok("[]")});
  EXPECT_TRUE(list().empty());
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
