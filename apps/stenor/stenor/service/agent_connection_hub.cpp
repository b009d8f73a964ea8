/*
 * Carries on the conversation with subscribed clients over non-blocking sockets. A service pass
 * reads into a connection's inbound buffer, cuts complete lines out of it, hands each decoded
 * request to the handler and appends the answer to the outbound buffer, which published events
 * share. Output is tried at once, and what the socket refuses stays buffered for a write watch or
 * the next pass. A failure met between passes leaves the connection in place; the next pass drops
 * it, since only there is the disconnect handler at hand.
 */
#include "stenor/service/agent_connection_hub.h"

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "foundation/json.h"
#include "foundation/unicode.h"
#include "posix/unix_socket.h"
#include "stenor/service/contract_parameters.h"

namespace stenor {
namespace {

const char* const kInvalidMessage = "Request is not a valid Vantle agent protocol message.";

// Methods whose client id the connection keeps while it lives: the presence
// lease and the hot-key suspension are released when the client goes.
bool bindsClient(const std::string& method) { return method == "setDesktopClientState" || method == "suspendHotkey"; }

}  // namespace

struct AgentConnectionHub::Connection {
  foundation::UniqueFd fd;
  std::string inbound;
  std::string outbound;
  std::set<std::string> clientIds;
  std::unique_ptr<ReadinessWatch> readSource;
  std::unique_ptr<ReadinessWatch> writeSource;
  bool failed = false;
  // The client ended its stream: nothing more is read or pushed; what was
  // answered is still written before the connection closes.
  bool peerClosed = false;
};

JSONValue AgentEventMessage::toJSON() const {
  return JSONObject{{"version", version}, {"event", event}, {"data", data}};
}

std::string AgentEventMessage::encodedLine() const {
  // JSON escapes line feeds inside strings, so in this compact form the final one is the only raw
  // one and a reader can split on it. Slashes are written escaped.
  return foundation::repairUTF8(foundation::writeJSON(toJSON(), {.pretty = false, .escapeSlashes = true})) + "\n";
}

AgentConnectionHub& AgentConnectionHub::shared() {
  static auto* hub = new AgentConnectionHub();  // never destroyed: it outlives the service loop
  return *hub;
}

AgentConnectionHub::~AgentConnectionHub() { closeAll(); }

void AgentConnectionHub::adopt(foundation::UniqueFd fd, const ContractResponse& initialResponse) {
  // Read first, because fd is moved away below while the number is still needed for the watch and
  // as the map key.
  const int number = fd.get();
  posix::makeNonBlocking(number);
  auto connection = std::make_shared<Connection>();
  connection->fd = std::move(fd);
  // The watch receives its own copy of onReadable, so a callback set later serves as read handler
  // only for connections adopted after that.
  if (onReadable && sources_) connection->readSource = sources_->watchReadable(number, onReadable);
  connections_[number] = connection;
  enqueue(initialResponse, *connection);
  send(connection);  // a failure shows at the next pass, which drops it
}

void AgentConnectionHub::service(const RequestHandler& handle, const DisconnectHandler& onDisconnect) {
  retired_.clear();
  // remove erases from the map, which would break a direct walk over it; the copied pointers also
  // keep a dropped record alive until the pass ends.
  std::vector<std::shared_ptr<Connection>> snapshot;
  for (const auto& [fd, connection] : connections_) snapshot.push_back(connection);
  for (const auto& connection : snapshot) {
    bool closed = connection->failed;
    if (!closed && !connection->peerClosed) {
      const ReadEnd end = readAvailable(*connection);
      closed = end == ReadEnd::broken;
      if (end == ReadEnd::peerClosed) {
        connection->peerClosed = true;
        // A stream at its end stays readable, so a watch left on it would keep waking the loop.
        connection->readSource.reset();
      }
    }
    if (!closed) answerLines(*connection, handle);
    if (!closed) closed = !send(connection) || (connection->peerClosed && connection->outbound.empty());
    if (closed) {
      // The ids are copied and the socket closed before the handler runs, so connectionCount no
      // longer includes this client when it is told.
      const std::set<std::string> clientIds = connection->clientIds;
      remove(connection->fd.get());
      if (onDisconnect) onDisconnect(clientIds);
    }
  }
}

AgentConnectionHub::ReadEnd AgentConnectionHub::readAvailable(Connection& connection) {
  char buffer[kReadChunkBytes];
  for (;;) {
    const ssize_t n = recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (n == 0) return ReadEnd::peerClosed;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? ReadEnd::open : ReadEnd::broken;
    }
    connection.inbound.append(buffer, static_cast<std::size_t>(n));
    // Complete lines count too, as none is taken out before the socket runs dry. Exactly 1,048,576
    // bytes pass; one more breaks the connection and leaves its buffered lines unanswered.
    if (connection.inbound.size() > kInboundLimitBytes) return ReadEnd::broken;
  }
}

