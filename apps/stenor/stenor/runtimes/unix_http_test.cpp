/*
 * Tests the HTTP client against real Unix sockets and its parser against literal replies. Two
 * small servers each take one connection on their own thread: one records the request and sends a
 * fixed reply or stays silent, the other hands the descriptor to a function of the test. Their
 * destructors join the thread, so a test's server has finished once its scope ends. The cases
 * cover exact request bytes, reply parsing, error texts, timeouts, cancellation and the reply cap.
 */
#include "stenor/runtimes/unix_http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "dispatch/cancellation_error.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "posix/unix_socket.h"
#include "stenor/runtimes/resident_errors.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

// A one-connection HTTP server on a Unix socket: records the request bytes
// (headers and Content-Length body) and answers with a scripted reply, or
// holds the connection open without answering when the reply is absent.
class ScriptedServer {
 public:
  // The socket is opened before the thread starts, so a client may connect as soon as the
  // constructor returns, even if the thread hasn't reached its accept.
  ScriptedServer(std::string path, std::optional<std::string> reply)
      : path_(std::move(path)), listener_(posix::listenUnix(path_)) {
    thread_ = std::thread([this, reply] {
      foundation::UniqueFd connection = posix::acceptConnection(listener_.get());
      // Empty when the destructor ended the accept before a client came; received_ then never gets
      // a value.
      if (!connection) return;
      std::string request = readRequest(connection.get());
      // Set before the reply goes out, so a test can wait for the request even when no answer will
      // follow.
      received_.set_value(request);
      if (reply) {
        posix::sendAll(connection.get(), *reply);
      } else {
        char byte;
        // Returns once the client closes or shuts down its end, which is what lets the
        // destructor's join finish.
        while (::read(connection.get(), &byte, 1) > 0) {
        }
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // The shutdown above wakes a thread still waiting in accept; without it this join would hang
    // when no client had connected.
    thread_.join();
    ::unlink(path_.c_str());
  }
  // Blocks until the request has been read. It may be called once per server, since get() uses up
  // the future.
  std::string received() { return future_.get(); }

 private:
  static std::string readRequest(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      const size_t blank = bytes.find("\r\n\r\n");
      if (blank != std::string::npos) {
        size_t length = 0;
        // The name, colon and space make 16 characters, and stoul stops at the line's CR. The
        // position must lie before the blank line, so the same text inside a body isn't taken for
        // the header.
        if (auto at = bytes.find("Content-Length: "); at != std::string::npos && at < blank)
          length = std::stoul(bytes.substr(at + 16));
        // The 4 is the blank line's CRLFCRLF; a body that hasn't fully arrived sends the loop back
        // to read more.
        if (bytes.size() >= blank + 4 + length) return bytes;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return bytes;
      bytes.append(buffer, static_cast<size_t>(n));
    }
  }

  // Declaration order matters: listener_ is opened from path_, and future_ is taken from
  // received_, so path_ and received_ must each come first.
  std::string path_;
  foundation::UniqueFd listener_;
  std::promise<std::string> received_;
  std::future<std::string> future_ = received_.get_future();
  std::thread thread_;
};

// Accepts one connection on a Unix socket, reads the request and hands the
// connection to a scripted answer.
class AnsweringServer {
 public:
  AnsweringServer(std::string path, std::function<void(int fd)> answer)
      : path_(std::move(path)), listener_(posix::listenUnix(path_)) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      foundation::UniqueFd connection = posix::acceptConnection(listener_.get());
      if (!connection) return;
      char buffer[4096];
      std::string request;
      // Waits for the end of the headers only, which is the whole request for the body-less GETs
      // sent to this server.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        request.append(buffer, static_cast<size_t>(n));
      }
      answer(connection.get());
    });
  }
  ~AnsweringServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // Waits for the answer function to return, so that function must end once the client has
    // closed its side.
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  foundation::UniqueFd listener_;
  std::thread thread_;
};

class UnixHTTPTest : public support::TempHomeTest {
 protected:
  // Server and client both call this, so they meet at the same path.
  std::string socketPath() const { return (foundation::paths::privateTemporaryDirectory() / "t.sock").string(); }
};

