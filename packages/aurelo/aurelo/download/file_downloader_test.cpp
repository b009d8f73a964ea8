/*
 * Runs FileDownloader against a local fake hub that answers with scripted replies, inside a
 * temporary home folder. Tests set up a route, often leave side files as an earlier run would,
 * call ensure, and then check the destination, the side files and the requests the server
 * recorded. Retry waits go to a fake clock, so backoff is read from its record and not waited for.
 * The server keeps its request log for the whole test, so table tests that share it compare counts
 * with the number taken before the case.
 */
#include "aurelo/download/file_downloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "aurelo/download/download_error.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/hf_client.h"
#include "foundation/locked_file.h"
#include "support/captured_output.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace aurelo {
namespace {

using support::HttpReply;
using testing::FakeHub;
using Outcome = FileDownloader::Outcome;

const std::string kRepo = "Sonhaus/test-repo";
const std::string kPath = "Model.mlmodelc/weights/weight.bin";
// No character occurs twice, so bytes written at a wrong offset show up when the contents are
// compared.
const std::string kBody = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes

class FileDownloaderTest : public support::TempHomeTest {
 protected:
  // Offline mode is set on HFClient as a whole, not on one object, so a test that turned it on
  // would otherwise affect the tests after it.
  void TearDown() override { HFClient::setOfflineMode(false); }

  fs::path destination() const { return tempHome.root() / "models" / "repo" / kPath; }
  fs::path partial() const { return FileDownloader::partialFile(destination()); }
  fs::path validator() const { return FileDownloader::validatorFile(partial()); }
  std::string target() const { return FakeHub::fileTarget(kRepo, kPath); }

  // The default is the true size of 36 bytes; tests pass -1 for a listing without a size. The
  // first nullopt selects plain folder creation, the second the hub session's configuration.
  Outcome ensure(std::int64_t size = static_cast<std::int64_t>(kBody.size()), ByteCallback onBytes = {}) {
    return FileDownloader::ensure(RemoteFile{kPath, size}, kRepo, destination(), std::nullopt,
                                  std::nullopt, onBytes, context);
  }
  // Sets up what an interrupted run leaves. Without `tag` no validator is written, which is the
  // state that must not be resumed.
  void leavePartial(const std::string& bytes, const std::optional<std::string>& tag) {
    support::writeText(partial(), bytes);
    if (tag) support::writeText(validator(), *tag);
  }
  // Reads the fixture's own clock in seconds. A test that points `context` at another clock has to
  // read that one instead.
  std::vector<double> sleeps() const {
    std::vector<double> s;
    for (auto d : clock.sleeps()) s.push_back(std::chrono::duration<double>(d).count());
    return s;
  }
  template <typename Check>
  void expectFailure(Check check) {
    try {
      ensure();
      ADD_FAILURE() << "ensure succeeded";
    } catch (const DownloadError& e) {
      check(e);
    }
  }

  FakeHub hub{tempHome};
  dispatch::FakeClock clock;
  // Holds a pointer to the clock above, so the waits between attempts are recorded there.
  DownloadContext context{&clock, {}};
};

TEST_F(FileDownloaderTest, FreshDownloadKeepsItsValidatorUntilDone) {
  hub.server.route(target(), {HttpReply::ok(kBody, {{"ETag", "\"abc\""}})});
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  bool sideFilesWhileRunning = false;
  EXPECT_EQ(ensure(36, [&](std::int64_t bytes, std::int64_t total) {
              progress.emplace_back(bytes, total);
              // The side files can only be seen while the transfer runs, so they are checked from
              // inside the progress callback. The flag is overwritten at each call and ends with
              // the state at the last one, when the validator must still be there.
              sideFilesWhileRunning = fs::exists(partial()) && support::readText(validator()) == "\"abc\"";
            }),
            Outcome::downloaded);
  EXPECT_TRUE(sideFilesWhileRunning);
  EXPECT_EQ(support::readText(destination()), kBody);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(validator()));
  ASSERT_FALSE(progress.empty());
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].first, progress[i].first);
  EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>(36, 36)));
}

