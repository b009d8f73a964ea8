/*
 * Exercises Session end to end against HttpServer objects that each test sets up with its own
 * replies, checking both what the session returns and what the server recorded. Failures go
 * through failureCode, which turns a thrown PlatformError into its number so that a test can
 * compare it with url_codes. Where the destination matters, request counts show which server was
 * really reached.
 */
#include "net/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace net {
namespace {

using support::HttpReply;
using support::HttpServer;

// The address must be one that URL::parse accepts, because the result is dereferenced without a
// check.
Request get(const std::string& address) {
  return Request{.url = *URL::parse(address), .headers = {}, .timeout = std::chrono::seconds(30)};
}

// Gives 0 when nothing was thrown, a value no url_codes constant has. Other exception types pass
// through and fail the test.
int failureCode(const std::function<void()>& run) {
  try {
    run();
  } catch (const foundation::PlatformError& e) {
    EXPECT_EQ(e.domain(), foundation::domains::kURL);
    return e.code();
  }
  return 0;
}

TEST(Session, ReturnsBodyHeadAndLength) {
  HttpServer server;
  server.route("/a", {HttpReply::ok("hello", {{"ETag", "\"v1\""}})});
  const auto [body, response] = Session().data(get(server.baseURL() + "/a"));
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(response.statusCode, 200);
  // Sent as "ETag" and asked for as "etag", so this also covers lookup without regard to case.
  EXPECT_EQ(response.headers.value("etag"), "\"v1\"");
  EXPECT_EQ(response.expectedContentLength, 5);
}

TEST(Session, SendsRequestHeaders) {
  HttpServer server;
  // No route is set for /h: only the request sent is checked, and Session returns an HTTP error
  // status instead of throwing.
  Request request = get(server.baseURL() + "/h");
  request.headers.add("Range", "bytes=4-");
  Session().data(request);
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].header("Range"), "bytes=4-");
}

TEST(Session, MapsTransferFailuresToURLCodes) {
  HttpServer server;
  server.route("/cut", {HttpReply{.status = 200, .body = "0123456789", .cutAfter = 4}});
  // The relative Location is resolved against each hop, so the session keeps asking for the same
  // address until its redirect limit ends the loop.
  server.route("/loop", {HttpReply{.status = 302, .headers = {{"Location", "/loop"}}}});
  struct Case {
    const char* what;
    std::string address;
    int code;
  };
  // The ftp address passes URL::parse, which takes any well-formed scheme; the refusal comes from
  // curl's protocol list.
  const Case cases[] = {
      {"body cut short", server.baseURL() + "/cut", url_codes::kNetworkConnectionLost},
      {"redirect loop", server.baseURL() + "/loop", url_codes::kHTTPTooManyRedirects},
      {"not http", "ftp://127.0.0.1/x", url_codes::kUnsupportedURL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failureCode([&] { Session().data(get(c.address)); }), c.code);
  }
}

TEST(Session, ConnectionRefusedIsCannotConnect) {
  // Only the address outlives the inner scope. With the server destroyed, nothing listens on its
  // port and the connection is refused.
  std::string base;
  { HttpServer gone; base = gone.baseURL(); }
  EXPECT_EQ(failureCode([&] { Session().data(get(base + "/x")); }), url_codes::kCannotConnectToHost);
}

TEST(Session, HandlersMayCancel) {
  HttpServer server;
  // One MiB is far more than curl hands over in a single write callback, so the body arrives in
  // many chunks.
  server.route("/big", {HttpReply::ok(std::string(1 << 20, 'x'))});
  int chunks = 0;
  // The first call compares 1 < 2 and continues, the second compares 2 < 2 and cancels. A final
  // count of 2 shows that no chunk follows a refusal.
  StreamHandlers stopOnData{.onResponse = nullptr, .onData = [&](std::string_view) { return ++chunks < 2; }};
  EXPECT_EQ(failureCode([&] { Session().stream(get(server.baseURL() + "/big"), stopOnData); }),
            url_codes::kCancelled);
  EXPECT_EQ(chunks, 2);

  bool dataSeen = false;
  // The assignment in onData is intended: it records the call and returns true, so that only the
  // head handler can cause the cancellation.
  StreamHandlers refuseHead{.onResponse = [](const Response& r) { return r.statusCode != 200; },
                            .onData = [&](std::string_view) { return dataSeen = true; }};
  EXPECT_EQ(failureCode([&] { Session().stream(get(server.baseURL() + "/big"), refuseHead); }),
            url_codes::kCancelled);
  EXPECT_FALSE(dataSeen);

  std::stop_source stop;
  // The handler itself keeps returning true, so the cancellation can come only from the stop
  // token.
  StreamHandlers stopFromOutside{.onResponse = nullptr, .onData = [&](std::string_view) {
                                   stop.request_stop();
                                   return true;
                                 }};
  EXPECT_EQ(failureCode([&] {
              Session().stream(get(server.baseURL() + "/big"), stopFromOutside, stop.get_token());
            }),
            url_codes::kCancelled);
}

TEST(Session, DataStopsAtTheCallersLimit) {
  HttpServer server;
  server.route("/big", {HttpReply::ok(std::string(1 << 20, 'x'))});
  const Request request = get(server.baseURL() + "/big");
  // A body exactly as long as the limit is accepted: the last chunk equals the room left and does
  // not exceed it.
  EXPECT_EQ(Session().data(request, {}, std::size_t{1} << 20).first.size(), std::size_t{1} << 20);
  try {
    Session().data(request, {}, (std::size_t{1} << 20) - 1);
    // Without this, a call that threw nothing would let the test pass.
    ADD_FAILURE() << "a body over the limit was read";
  } catch (const foundation::PlatformError& e) {
    EXPECT_EQ(e.code(), url_codes::kDataLengthExceedsMaximum);
    EXPECT_EQ(e.description(), "the response body is larger than the 1048575 bytes allowed (" +
                                   request.url.absoluteString() + ")");
  }
}

