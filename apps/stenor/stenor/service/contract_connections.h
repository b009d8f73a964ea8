#pragma once
// ContractConnections serves the connections accepted on the contract
// socket: one request line in, one response line out, then the agent closes
// the connection, unless the request was "subscribe", which hands the
// connection to the connection hub with the snapshot as its first answer.
//
//   accepted --peer of another user--> refusal written --> closed
//   accepted --> reading --newline, limit, end of stream, deadline--> answering
//   answering --"subscribe" passing the gate--> adopted by the hub
//   answering --> response written (maybe in parts) --> closed
//
// Only the agent's own user may talk to it (SO_PEERCRED); the refusal is
// written before anything is read. Every connection is non-blocking and
// served from the event loop, so a client that sends half a line and stalls,
// or stops reading its response, holds only its own connection: the request
// must arrive within requestTimeout, and a response that the client takes
// no byte of for responseTimeout is abandoned. Bytes after the request's
// newline are never read here (a subscriber's next lines stay for the hub).
//
// Confined to the loop's thread; the handlers run there. The loop must
// outlive this object, which closes every connection it still holds.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "dispatch/event_loop.h"
#include "foundation/error.h"
#include "foundation/unique_fd.h"
#include "stenor/service/contract_messages.h"

namespace stenor {

inline constexpr const char* kPeerRefusedMessage = "Vantle agent accepts connections only from the user that owns it.";
inline constexpr const char* kInvalidRequestMessage = "Request is not a valid Vantle agent protocol message.";

struct ContractConnectionLimits {
  std::size_t maxRequestBytes = 65'536;
  std::chrono::milliseconds requestTimeout{2000};   // for the whole request
  std::chrono::milliseconds responseTimeout{2000};  // without progress writing
  std::size_t maxOpenConnections = 64;              // more wait in the backlog
};

class ContractConnections {
 public:
  struct Handlers {
    // The service's request handler, for every method but "subscribe".
    std::function<ContractResponse(const ContractRequest&)> dispatch;
    // The result of the first response to "subscribe".
    std::function<JSONValue()> subscribeSnapshot;
    // Takes over a subscribed connection with the response to send first.
    std::function<void(foundation::UniqueFd, const ContractResponse&)> adopt;
    // A connection failed (its response could not be written or encoded).
    std::function<void(const foundation::Error&)> onClientError;
    // A connection has been dealt with: answered, refused, adopted or dropped.
    std::function<void()> onHandled;
  };

  ContractConnections(dispatch::EventLoop& loop, Handlers handlers, ContractConnectionLimits limits = {});
  ~ContractConnections();
  ContractConnections(const ContractConnections&) = delete;
  ContractConnections& operator=(const ContractConnections&) = delete;

  // Takes an accepted connection and starts serving it; returns at once.
  void handleSocketClient(foundation::UniqueFd fd);

  std::size_t openCount() const { return connections_.size(); }
  // No more connections should be accepted until one ends.
  bool full() const { return connections_.size() >= limits_.maxOpenConnections; }
  // Closes every connection without answering (the service is stopping).
  void closeAll();

 private:
  struct Connection;
  using Id = std::uint64_t;

  void ready(Id id);
  void readable(Connection& connection, Id id);
  void finishRequest(Id id);
  void answer(Id id, const ContractRequest& request);
  void respond(Id id, const ContractResponse& response);
  void writable(Id id);
  void armTimer(Connection& connection, std::chrono::milliseconds after, std::function<void()> expired);
  void fail(Id id, const foundation::Error& error);
  void end(Id id);

  dispatch::EventLoop& loop_;
  Handlers handlers_;
  ContractConnectionLimits limits_;
  std::map<Id, std::unique_ptr<Connection>> connections_;
  Id nextId_ = 1;
};

// Whether the peer of a connected Unix socket runs as this process's user.
bool peerIsOwner(int fd);

}  // namespace stenor