// The first answer breaks off after 10 of 36 bytes, so the second attempt has to ask for the rest,
// from byte 10, and name the validator that came with the first.
TEST_F(FileDownloaderTest, CutBodyResumesWithARangeRequest) {
  hub.server.route(target(), {
      HttpReply{.status = 200, .headers = {{"ETag", "\"v1\""}}, .body = kBody, .cutAfter = 10},
      HttpReply{.status = 206, .headers = {{"Content-Range", "bytes 10-35/36"}}, .body = kBody.substr(10)},
  });
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  EXPECT_EQ(ensure(36, [&](std::int64_t b, std::int64_t t) { progress.emplace_back(b, t); }), Outcome::downloaded);
  EXPECT_EQ(support::readText(destination()), kBody);
  const auto requests = hub.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), std::nullopt);
  EXPECT_EQ(requests[1].header("Range"), "bytes=10-");
  EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
  // One failed attempt means one wait, of the minimum backoff of 1 second.
  EXPECT_EQ(sleeps(), std::vector<double>{1.0});
  EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>(36, 36)));
  // Progress counts from the start of the file and not from the resume offset, so it must not fall
  // back when the second attempt begins.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].first, progress[i].first);
}

TEST_F(FileDownloaderTest, ResumeAnswersDecideWhatHappensToThePartialFile) {
  struct Case {
    const char* what;
    std::vector<HttpReply> replies;
    // Its length is also the number of requests expected. An absent entry stands for a request
    // from byte 0, which carries no Range header.
    std::vector<std::optional<std::string>> ranges;  // Range header of each request
  };
  const Case cases[] = {
      {"200 truncates and restarts",
       {HttpReply::ok(kBody, {{"ETag", "\"v2\""}})},
       {"bytes=10-"}},
      {"206 from another offset restarts from zero",
       {HttpReply{.status = 206, .headers = {{"Content-Range", "bytes 0-35/36"}}, .body = kBody},
        HttpReply::ok(kBody, {{"ETag", "\"v2\""}})},
       {"bytes=10-", std::nullopt}},
      {"206 without a range restarts from zero",
       {HttpReply{.status = 206, .body = kBody.substr(10)}, HttpReply::ok(kBody)},
       {"bytes=10-", std::nullopt}},
      {"206 with an unreadable range start restarts from zero",
       {HttpReply{.status = 206, .headers = {{"Content-Range", "bytes */36"}}, .body = kBody.substr(10)},
        HttpReply::ok(kBody)},
       {"bytes=10-", std::nullopt}},
      {"416 clears the side files",
       {HttpReply::withStatus(416), HttpReply::ok(kBody)},
       {"bytes=10-", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the finished file of the case before, which would otherwise make ensure return
    // alreadyPresent without a request.
    fs::remove_all(tempHome.root() / "models");
    support::HttpServer& server = hub.server;
    server.route(target(), c.replies);
    const std::size_t before = server.requestCount();
    // These ten bytes are deliberately not the start of kBody: should any of them survive a
    // restart, the comparison of the contents fails.
    leavePartial("XXXXXXXXXX", "\"v1\"");
    EXPECT_EQ(ensure(), Outcome::downloaded);
    EXPECT_EQ(support::readText(destination()), kBody);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(validator()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size() - before, c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i)
      EXPECT_EQ(requests[before + i].header("Range"), c.ranges[i]) << i;
  }
}

// With no size in the listing, a 206 that covers only part of the file
// (its Content-Range names the whole) must not be cached as the file.
TEST_F(FileDownloaderTest, WithoutAListedSizeTheServersTotalIsTheMeasure) {
  // Builds a 206 whose header and body are given separately, so a case can state a whole of 36
  // bytes and send fewer.
  const auto range = [](const std::string& range, std::size_t from, std::size_t length) {
    return HttpReply{.status = 206, .headers = {{"Content-Range", range}}, .body = kBody.substr(from, length)};
  };
  struct Case {
    const char* what;
    bool partialLeft;  // the first 10 bytes, with a validator
    std::vector<HttpReply> replies;
    std::size_t requests;
    std::string reason;  // empty: downloaded
  };
  // In the first case 18 bytes arrive of a stated 36; the partial file is cleared each time, so
  // all four attempts fail alike. In the second, 10 bytes on disk and 15 received make 25, which
  // is cleared, and the next answer brings the whole file. In the third, 10 and 26 make 36 and one
  // request is enough.
  const Case cases[] = {
      {"206 for half the file from byte 0", false, {range("bytes 0-17/36", 0, 18)}, 4,
       "size mismatch (expected 36 bytes, got 18)"},
      {"a resume that stops short is done again", true, {range("bytes 10-24/36", 10, 15), HttpReply::ok(kBody)}, 2,
       ""},
      {"a resume to the end", true, {range("bytes 10-35/36", 10, 26)}, 1, ""},
      {"a whole answer", false, {HttpReply::ok(kBody)}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tempHome.root() / "models");
    hub.server.route(target(), c.replies);
    const std::size_t before = hub.server.requestCount();
    if (c.partialLeft) leavePartial(kBody.substr(0, 10), "\"v1\"");
    try {
      EXPECT_EQ(ensure(-1), Outcome::downloaded);
      // Catches a case that should have failed but went through; the handler below catches the
      // opposite, as an empty reason does not match the one thrown.
      EXPECT_TRUE(c.reason.empty());
      EXPECT_EQ(support::readText(destination()), kBody);
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_FALSE(fs::exists(destination()));
      // Gone because the failed check emptied it and the release of the lock then removed the
      // empty file.
      EXPECT_FALSE(fs::exists(partial()));
    }
    EXPECT_EQ(hub.server.requestCount() - before, c.requests);
  }
}

// Another process downloading the same file holds its partial file; this
// download waits for it instead of writing the same file at once.
TEST_F(FileDownloaderTest, ASecondDownloadOfOneFileWaitsForTheFirst) {
  struct Case {
    const char* what;
    bool firstCompletes;
    Outcome outcome;
    std::size_t requests;
  };
  const Case cases[] = {
      {"the first completes: nothing left to do", true, Outcome::alreadyPresent, 0},
      {"the first gives up: its partial file is resumed", false, Outcome::downloaded, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tempHome.root() / "models");
    // The only reply covers bytes 10 to 35, so the second download can succeed only by resuming
    // the ten bytes that the first one left.
    hub.server.route(target(), {HttpReply{.status = 206, .headers = {{"Content-Range", "bytes 10-35/36"}},
                                          .body = kBody.substr(10)}});
    const std::size_t before = hub.server.requestCount();
    fs::create_directories(partial().parent_path());
    // Held from this thread while the other one tries to open the same file, so the lock has to
    // work between threads of one process as well.
    std::optional<foundation::LockedFile> first = foundation::LockedFile::tryOpen(partial(), 0644);
    ASSERT_TRUE(first);
    support::writeText(partial(), kBody.substr(0, 10));
    support::writeText(validator(), "\"v1\"");

    dispatch::FakeClock waiting;
    // Sleeps on this clock block until it is advanced, which keeps the second download inside its
    // wait while the state is checked.
    waiting.setBlockingSleeps(true);
    context.sleeper = &waiting;
    std::optional<Outcome> outcome;
    std::thread second([&] { outcome = ensure(-1); });
    // One waiter means that the second download has found the file locked and is sleeping. Only
    // then does an unchanged request count show that it is waiting and not merely slow to start.
    support::waitUntil([&] { return waiting.waiters() == 1; });
    EXPECT_EQ(hub.server.requestCount(), before);
    // Finishes as a real download would, with the move made before the lock is released, so that
    // the second one finds the destination when it looks again.
    if (c.firstCompletes) {
      support::writeText(partial(), kBody);
      fs::rename(partial(), destination());
      fs::remove(validator());
    }
    first.reset();
    // One second is more than the 200 ms between polls, so the sleeper wakes and tries the lock
    // again.
    waiting.advance(std::chrono::seconds(1));
    second.join();
    // Read only after the join, since the other thread writes it.
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(hub.server.requestCount() - before, c.requests);
    EXPECT_EQ(support::readText(destination()), kBody);
    EXPECT_FALSE(fs::exists(partial()));
  }
}

// The leftover bytes differ from the real ones, so both the missing Range header and the final
// contents show that they were dropped.
TEST_F(FileDownloaderTest, PartialWithoutValidatorIsNeverResumed) {
  hub.server.route(target(), {HttpReply::ok(kBody)});  // and no validator in the answer
  leavePartial("XXXXXXXXXX", std::nullopt);
  EXPECT_EQ(ensure(), Outcome::downloaded);
  EXPECT_EQ(support::readText(destination()), kBody);
  EXPECT_EQ(hub.server.requests()[0].header("Range"), std::nullopt);
}

// No route is set for the first half: 36 bytes on disk match the listed size, and the file is
// accepted by the local checks alone.
TEST_F(FileDownloaderTest, CompletePartialFileNeedsNoRequest) {
  leavePartial(kBody, "\"v1\"");
  EXPECT_EQ(ensure(), Outcome::downloaded);
  EXPECT_EQ(support::readText(destination()), kBody);
  EXPECT_EQ(hub.server.requestCount(), 0u);

  hub.server.route(target(), {HttpReply::ok(kBody)});
  // Without this the second call would return alreadyPresent and never look at the partial file.
  fs::remove(destination());
  leavePartial(kBody + "extra", "\"v1\"");  // larger than listed: downloaded again
  EXPECT_EQ(ensure(), Outcome::downloaded);
  EXPECT_EQ(support::readText(destination()), kBody);
  EXPECT_EQ(hub.server.requests().back().header("Range"), std::nullopt);
}

// Covers which failures are retried, how long the waits are, and whether the side files outlive
// the failure. Answers with a failing status keep them for a later resume; a 200 with unusable
// content has already replaced the partial bytes, so they are cleared.
TEST_F(FileDownloaderTest, StatusFailures) {
  struct Case {
    const char* what;
    HttpReply reply;
    std::size_t requests;
    // Four attempts have three waits between them. Backoff doubles as 1, 2, 4, while a Retry-After
    // value is used unchanged each time, up to 30 seconds.
    std::vector<double> waits;
    DownloadError::Kind kind;
    // Left empty where only the kind of error is checked.
    std::string text;
    bool sideFilesKept;
  };
  const std::string html = "<!DOCTYPE html><html><body>Rate limited</body></html>";
  const Case cases[] = {
      {"404 fails at once", HttpReply::withStatus(404), 1, {}, DownloadError::Kind::downloadFailed,
       "Failed to download " + kPath + ": The operation couldn\u2019t be completed. (HTTP error 404.)", true},
      {"500 is retried", HttpReply::withStatus(500), 4, {1, 2, 4}, DownloadError::Kind::downloadFailed, "", true},
      {"html page answering 200", HttpReply::ok(html), 4, {1, 2, 4}, DownloadError::Kind::invalidArtifact,
       "Downloaded artifact for " + kPath + " is invalid (response body begins with HTML markup); refusing to cache it.", false},
      {"html content type", HttpReply::ok(kBody, {{"Content-Type", "Text/HTML; charset=utf-8"}}), 4, {1, 2, 4},
       DownloadError::Kind::invalidArtifact,
       "Downloaded artifact for " + kPath + " is invalid (server returned Content-Type: text/html; charset=utf-8); refusing to cache it.", false},
      {"short body", HttpReply::ok(kBody.substr(0, 30)), 4, {1, 2, 4}, DownloadError::Kind::invalidArtifact,
       "Downloaded artifact for " + kPath + " is invalid (size mismatch (expected 36 bytes, got 30)); refusing to cache it.", false},
      {"429 waits for Retry-After", HttpReply{.status = 429, .headers = {{"Retry-After", "10"}}}, 4, {10, 10, 10},
       DownloadError::Kind::rateLimited, "Hugging Face rate limit encountered: Rate limited while downloading " + kPath + " (HTTP 429)", true},
      {"503 hint capped at 30", HttpReply{.status = 503, .headers = {{"Retry-After", "100"}}}, 4, {30, 30, 30},
       DownloadError::Kind::rateLimited, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tempHome.root() / "models");
    // A new clock for each case, so that the recorded waits are those of this case alone.
    dispatch::FakeClock fresh;
    context.sleeper = &fresh;
    const std::size_t before = hub.server.requestCount();
    hub.server.route(target(), {c.reply});
    leavePartial("0123456789", "\"v1\"");
    try {
      ensure();
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (!c.text.empty()) {
        EXPECT_EQ(e.description(), c.text);
      }
    }
    EXPECT_EQ(hub.server.requestCount() - before, c.requests);
    std::vector<double> waits;
    for (auto d : fresh.sleeps()) waits.push_back(std::chrono::duration<double>(d).count());
    EXPECT_EQ(waits, c.waits);
    // True only if both files are there, since a partial file without its validator could not be
    // resumed.
    EXPECT_EQ(fs::exists(partial()) && fs::exists(validator()), c.sideFilesKept);
    EXPECT_FALSE(fs::exists(destination()));
  }
}

TEST_F(FileDownloaderTest, CancellationKeepsTheSideFiles) {
  hub.server.route(target(), {HttpReply::ok(std::string(1 << 20, 'x'), {{"ETag", "\"big\""}})});
  std::stop_source stop;
  context.stop = stop.get_token();
  try {
    // The stop is raised from within the transfer, after the head has arrived and the validator
    // has been written.
    ensure(1 << 20, [&](std::int64_t, std::int64_t) { stop.request_stop(); });
    FAIL() << "not cancelled";
  } catch (const foundation::Error& e) {
    EXPECT_TRUE(RetryPolicy::isCancellation(e)) << e.description();
  }
  EXPECT_TRUE(fs::exists(partial()));
  EXPECT_EQ(support::readText(validator()), "\"big\"");
  // A single request shows that a cancellation is not retried.
  EXPECT_EQ(hub.server.requestCount(), 1u);
}

// Checks the order of the early exits in ensure: an existing entry and an empty listed file are
// settled before offline mode is looked at, so they succeed offline too.
TEST_F(FileDownloaderTest, WithoutARequest) {
  struct Case {
    const char* what;
    bool offline;
    bool existing;
    std::int64_t size;
    std::optional<Outcome> outcome;  // absent: networkDisabled
  };
  const Case cases[] = {
      {"existing", false, true, 36, Outcome::alreadyPresent},
      {"existing offline", true, true, 36, Outcome::alreadyPresent},
      {"empty file", false, false, 0, Outcome::createdEmpty},
      {"empty file offline", true, false, 0, Outcome::createdEmpty},
      {"offline download", true, false, 36, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tempHome.root() / "models");
    HFClient::setOfflineMode(c.offline);
    if (c.existing) fs::create_directories(destination());  // even a folder counts
    leavePartial(kBody, "\"v1\"");  // complete, but offline comes first
    try {
      EXPECT_EQ(ensure(c.size), c.outcome);
      if (c.outcome == Outcome::createdEmpty) {
        EXPECT_EQ(fs::file_size(destination()), 0u);
      }
    } catch (const DownloadError& e) {
      EXPECT_FALSE(c.outcome.has_value());
      EXPECT_EQ(e.description(), "Aurelo offline mode: download(" + kPath + ") blocked");
    }
  }
  // Checked once for the whole table, as none of the cases may reach the server.
  EXPECT_EQ(hub.server.requestCount(), 0u);
}

// The first answer is a 500, which makes the retry loop write a log line to search; the second
// redirects to another server, where the token must not follow.
TEST_F(FileDownloaderTest, TokenGoesOnlyToTheHubAndIsNeverLogged) {
  support::HttpServer elsewhere;
  elsewhere.route("/blob", {HttpReply::ok(kBody)});
  hub.server.route(target(), {HttpReply::withStatus(500),
                              HttpReply{.status = 302, .headers = {{"Location", elsewhere.baseURL() + "/blob"}}}});
  tempHome.setEnv("HF_TOKEN", "hf_secret_value");
  // Has to be in place before the download starts, or the log lines of the first attempt would be
  // missed.
  support::CapturedFd capture(STDERR_FILENO);
  EXPECT_EQ(ensure(), Outcome::downloaded);
  EXPECT_EQ(hub.server.requests()[0].header("Authorization"), "Bearer hf_secret_value");
  ASSERT_EQ(elsewhere.requestCount(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].header("Authorization"), std::nullopt);
  const std::string log = capture.text();
  // Shows that the log really was captured; without it the next check would also pass on empty
  // text.
  EXPECT_NE(log.find("Download attempt 1 for " + kPath), std::string::npos) << log;
  EXPECT_EQ(log.find("hf_secret_value"), std::string::npos) << log;
}

// The space is sent as %20 in the request, while the file on disk keeps the plain name.
TEST_F(FileDownloaderTest, PathIsPercentEncodedInTheAddress) {
  const std::string spaced = "dir/a b.json";
  hub.server.route(FakeHub::fileTarget(kRepo, "dir/a%20b.json"), {HttpReply::ok("{}")});
  EXPECT_EQ(FileDownloader::ensure(RemoteFile{spaced, 2}, kRepo, tempHome.root() / "out" / spaced,
                                   std::nullopt, std::nullopt, {}, context),
            Outcome::downloaded);
  EXPECT_EQ(support::readText(tempHome.root() / "out" / spaced), "{}");
}

TEST_F(FileDownloaderTest, FetchDataChecksTheBody) {
  struct Case {
    const char* what;
    HttpReply reply;
    std::string reason;  // empty: succeeds
  };
  // In the third case the body is harmless JSON, so the header alone must cause the refusal,
  // whatever its letter case. In the last there is no such header, and the body alone must.
  const Case cases[] = {
      {"body", HttpReply::ok("vocab"), ""},
      {"empty", HttpReply::ok(""), "empty file"},
      {"html type", HttpReply::ok("{}", {{"Content-Type", "TEXT/HTML"}}), "server returned Content-Type: text/html"},
      {"markup", HttpReply::ok("<html></html>"), "response body begins with HTML markup"},
  };
  const net::URL url = *net::URL::parse(hub.server.baseURL() + "/v.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hub.server.route("/v.json", {c.reply});
    try {
      // With two attempts, a bad answer is fetched again before its reason is reported, which the
      // fake clock makes quick.
      EXPECT_EQ(FileDownloader::fetchData(url, "vocabulary", 2, 1.0, std::nullopt, context), "vocab");
      EXPECT_TRUE(c.reason.empty());
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

TEST(StreamingDownloadDelegate, ContentRangeParts) {
  using D = StreamingDownloadDelegate;
  // The total is what follows the slash, a "*" there means that it is unknown, and a bare number
  // is read as the total itself. A start is accepted only for the unit "bytes".
  EXPECT_EQ(D::rangeTotal("bytes 10-35/36"), 36);
  EXPECT_EQ(D::rangeTotal("bytes 10-35/*"), std::nullopt);
  EXPECT_EQ(D::rangeTotal("36"), 36);
  EXPECT_EQ(D::rangeStart("bytes 10-35/36"), 10);
  EXPECT_EQ(D::rangeStart("items 1-2/3"), std::nullopt);
}

}  // namespace
}  // namespace aurelo
