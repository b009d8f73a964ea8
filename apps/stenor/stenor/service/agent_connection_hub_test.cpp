// The connection hub over real socket pairs: answers in order, client ids,
// events to every subscriber, the inbound and outbound limits, the answer
// to a client that closes its side at once, and the write-readiness path.
#include "stenor/service/agent_connection_hub.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <gtest/gtest.h>

#include "support/json_printing.h"

namespace stenor {
namespace {

// The test's end of one subscribed connection.
class Client {
 public:
  // The hub owns pair[0] from adopt on; agentEnd_ is only the bare number, kept to look up the
  // watches registered for it.
  explicit Client(AgentConnectionHub& hub, const ContractResponse& initial = {.id = "sub", .ok = true}) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fd_.reset(pair[1]);
    agentEnd_ = pair[0];
    hub.adopt(foundation::UniqueFd(pair[0]), initial);
  }
  int fd() const { return fd_.get(); }
  int agentEnd() const { return agentEnd_; }
  void write(const std::string& bytes) { ASSERT_EQ(::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  void closeSending() { ASSERT_EQ(shutdown(fd(), SHUT_WR), 0); }
  // Everything the agent has written so far, without waiting.
  std::string readAvailable() {
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) bytes.append(buffer, n);
    return bytes;
  }
  // True when the agent has closed its end (and all its bytes were read).
  bool agentClosed() {
    char c;
    // recv gives 0 only at the end of the stream. With nothing to read but the stream open it
    // gives -1, and a leftover byte would be consumed and give 1, so both count as not closed.
    return recv(fd(), &c, 1, MSG_DONTWAIT) == 0;
  }

 private:
  foundation::UniqueFd fd_;
  int agentEnd_ = -1;
};

const std::string kSubscribed = R"({"id":"sub","ok":true,"version":1})" "\n";

ContractResponse echo(const ContractRequest& request) {
  // The result repeats the method name, so the expected output shows which request each answer
  // belongs to.
  return {.id = request.id, .ok = request.method != "fail", .result = JSONValue(request.method)};
}

class HubTest : public ::testing::Test {
 protected:
  void pass() {
    // Each dropped connection adds one set, even an empty one, so the vector's size counts the
    // disconnects.
    hub.service(echo, [this](const std::set<std::string>& ids) { disconnected.push_back(ids); });
  }
  AgentConnectionHub hub;
  std::vector<std::set<std::string>> disconnected;
};

TEST_F(HubTest, AnswersEachLineInOrderAndKeepsTheConnection) {
  Client client(hub);
  EXPECT_EQ(client.readAvailable(), kSubscribed);
  // Five cases in one write: a full request, an empty line that gets no answer, a request without
  // a version, a line that is not JSON, and the first half of a request that must wait in the
  // buffer.
  client.write("{\"version\":1,\"id\":\"a\",\"method\":\"one\"}\n\n{\"id\":\"b\",\"method\":\"two\"}\nnot json\n{\"meth");
  pass();
  EXPECT_EQ(client.readAvailable(),
            "{\"id\":\"a\",\"ok\":true,\"result\":\"one\",\"version\":1}\n"
            "{\"id\":\"b\",\"ok\":true,\"result\":\"two\",\"version\":1}\n"
            "{\"error\":\"Request is not a valid Vantle agent protocol message.\",\"ok\":false,\"version\":1}\n");
  // Completes the half line kept from the first pass; the request has no id, so its answer has
  // none either.
  client.write("od\":\"three\"}\n");
  pass();
  EXPECT_EQ(client.readAvailable(), "{\"ok\":true,\"result\":\"three\",\"version\":1}\n");
  EXPECT_EQ(hub.connectionCount(), 1u);
  EXPECT_TRUE(disconnected.empty());
}

TEST_F(HubTest, BindsClientIdsOfSuccessfulPresenceAndSuspension) {
  Client client(hub);
  // Only the first two bind an id: 7 is not a string, getStatus is not a binding method, and the
  // last request is refused.
  client.write(R"({"method":"setDesktopClientState","params":{"clientId":"window-1"}})" "\n"
               R"({"method":"suspendHotkey","params":{"clientId":"recorder"}})" "\n"
               R"({"method":"setDesktopClientState","params":{"clientId":7}})" "\n"
               R"({"method":"getStatus","params":{"clientId":"not-bound"}})" "\n"
               R"({"method":"fail","params":{"clientId":"refused"}})" "\n");
  pass();
  client.closeSending();
  // The pass reads the end of the stream, finds no output pending and drops the connection at
  // once, reporting both ids in one set.
  pass();
  ASSERT_EQ(disconnected.size(), 1u);
  EXPECT_EQ(disconnected[0], (std::set<std::string>{"recorder", "window-1"}));
  EXPECT_EQ(hub.connectionCount(), 0u);
}

TEST_F(HubTest, AnswersARequestFollowedAtOnceByTheEndOfTheStream) {
  Client client(hub);
  client.readAvailable();
  // Both calls come before the pass, so its read loop first takes the line and then meets the end
  // of the stream. It must still answer and write before it closes.
  client.write("{\"id\":\"last\",\"method\":\"bye\"}\n");
  client.closeSending();
  pass();  // the line and the end of the stream arrive in the same pass
  EXPECT_EQ(client.readAvailable(), "{\"id\":\"last\",\"ok\":true,\"result\":\"bye\",\"version\":1}\n");
  EXPECT_TRUE(client.agentClosed());
  EXPECT_EQ(disconnected.size(), 1u);
}

TEST_F(HubTest, PublishesOneLineToEverySubscriber) {
  Client first(hub), second(hub);
  first.readAvailable();
  second.readAvailable();
  hub.publish("state", JSONObject{{"path", "/tmp/a"}, {"n", 2}});
  // Keys come out sorted whatever order they were given in, and slashes are escaped.
  const std::string line = R"({"data":{"n":2,"path":"\/tmp\/a"},"event":"state","version":1})" "\n";
  EXPECT_EQ(first.readAvailable(), line);
  EXPECT_EQ(second.readAvailable(), line);
}

TEST_F(HubTest, NothingIsSentWithoutConnectionsAndUnwritableEventsAreDropped) {
  hub.publish("meter", JSONObject{{"level", std::nan("")}});  // no connection: not even encoded
  Client client(hub);
  client.readAvailable();
  // NaN has no JSON form, so encoding throws and publish gives up before touching any connection.
  // The next event must arrive alone and unharmed.
  hub.publish("meter", JSONObject{{"level", std::nan("")}});
  hub.publish("meter", JSONObject{{"level", 1}});
  EXPECT_EQ(client.readAvailable(), R"({"data":{"level":1},"event":"meter","version":1})" "\n");
}

TEST_F(HubTest, CloseAllClosesWithoutReportingDisconnects) {
  Client client(hub);
  client.readAvailable();
  hub.closeAll();
  EXPECT_TRUE(client.agentClosed());
  EXPECT_EQ(hub.connectionCount(), 0u);
  EXPECT_TRUE(disconnected.empty());
}

// Fills the agent end's send path so that the kernel takes no further byte.
void fillSocket(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  // Without O_NONBLOCK the send that finds the socket full would wait forever, as nobody reads the
  // other end.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string block(65536, 'x');
  // A full socket may refuse a large block yet still take a smaller one, so the size is halved
  // from 65536 down to 1. The last failure is then that of a single byte, and its errno is checked
  // below.
  for (std::size_t size = block.size(); size > 0; size /= 2)
    while (::send(fd, block.data(), size, MSG_NOSIGNAL) > 0) {
    }
  ASSERT_EQ(errno, EAGAIN);
}

// An event line of exactly `bytes` bytes.
JSONValue payloadFor(std::size_t bytes) {
  // The line around an empty string is 36 bytes with its line feed, so a 65,536-byte line needs
  // 65,500 letters, none of which is escaped. The size asked for must not be below the frame, or
  // the unsigned subtraction wraps.
  const std::size_t frame = AgentEventMessage{.event = "x", .data = ""}.encodedLine().size();
  return std::string(bytes - frame, 'p');
}

TEST_F(HubTest, StalledSubscriberIsCutOffJustPastTheOutboundLimit) {
  // With 0 the pending output ends exactly at the limit and the client stays; with 1 it is one
  // byte past it and the client is dropped.
  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    disconnected.clear();
    // A stalled client, its socket full before the hub writes anything.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    foundation::UniqueFd stalled(pair[1]);
    // Filled before adoption, so even the initial response stays in the hub's buffer and the
    // pending count below is exact.
    fillSocket(pair[0]);
    const ContractResponse initial{.id = "sub", .ok = true};
    hub.adopt(foundation::UniqueFd(pair[0]), initial);
    Client reader(hub);
    reader.readAvailable();

    std::size_t pending = initial.encodedLine().size();
    std::size_t readerGot = 0;
    const std::size_t chunk = 64 * 1024;
    while (pending + chunk < AgentConnectionHub::kOutboundLimitBytes) {
      hub.publish("x", payloadFor(chunk));
      pending += chunk;
      readerGot += reader.readAvailable().size();
    }
    // The response takes 35 bytes and the loop adds 63 chunks, giving 4,128,803 pending. The last
    // line is therefore 65,501 bytes, plus extra, which lands on the limit or one past it.
    const std::size_t last = AgentConnectionHub::kOutboundLimitBytes - pending + extra;
    hub.publish("x", payloadFor(last));
    pass();
    readerGot += reader.readAvailable().size();
    // The hub has no sources here, so output the reader's socket could not take earlier moves only
    // during a pass; the second one sends what the first had to leave.
    pass();
    readerGot += reader.readAvailable().size();
    // The reader got every event meanwhile: the stalled client blocked nobody.
    EXPECT_EQ(readerGot, pending - initial.encodedLine().size() + last);
    EXPECT_EQ(hub.connectionCount(), extra == 0 ? 2u : 1u);
    EXPECT_EQ(disconnected.size(), extra == 0 ? 0u : 1u);
    hub.closeAll();
  }
}

TEST_F(HubTest, DropsASenderPastTheInboundLimitWithoutALineEnd) {
  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    disconnected.clear();
    Client client(hub);
    // The sender must not block: this thread also runs the hub, and only a pass empties a full
    // socket.
    fcntl(client.fd(), F_SETFL, fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    // Without a line feed nothing leaves the inbound buffer, so it grows to exactly 1,048,576
    // bytes, which is allowed, or to one more, which is not.
    const std::size_t total = AgentConnectionHub::kInboundLimitBytes + extra;
    std::string block(16384, 'y');
    while (sent < total) {
      const std::size_t size = std::min(block.size(), total - sent);
      const ssize_t n = ::send(client.fd(), block.data(), size, MSG_NOSIGNAL);
      if (n > 0) sent += n;
      else pass();  // the hub reads what is there
    }
    pass();
    EXPECT_EQ(hub.connectionCount(), extra == 0 ? 1u : 0u);
    hub.closeAll();
  }
}

// A loop stand-in that records the watches the hub asks for.
class RecordingSources : public ReadinessSources {
 public:
  struct Watch : ReadinessWatch {
    Watch(RecordingSources& owner, int fd, bool writable, std::function<void()> handler)
        : owner(owner), fd(fd), writable(writable), handler(std::move(handler)) {
      // A watch lists itself while it exists, so live shows exactly which watches the hub still
      // holds, retired ones included.
      owner.live.push_back(this);
    }
    ~Watch() override { std::erase(owner.live, this); }
    RecordingSources& owner;
    int fd;
    bool writable;
    std::function<void()> handler;
  };
  std::unique_ptr<ReadinessWatch> watchReadable(int fd, std::function<void()> handler) override {
    return std::make_unique<Watch>(*this, fd, false, std::move(handler));
  }
  std::unique_ptr<ReadinessWatch> watchWritable(int fd, std::function<void()> handler) override {
    return std::make_unique<Watch>(*this, fd, true, std::move(handler));
  }
  Watch* find(int fd, bool writable) {
    for (Watch* w : live)
      if (w->fd == fd && w->writable == writable) return w;
    return nullptr;
  }
  std::vector<Watch*> live;
};

TEST_F(HubTest, WaitsForWriteReadinessOnlyWhileOutputRemains) {
  RecordingSources sources;
  hub.setSources(&sources);
  int wakes = 0;
  hub.onReadable = [&] { ++wakes; };
  Client client(hub);
  ASSERT_NE(sources.find(client.agentEnd(), false), nullptr);
  EXPECT_EQ(sources.find(client.agentEnd(), true), nullptr);
  client.readAvailable();

  // More than the socket holds: the rest waits for readiness.
  hub.publish("x", payloadFor(2 * 1024 * 1024));
  RecordingSources::Watch* writable = sources.find(client.agentEnd(), true);
  ASSERT_NE(writable, nullptr);
  std::string received;
  // Each turn plays the loop: the client makes room, the handler writes more. A finished watch is
  // only retired by its handler and stays listed until a pass destroys it, so without the pass
  // this would not end.
  while (RecordingSources::Watch* watch = sources.find(client.agentEnd(), true)) {
    received += client.readAvailable();
    watch->handler();
    pass();  // the pass after the last write ends the watch
  }
  received += client.readAvailable();
  EXPECT_EQ(received.size(), 2u * 1024 * 1024);
  // Successful background writes must not ask for a service pass.
  EXPECT_EQ(wakes, 0);
  // sources is local and goes before the fixture's hub, while a watch touches its owner when
  // destroyed, so none may outlast this test.
  hub.closeAll();
  EXPECT_TRUE(sources.live.empty());
}

TEST_F(HubTest, FailedBackgroundWriteWakesTheLoopAndThePassDropsIt) {
  RecordingSources sources;
  hub.setSources(&sources);
  int wakes = 0;
  hub.onReadable = [&] { ++wakes; };
  auto client = std::make_unique<Client>(hub);
  // Kept apart because the client object is gone by the time the watch is looked up.
  const int agentEnd = client->agentEnd();
  hub.publish("x", payloadFor(2 * 1024 * 1024));
  ASSERT_NE(sources.find(agentEnd, true), nullptr);
  client.reset();  // the client goes away with output pending
  // The write fails on the closed peer, which marks the connection and calls onReadable once; the
  // record itself stays until the pass below.
  sources.find(agentEnd, true)->handler();
  EXPECT_EQ(wakes, 1);
  pass();
  EXPECT_EQ(sources.find(agentEnd, true), nullptr);
  EXPECT_EQ(hub.connectionCount(), 0u);
  EXPECT_EQ(disconnected.size(), 1u);
}

}  // namespace
}  // namespace stenor
