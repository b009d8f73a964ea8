/*
 * Runs ContractConnections over real socket pairs, with an event loop on a fake clock so that
 * deadlines pass without waiting. A test gives the agent end of a Client to serve(), writes on its
 * own end, and calls pump() to let the loop do the pending work. The fixture's handlers record
 * what was dispatched, adopted, failed and handled, and answers are compared byte for byte with
 * the encoded response. Both ends belong to the test process, so the peer check passes and the
 * tests reach the request phase.
 */
#include "stenor/service/contract_connections.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;

// One client end and the agent end of a connected pair.
struct Client {
  foundation::UniqueFd mine;
  foundation::UniqueFd agent;
  Client() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mine.reset(fds[0]);
    agent.reset(fds[1]);
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(mine.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the agent wrote, once it has closed its end (or none yet).
  std::optional<std::string> answerIfClosed() const {
    std::string out;
    char buffer[65536];
    for (;;) {
      // The zero timeout makes this a snapshot of the socket, so pump() has to run first. Bytes
      // gathered from a connection that is still open are dropped and nullopt is returned; only a
      // closed end gives a string, which is empty if nothing was written.
      pollfd ready{mine.get(), POLLIN, 0};
      if (::poll(&ready, 1, 0) != 1) return std::nullopt;  // still open, nothing more
      const ssize_t n = ::recv(mine.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      // A read error counts as closed too, because closing a Unix socket that still holds unread
      // bytes can give the other end a reset instead of a plain end of stream.
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

class ContractConnectionsTest : public ::testing::Test {
 protected:
  // Declaration order matters: connections comes last, so it is destroyed first, while the loop it
  // unwatches from and the vectors its handlers write to still exist.
  dispatch::MainQueue queue;
  dispatch::FakeClock clock;
  dispatch::EventLoop loop{queue, clock};
  std::vector<ContractRequest> dispatched;
  std::vector<std::pair<int, ContractResponse>> adopted;
  std::vector<std::string> errors;
  int handled = 0;
  std::function<ContractResponse(const ContractRequest&)> dispatcher = [](const ContractRequest& request) {
    return ContractResponse{.id = request.id, .ok = true, .result = JSONValue(request.method)};
  };
  ContractConnections connections{loop,
                                  {
                                      .dispatch =
                                          [this](const ContractRequest& request) {
                                            dispatched.push_back(request);
                                            return dispatcher(request);
                                          },
                                      .subscribeSnapshot = [] { return JSONValue(JSONObject{{"state", "idle"}}); },
                                      .adopt =
                                          [this](foundation::UniqueFd fd, const ContractResponse& first) {
                                            // release() gives up ownership, so the fixture keeps a
                                            // plain descriptor that its destructor closes.
                                            adopted.emplace_back(fd.release(), first);
                                          },
                                      .onClientError =
                                          [this](const foundation::Error& e) { errors.push_back(e.description()); },
                                      .onHandled = [this] { ++handled; },
                                  }};

  ~ContractConnectionsTest() override {
    for (auto& [fd, response] : adopted) ::close(fd);
  }

  void pump() {
    // Repeats until a pass does nothing, since one event can lead to another, as when a large
    // request takes several reads.
    while (loop.runOnce(0ms) > 0) {
    }
  }
  Client& serve(Client& client) {
    connections.handleSocketClient(std::move(client.agent));
    return client;
  }
};

std::string responseLine(const ContractResponse& response) { return response.encodedLine(); }

TEST_F(ContractConnectionsTest, AnswersOneLineAndClosesWhateverTheRequestLooksLike) {
  const std::string padded = [] {
    std::string text = R"({"id":"big","method":"ping","version":1})";
    // Pads with spaces before the closing brace, where JSON ignores them: the text has 40 bytes,
    // so 65,495 spaces bring it to 65,535, and the newline makes exactly the default limit of
    // 65,536.
    text.insert(text.size() - 1, std::string(65'535 - text.size(), ' '));
    return text + "\n";
  }();
  // The limit cuts this off inside the "pad" string, so what the agent decodes is broken JSON.
  const std::string overLimit = R"({"method":"ping","version":1,"pad":")" + std::string(70'000, 'x') + "\"}\n";
  struct Row {
    const char* name;
    std::string sent;
    bool halfClose;
    std::optional<ContractResponse> expected;  // none: closed without an answer
  } rows[] = {
      {"plain request", "{\"id\":\"r1\",\"method\":\"ping\",\"version\":1}\n", false,
       ContractResponse{.id = "r1", .ok = true, .result = JSONValue("ping")}},
      {"not JSON", "hello\n", false, ContractResponse::failure(kInvalidRequestMessage)},
      {"no method", "{\"version\":1}\n", false, ContractResponse::failure(kInvalidRequestMessage)},
      {"65,535 bytes and the newline", padded, false,
       ContractResponse{.id = "big", .ok = true, .result = JSONValue("ping")}},
      {"65,536 bytes without a newline", overLimit, false, ContractResponse::failure(kInvalidRequestMessage)},
      {"no newline, then the client stops sending", "{\"method\":\"ping\",\"version\":1}", true,
       ContractResponse{.ok = true, .result = JSONValue("ping")}},
      {"nothing, then the client stops sending", "", true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client client;
    serve(client);
    // A large request goes in as the agent reads it; the socket holds less.
    std::size_t sent = 0;
    while (sent < row.sent.size()) {
      const ssize_t n = ::send(client.mine.get(), row.sent.data() + sent, row.sent.size() - sent, MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) break;  // the agent stopped reading at its limit
      pump();
    }
    // Closes only the sending direction, so the agent sees the end of the stream but can still
    // answer.
    if (row.halfClose) ::shutdown(client.mine.get(), SHUT_WR);
    pump();
    const auto answer = client.answerIfClosed();
    ASSERT_TRUE(answer) << "the connection stayed open";
    EXPECT_EQ(*answer, row.expected ? responseLine(*row.expected) : "");
  }
  EXPECT_EQ(connections.openCount(), 0u);
  // Every row counts once, including the one closed without an answer.
  EXPECT_EQ(handled, static_cast<int>(std::size(rows)));
  EXPECT_TRUE(errors.empty());
}

TEST_F(ContractConnectionsTest, AClientThatStallsMidLineHoldsOnlyItsOwnConnectionUntilTheDeadline) {
  Client stalled;
  serve(stalled).send("{\"method\":\"pi");
  pump();
  Client other;
  serve(other).send("{\"id\":\"next\",\"method\":\"ping\",\"version\":1}\n");
  pump();
  EXPECT_EQ(other.answerIfClosed(), responseLine({.id = "next", .ok = true, .result = JSONValue("ping")}));
  EXPECT_EQ(stalled.answerIfClosed(), std::nullopt);

  // The deadline is 2,000 ms on the fake clock: at 1,999 the connection must still be open, and
  // one more millisecond must end it.
  clock.advance(1999ms);
  pump();
  EXPECT_EQ(stalled.answerIfClosed(), std::nullopt);
  clock.advance(1ms);
  pump();
  // The whole request has 2 s; what came by then is judged as it is.
  EXPECT_EQ(stalled.answerIfClosed(), responseLine(ContractResponse::failure(kInvalidRequestMessage)));
  EXPECT_EQ(handled, 2);
}

TEST_F(ContractConnectionsTest, SubscribeHandsTheConnectionOverWithTheSnapshotAndLeavesLaterLinesUnread) {
  Client client;
  // Both lines are in the socket before the loop runs, so a reader that took all available bytes
  // would swallow the second one.
  serve(client).send("{\"id\":\"s1\",\"method\":\"subscribe\",\"version\":1}\n{\"id\":\"s2\",\"method\":\"ping\"}\n");
  pump();
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].second, (ContractResponse{.id = "s1", .ok = true, .result = JSONValue(JSONObject{{"state", "idle"}})}));
  char buffer[256];
  const ssize_t n = ::recv(adopted[0].first, buffer, sizeof buffer, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "{\"id\":\"s2\",\"method\":\"ping\"}\n");
  EXPECT_TRUE(dispatched.empty());
  EXPECT_EQ(connections.openCount(), 0u);

  Client unversioned;
  // Without a version the request fails the protocol check, so it is answered and closed here, and
  // the adopted count stays at 1.
  serve(unversioned).send("{\"id\":\"s3\",\"method\":\"subscribe\"}\n");
  pump();
  EXPECT_EQ(adopted.size(), 1u);
  EXPECT_EQ(unversioned.answerIfClosed(), responseLine(*protocolRejection({.id = "s3", .method = "subscribe"})));
}

TEST_F(ContractConnectionsTest, AFailedConnectionIsReportedAndTheNextIsServed) {
  struct Row {
    const char* name;
    std::function<ContractResponse(const ContractRequest&)> dispatcher;
    bool clientGone;
    std::string error;
  } rows[] = {
      {"client gone before the answer", nullptr, true, "socket failed: write failed"},
      {"the handler throws", [](const ContractRequest&) -> ContractResponse { throw SpikeError::socketFailed("boom"); },
       false, "socket failed: boom"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    errors.clear();
    // A row without a dispatcher keeps the current one, so the first row relies on the fixture's
    // default. Placed after the throwing row, it would go on throwing.
    if (row.dispatcher) dispatcher = row.dispatcher;
    Client client;
    serve(client).send("{\"method\":\"ping\",\"version\":1}\n");
    // The request is already buffered in the socket, so the agent still reads and dispatches it,
    // and the failure shows up only when it sends.
    if (row.clientGone) client.mine.reset();
    pump();
    EXPECT_EQ(errors, std::vector<std::string>{row.error});
    EXPECT_EQ(connections.openCount(), 0u);
  }
  dispatcher = [](const ContractRequest& request) {
    return ContractResponse{.id = request.id, .ok = true, .result = JSONValue(request.method)};
  };
  Client next;
  serve(next).send("{\"id\":\"n\",\"method\":\"ping\",\"version\":1}\n");
  pump();
  EXPECT_EQ(next.answerIfClosed(), responseLine({.id = "n", .ok = true, .result = JSONValue("ping")}));
}

TEST_F(ContractConnectionsTest, AResponseTheClientDoesNotReadIsAbandonedWithoutHoldingOthers) {
  dispatcher = [](const ContractRequest& request) {
    // Far larger than the socket buffer, so the first round of sends stops part way and the
    // connection has to wait for the client.
    return ContractResponse{.id = request.id, .ok = true, .result = JSONValue(std::string(8'000'000, 'a'))};
  };
  Client sleeper;
  serve(sleeper).send("{\"method\":\"history\",\"version\":1}\n");
  pump();
  EXPECT_EQ(connections.openCount(), 1u);  // part of the answer waits in the socket

  // Replaces the handler for the second client only; the first response is already encoded and
  // waiting.
  dispatcher = [](const ContractRequest& request) { return ContractResponse{.id = request.id, .ok = true}; };
  Client other;
  serve(other).send("{\"id\":\"o\",\"method\":\"ping\",\"version\":1}\n");
  pump();
  EXPECT_EQ(other.answerIfClosed(), responseLine({.id = "o", .ok = true}));

  // The sleeper read nothing, so no progress renewed its timer, and exactly the 2 s response
  // timeout ends it.
  clock.advance(2s);
  pump();
  EXPECT_EQ(errors, std::vector<std::string>{"socket failed: write failed"});
  EXPECT_EQ(connections.openCount(), 0u);
}

}  // namespace
}  // namespace stenor