void AgentConnectionHub::answerLines(Connection& connection, const RequestHandler& handle) {
  std::size_t newline;
  while ((newline = connection.inbound.find('\n')) != std::string::npos) {
    const std::string line = connection.inbound.substr(0, newline);
    // A last part without a line feed stays in the buffer until a later read completes it.
    connection.inbound.erase(0, newline + 1);
    if (line.empty()) continue;
    std::optional<ContractRequest> request;
    try {
      request = ContractRequest::decode(line);
    } catch (const foundation::Error&) {
      enqueue(ContractResponse::failure(kInvalidMessage), connection);
      continue;
    }
    const ContractResponse response = handle(*request);
    if (response.ok && bindsClient(request->method))
      if (auto clientId = stringParam(request->params, "clientId")) connection.clientIds.insert(*clientId);
    enqueue(response, connection);
  }
}

void AgentConnectionHub::enqueue(const ContractResponse& response, Connection& connection) {
  try {
    connection.outbound += response.encodedLine();
  } catch (const foundation::JSONError&) {
    // A result that cannot be written (a non-finite number) is dropped.
  }
}

bool AgentConnectionHub::flush(Connection& connection) {
  while (!connection.outbound.empty()) {
    // With MSG_NOSIGNAL a vanished peer gives an error here instead of SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(connection.fd.get(), connection.outbound.data(), connection.outbound.size(), MSG_NOSIGNAL);
    if (n > 0) {
      connection.outbound.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The limit is tested only once the socket takes no more, so a larger burst passes if the
    // client drains it. Exactly 4,194,304 bytes left over is still accepted.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return connection.outbound.size() <= kOutboundLimitBytes;
    return false;
  }
  return true;
}

bool AgentConnectionHub::send(const std::shared_ptr<Connection>& connection) {
  if (!flush(*connection)) return false;
  afterFlush(connection);
  return true;
}

void AgentConnectionHub::afterFlush(const std::shared_ptr<Connection>& connection) {
  if (connection->outbound.empty()) {
    retireWriteSource(*connection);
    return;
  }
  if (connection->writeSource || !sources_) return;
  // The connection owns the watch and the watch owns this handler, so a strong pointer here would
  // form a cycle that keeps the record alive.
  std::weak_ptr<Connection> weak = connection;
  connection->writeSource = sources_->watchWritable(connection->fd.get(), [hub = this, weak] {
    if (auto live = weak.lock(); live && !live->failed) hub->writeWhenReady(live);
  });
}

void AgentConnectionHub::writeWhenReady(const std::shared_ptr<Connection>& connection) {
  if (send(connection)) return;
  // The flag keeps publish and the write handler off this connection until the pass removes it.
  connection->failed = true;
  retireWriteSource(*connection);
  if (onReadable) onReadable();
}

void AgentConnectionHub::retireWriteSource(Connection& connection) {
  // The watch may be running the very handler that got here; it is destroyed
  // at the next pass instead of under its own feet.
  if (connection.writeSource) retired_.push_back(std::move(connection.writeSource));
}

void AgentConnectionHub::publish(const std::string& event, const JSONValue& data) {
  if (connections_.empty()) return;
  std::string line;
  try {
    line = AgentEventMessage{.event = event, .data = data}.encodedLine();
  } catch (const foundation::JSONError&) {
    return;
  }
  for (const auto& [fd, connection] : connections_) {
    if (connection->peerClosed || connection->failed) continue;
    // Appending behind pending output keeps lines whole and in order, even when an earlier one has
    // gone out only in part.
    connection->outbound += line;
    // A failed flush keeps the bytes; the next service pass fails again and drops it.
    if (flush(*connection)) afterFlush(connection);
  }
}

void AgentConnectionHub::remove(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  it->second->readSource.reset();
  it->second->writeSource.reset();
  it->second->fd.reset();  // now, though a pass may still hold the record
  connections_.erase(it);
}

void AgentConnectionHub::closeAll() {
  retired_.clear();
  for (auto& [fd, connection] : connections_) {
    // The watches end before the descriptors they refer to are closed.
    connection->readSource.reset();
    connection->writeSource.reset();
  }
  connections_.clear();
}

}  // namespace stenor