TEST_F(UnixHTTPTest, SendsExactBytesAndParsesTheReply) {
  ScriptedServer server(socketPath(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto response = UnixHTTP::request(socketPath(), "POST", "/completion", std::string("{\"a\":1}"), 2);
  EXPECT_EQ(server.received(),
            "POST /completion HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
}

TEST_F(UnixHTTPTest, RequestWithoutBodyHasNoContentHeadersAndChunkedReplyIsJoined) {
  // The upper-case header must still be recognised. The second size line, "a;ext=1", is
  // hexadecimal 10 plus an extension, and ", loading!" is exactly 10 bytes.
  ScriptedServer server(socketPath(),
                        "HTTP/1.1 503 Service Unavailable\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n"
                        "4\r\nwait\r\na;ext=1\r\n, loading!\r\n0\r\n\r\n");
  auto response = UnixHTTP::request(socketPath(), "GET", "/health", std::nullopt, 2);
  EXPECT_EQ(server.received(), "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "wait, loading!");
}

TEST(UnixHTTPParse, RepliesAndChunkedBodies) {
  struct Row {
    std::string reply;
    std::optional<UnixHTTP::Response> expected;  // nullopt: invalidResponse
  };
  using R = UnixHTTP::Response;
  // The rows fix where leniency ends. Extra spaces before the status and a missing zero chunk are
  // accepted, and a gzip coding alone leaves the body untouched. A chunk that announces 4 bytes
  // but holds 2, a size that isn't hexadecimal, a size line without CRLF and a head without a
  // blank line are refused.
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", R{200, "ok"}},
      {"HTTP/1.1   404\r\n\r\n", R{404, ""}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", R{200, "4\r\nabcd\r\n0\r\n\r\n"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\ntransfer-encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       R{200, "hi"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd", R{200, "abcd"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4", std::nullopt},
      {"HTTP/1.1 200 OK\r\n", std::nullopt},
      {"HTTP/1.1\r\n\r\n", std::nullopt},
      {"HTTP/1.1 OK 200\r\n\r\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    if (row.expected) {
      auto response = UnixHTTP::parse(row.reply);
      EXPECT_EQ(response.status, row.expected->status);
      EXPECT_EQ(response.body, row.expected->body);
    } else {
      try {
        UnixHTTP::parse(row.reply);
        ADD_FAILURE() << "parsed";
      } catch (const ResidentCleanupError& e) {
        EXPECT_EQ(e.description(), "Cleanup runtime returned an invalid response.");
      }
    }
  }
  EXPECT_EQ(UnixHTTP::dechunk(""), "");
  EXPECT_EQ(UnixHTTP::dechunk("4\r\nabcd\r\na\r\n0123456789\r\n0\r\n\r\n"), "abcd0123456789");
}

TEST_F(UnixHTTPTest, SocketFailuresCarryTheirTexts) {
  const std::string folder = foundation::paths::privateTemporaryDirectory().string() + "/";
  auto describe = [](const std::string& path) {
    try {
      UnixHTTP::request(path, "GET", "/health", std::nullopt, 1);
      return std::string("no error");
    } catch (const foundation::Error& e) {
      return e.description();
    }
  };
  // Padded to the longest path allowed, so it gets as far as connect, which fails with 2 (ENOENT)
  // because no such socket exists. One character more is refused before connecting.
  const std::string longest = folder + std::string(posix::kMaxUnixSocketPathBytes - folder.size(), 'x');
  EXPECT_EQ(describe(longest), "Cleanup runtime stopped: connect failed (2)");
  EXPECT_EQ(describe(longest + "x"), "Cleanup runtime stopped: socket path too long");
}

TEST_F(UnixHTTPTest, SilentServerTimesOut) {
  ScriptedServer server(socketPath(), std::nullopt);
  try {
    // Runs on the system clock, so this test really waits the 0.2 seconds.
    UnixHTTP::request(socketPath(), "GET", "/health", std::nullopt, 0.2);
    FAIL();
  } catch (const LocalInferenceError& e) {
    EXPECT_EQ(e.description(), "Local model timed out. Your recording was kept.");
  }
}

TEST_F(UnixHTTPTest, CancellingEndsABlockedExchange) {
  ScriptedServer server(socketPath(), std::nullopt);
  std::stop_source stop;
  // Stops only after the server has the complete request, so the client is past sending when the
  // cancellation comes. The 60-second timeout is far off, so the exception must come from the
  // stop.
  std::thread canceller([&] {
    server.received();  // the request is in; the server now computes forever
    stop.request_stop();
  });
  EXPECT_THROW(UnixHTTP::request(socketPath(), "POST", "/completion", std::string("{}"), 60, stop.get_token()),
               dispatch::CancellationError);
  canceller.join();
  // Already cancelled on entry: no exchange at all.
  EXPECT_THROW(UnixHTTP::request(socketPath(), "GET", "/health", std::nullopt, 60, stop.get_token()),
               dispatch::CancellationError);
}

}  // namespace
}  // namespace stenor

namespace stenor {
namespace {

// Every byte arrives well within the timeout, but the whole reply takes far
// longer: the exchange's one deadline must end it.
TEST_F(UnixHTTPTest, ATricklingServerTimesOutAtTheExchangeDeadline) {
  // The exchange reads its deadline from this clock, so the test needs no real seconds to pass.
  dispatch::FakeClock clock;
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  AnsweringServer server(socketPath(), [&](int fd) {
    for (const char byte : reply) {
      // Fails once the client has given up and closed, which ends the thread early.
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
      // The 40 bytes of the reply would take 12 seconds on this clock. The 1-second deadline is
      // already passed after four bytes, at 1200 ms.
      clock.advance(std::chrono::milliseconds(300));
    }
  });
  try {
    UnixHTTP::request(socketPath(), "GET", "/health", std::nullopt, 1, {}, clock);
    ADD_FAILURE() << "no error";
  } catch (const LocalInferenceError& e) {
    EXPECT_EQ(e.description(), "Local model timed out. Your recording was kept.");
  }
}

TEST_F(UnixHTTPTest, AReplyPastTheCapIsRefusedWithoutReadingOn) {
  // Eight times the client's cap, so a client that kept reading to the end would let the server
  // reach it.
  constexpr size_t kServerLimit = 64'000'000;
  std::atomic<size_t> sent{0};
  {
    // The inner scope joins the server thread before the counter is read below; sent is declared
    // outside so that it outlives the server.
    AnsweringServer server(socketPath(), [&](int fd) {
      posix::sendAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
      const std::string chunk(65536, 'x');
      while (sent < kServerLimit) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        // A client that closes makes a blocked send fail, so the loop ends long before its own
        // limit.
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    });
    try {
      UnixHTTP::request(socketPath(), "GET", "/health", std::nullopt, 60);
      ADD_FAILURE() << "no error";
    } catch (const ResidentCleanupError& e) {
      EXPECT_EQ(e.description(), "Cleanup runtime returned an invalid response.");
    }
  }
  // Bytes still in the socket buffer count as sent, so the total may run past the client's cap;
  // the test asks only that it stays below the server's limit.
  EXPECT_LT(sent.load(), kServerLimit);
}

}  // namespace
}  // namespace stenor