TEST(Session, AuthorizationStaysOnItsOrigin) {
  // Two servers running at once have different base addresses, which makes them two origins.
  HttpServer other;
  HttpServer origin;
  origin.route("/same", {HttpReply{.status = 301, .headers = {{"Location", "/final"}}}});
  origin.route("/away", {HttpReply{.status = 302, .headers = {{"Location", other.baseURL() + "/final"}}}});
  origin.route("/final", {HttpReply::ok("here")});
  other.route("/final", {HttpReply::ok("there")});

  Request same = get(origin.baseURL() + "/same");
  same.headers.add("Authorization", "Bearer secret");
  const auto [sameBody, sameResponse] = Session().data(same);
  EXPECT_EQ(sameBody, "here");
  // The response carries the address of the last hop, not the one requested.
  EXPECT_EQ(sameResponse.url.absoluteString(), origin.baseURL() + "/final");
  // The last recorded request is the one for /final, after the redirect.
  EXPECT_EQ(origin.requests().back().header("Authorization"), "Bearer secret");

  Request away = get(origin.baseURL() + "/away");
  away.headers.add("Authorization", "Bearer secret");
  const auto [awayBody, awayResponse] = Session().data(away);
  EXPECT_EQ(awayBody, "there");
  ASSERT_EQ(other.requestCount(), 1u);
  // nullopt means that the field was not sent at all, as opposed to sent empty.
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);
}

TEST(Session, UsesOnlyItsConfiguredProxy) {
  support::TempHome home;
  HttpServer proxy;
  // Answers whatever path is asked for, so a request that went to the proxy by mistake would show
  // up as "via proxy".
  proxy.setFallback([](const support::HttpRequest&) { return HttpReply::ok("via proxy"); });
  HttpServer direct;
  direct.route("/x", {HttpReply::ok("direct")});
  // libcurl would read these itself; the session must not.
  home.setEnv("http_proxy", proxy.baseURL());
  home.setEnv("ALL_PROXY", proxy.baseURL());
  EXPECT_EQ(Session().data(get(direct.baseURL() + "/x")).first, "direct");
  EXPECT_EQ(proxy.requestCount(), 0u);

  Session viaProxy(SessionConfiguration{.httpProxy = ProxyEndpoint{"127.0.0.1", proxy.port()}});
  // The .example domain is reserved and has no real host, so an answer can come only through the
  // proxy.
  EXPECT_EQ(viaProxy.data(get("http://models.example/file")).first, "via proxy");
  ASSERT_EQ(proxy.requestCount(), 1u);
  // A plain http request to a proxy names the full address as its target, not just the path.
  EXPECT_EQ(proxy.requests()[0].target, "http://models.example/file");
}

TEST(Session, TunnelAnswerOfAProxyIsNotTheResponse) {
  // The proxy opens the tunnel and then hangs up before any TLS is spoken:
  // the transfer fails, and no head of the proxy's may pass for the server's.
  HttpServer proxy;
  proxy.setFallback([](const support::HttpRequest&) {
    return HttpReply{.status = 200, .headers = {{"X-Proxy", "tunnel"}}, .contentLength = false};
  });
  Session viaProxy(SessionConfiguration{.httpsProxy = ProxyEndpoint{"127.0.0.1", proxy.port()}});
  std::vector<int> heads;
  StreamHandlers handlers{.onResponse = [&](const Response& r) {
                            heads.push_back(r.statusCode);
                            return true;
                          },
                          .onData = nullptr};
  // Which code results depends on how the handshake breaks off, so every failure is accepted.
  EXPECT_NE(failureCode([&] { viaProxy.stream(get("https://models.example/file"), handlers); }), 0);
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_TRUE(heads.empty());
}

TEST(Session, ConnectionsAreClosedOnExec) {
  // A child started while a transfer runs must not inherit its connection.
  HttpServer server;
  server.route("/a", {HttpReply::ok("hello")});
  std::vector<int> flags;  // of each descriptor connected to the server
  // The scan runs inside the handler because the connection is certain to be open there; once
  // stream returns, its curl handle has been cleaned up.
  StreamHandlers handlers{.onResponse = [&](const Response&) {
                            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                              const int fd = std::stoi(entry.path().filename().string());
                              sockaddr_in peer{};
                              socklen_t length = sizeof peer;
                              // getpeername fails for files and unconnected sockets, which skips
                              // them. Matching the peer's port picks the client end of the
                              // connection.
                              if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                                  peer.sin_family == AF_INET && ntohs(peer.sin_port) == server.port())
                                flags.push_back(::fcntl(fd, F_GETFD));
                            }
                            return true;
                          },
                          .onData = nullptr};
  Session().stream(get(server.baseURL() + "/a"), handlers);
  // Has to stop the test on a mismatch, since flags[0] is read next.
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(flags[0] & FD_CLOEXEC);
}

TEST(Session, ReachesAServerOnAUnixSocket) {
  support::TempHome home;
  HttpServer server(home.root() / "s.sock");
  server.route("/ping", {HttpReply::ok("pong")});
  Session session(SessionConfiguration{.unixSocket = home.root() / "s.sock"});
  // The host in the address is not connected to; the request travels over the socket path.
  EXPECT_EQ(session.data(get("http://localhost/ping")).first, "pong");
}

}  // namespace
}  // namespace net
