#pragma once
// AgentConnectionHub: the contract connections that asked to "subscribe".
// The hub owns each such socket: it answers the further request lines the
// client sends on it and pushes event lines to it, one JSON object per line:
//
//   {"data":{...},"event":"state","version":1}
//
//   hub.adopt(std::move(fd), initialResponse);   // after an accepted "subscribe"
//   hub.service(handleRequest, releaseClients);   // once per pass of the loop
//   hub.publish("state", stateEventValue(runtime));
//
// Sockets are non-blocking and no call waits: a line is written at once as
// far as the socket takes it, and only the rest waits for the socket to
// drain. Limits bound what one client can make the agent hold: more than
// 1 MiB received without the reads catching up, or more than 4 MiB of
// output pending after a write would block, and that connection is dropped;
// the others go on.
//
// A client that sends a request and closes its side at once still gets its
// answer: after the end of its stream the hub stops reading and delivering
// events to it, writes what it has already answered, and then closes.
//
// Main thread only (the service loop's thread), like the handlers it runs
// and the readiness callbacks of ReadinessSources; no locks.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/unique_fd.h"
#include "stenor/foundation/json_value.h"
#include "stenor/service/contract_messages.h"

namespace stenor {

// A registration with the main loop; destroying it ends the watching.
class ReadinessWatch {
 public:
  virtual ~ReadinessWatch() = default;
};

// The main loop's watching of descriptors: while `fd` is readable (or
// writable) and the watch lives, the loop calls `handler` on the main thread.
class ReadinessSources {
 public:
  virtual ~ReadinessSources() = default;
  virtual std::unique_ptr<ReadinessWatch> watchReadable(int fd, std::function<void()> handler) = 0;
  virtual std::unique_ptr<ReadinessWatch> watchWritable(int fd, std::function<void()> handler) = 0;
};

// One pushed event: {"data", "event", "version": 1}.
struct AgentEventMessage {
  std::int64_t version = 1;
  std::string event;
  JSONValue data;

  JSONValue toJSON() const;
  // The compact line with its line feed; throws JSONError when it cannot be written.
  std::string encodedLine() const;
};

class AgentConnectionHub {
 public:
  static constexpr std::size_t kReadChunkBytes = 16'384;
  static constexpr std::size_t kInboundLimitBytes = 1'048'576;
  static constexpr std::size_t kOutboundLimitBytes = 4'194'304;

  // Answers one request read from a subscribed connection.
  using RequestHandler = std::function<ContractResponse(const ContractRequest&)>;
  // Told the client ids a connection held when it goes away.
  using DisconnectHandler = std::function<void(const std::set<std::string>& clientIds)>;

  // The process's one hub, created on first use and never destroyed.
  static AgentConnectionHub& shared();

  AgentConnectionHub() = default;
  ~AgentConnectionHub();
  AgentConnectionHub(const AgentConnectionHub&) = delete;
  AgentConnectionHub& operator=(const AgentConnectionHub&) = delete;

  // Without sources every connection is only read, and its remaining output
  // only written, at the next service pass. Not owned; must outlive the hub
  // or be replaced before it goes.
  void setSources(ReadinessSources* sources) { sources_ = sources; }
  // When set (with sources), a readable connection and a failed background
  // write call it, so the loop wakes for its next service pass.
  std::function<void()> onReadable;

  // Takes over a connected socket and sends `initialResponse` first. A
  // connection with the same descriptor number is replaced.
  void adopt(foundation::UniqueFd fd, const ContractResponse& initialResponse);
  // One pass over the connections: reads what arrived, answers each
  // complete line in order, writes, and drops the connections that closed,
  // failed or broke a limit, telling `onDisconnect` their client ids.
  void service(const RequestHandler& handle, const DisconnectHandler& onDisconnect);
  // Pushes one event to every connection; with none nothing is encoded.
  void publish(const std::string& event, const JSONValue& data);
  // Closes every connection without telling anyone; for shutdown.
  void closeAll();

  bool hasConnections() const { return !connections_.empty(); }
  std::size_t connectionCount() const { return connections_.size(); }

 private:
  struct Connection;
  enum class ReadEnd { open, peerClosed, broken };

  ReadEnd readAvailable(Connection& connection);
  void answerLines(Connection& connection, const RequestHandler& handle);
  void enqueue(const ContractResponse& response, Connection& connection);
  bool flush(Connection& connection);
  bool send(const std::shared_ptr<Connection>& connection);
  void afterFlush(const std::shared_ptr<Connection>& connection);
  void writeWhenReady(const std::shared_ptr<Connection>& connection);
  void retireWriteSource(Connection& connection);
  void remove(int fd);

  ReadinessSources* sources_ = nullptr;
  std::map<int, std::shared_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<ReadinessWatch>> retired_;
};

}  // namespace stenor
