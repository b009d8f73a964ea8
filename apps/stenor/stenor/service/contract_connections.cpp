/*
 * Drives each accepted Unix-socket connection through reading and answering on the event loop.
 * Loop callbacks carry an id, which is looked up in connections_, so a late socket event for an
 * erased connection does nothing. ready() picks the phase from the answering flag: readable()
 * collects bytes until finishRequest() decodes and answers them, and writable() sends until the
 * response is out. A connection leaves through end(), or through closeAll(), which skips
 * onHandled. Because end() destroys the Connection, a method must not use its reference after
 * calling respond(), fail(), writable() or end().
 */
#include "stenor/service/contract_connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "posix/unix_socket.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {

struct ContractConnections::Connection {
  foundation::UniqueFd fd;
  dispatch::EventLoop::WatchId watch = 0;
  std::optional<dispatch::EventLoop::TimerId> timer;
  std::string request;
  bool answering = false;  // the request is complete; only writing is left
  std::string response;
  std::size_t written = 0;
};

namespace {

constexpr std::size_t kReadChunk = 16'384;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

bool peerIsOwner(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // A short result would leave peer.uid at its initial 0, which equals getuid() when the agent
  // runs as root, so a wrong size counts as a refusal just like a failed call.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == ::getuid();
}

ContractConnections::ContractConnections(dispatch::EventLoop& loop, Handlers handlers, ContractConnectionLimits limits)
    : loop_(loop), handlers_(std::move(handlers)), limits_(limits) {}

ContractConnections::~ContractConnections() { closeAll(); }

void ContractConnections::closeAll() {
  for (auto& [id, connection] : connections_) {
    loop_.unwatch(connection->watch);
    if (connection->timer) loop_.cancelTimer(*connection->timer);
  }
  connections_.clear();
}

void ContractConnections::handleSocketClient(foundation::UniqueFd fd) {
  const Id id = nextId_++;
  auto connection = std::make_unique<Connection>();
  connection->fd = std::move(fd);
  posix::makeNonBlocking(connection->fd.get());
  const bool owner = peerIsOwner(connection->fd.get());
  // A refused peer is watched for no event, so its bytes are not read; writable() can still switch
  // the same watch to kWritable.
  connection->watch = loop_.watch(connection->fd.get(), owner ? dispatch::EventLoop::kReadable : 0,
                                  [this, id](std::uint32_t) { ready(id); });
  Connection& held = *connection;
  // Must come before respond(), which finds the connection by id and may already erase it.
  connections_.emplace(id, std::move(connection));
  if (!owner) {
    respond(id, ContractResponse::failure(kPeerRefusedMessage));
    return;
  }
  // Armed once for the whole request: readable() does not renew it, so a client sending one byte
  // at a time gains no extra time.
  armTimer(held, limits_.requestTimeout, [this, id] { finishRequest(id); });
}

void ContractConnections::armTimer(Connection& connection, std::chrono::milliseconds after,
                                   std::function<void()> expired) {
  if (connection.timer) loop_.cancelTimer(*connection.timer);
  connection.timer = loop_.addTimer(after, std::move(expired));
}

void ContractConnections::ready(Id id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  // A hang-up or error is reported whatever was asked for: the phase decides.
  if (found->second->answering)
    writable(id);
  else
    readable(*found->second, id);
}

void ContractConnections::readable(Connection& connection, Id id) {
  char buffer[kReadChunk];
  // Keeps the request within the limit: with 60,000 of 65,536 bytes held, room is 5,536. It does
  // not reach 0 here, because a request that hits the limit goes to finishRequest() at once.
  const std::size_t room = std::min(kReadChunk, limits_.maxRequestBytes - connection.request.size());
  // Peek first so that nothing after the newline is taken from the socket.
  const ssize_t peeked = ::recv(connection.fd.get(), buffer, room, MSG_PEEK);
  if (peeked < 0 && (wouldBlock(errno) || errno == EINTR)) return;
  if (peeked <= 0) {
    finishRequest(id);  // end of stream or a failed read ends the request
    return;
  }
  const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(peeked)));
  const std::size_t take = newline ? static_cast<std::size_t>(newline - buffer) + 1 : static_cast<std::size_t>(peeked);
  const ssize_t got = ::recv(connection.fd.get(), buffer, take, 0);
  if (got <= 0) {
    finishRequest(id);
    return;
  }
  connection.request.append(buffer, static_cast<std::size_t>(got));
  // Looking at the last byte is enough, as each read ends at the first newline it contains.
  if (connection.request.back() == '\n' || connection.request.size() >= limits_.maxRequestBytes) finishRequest(id);
}

void ContractConnections::finishRequest(Id id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  connection.answering = true;
  // Without this, bytes left unread after the newline would keep waking the loop during the
  // answer.
  loop_.modify(connection.watch, 0);
  if (connection.timer) loop_.cancelTimer(*connection.timer);
  connection.timer.reset();
  // A client that sent no byte before closing or running out of time gets no response, not even an
  // error.
  if (connection.request.empty()) {
    end(id);
    return;
  }
  ContractRequest request;
  try {
    request = ContractRequest::decode(connection.request);
  } catch (const std::exception&) {
    respond(id, ContractResponse::failure(kInvalidRequestMessage));
    return;
  }
  try {
    answer(id, request);
  } catch (const foundation::Error& error) {
    fail(id, error);
  } catch (const std::exception& error) {
    // A handler's fault must cost this connection only, not the agent.
    fail(id, SpikeError::socketFailed(error.what()));
  }
}

void ContractConnections::answer(Id id, const ContractRequest& request) {
  if (request.method != "subscribe") {
    respond(id, handlers_.dispatch(request));
    return;
  }
  if (auto rejection = protocolRejection(request)) {
    respond(id, *rejection);
    return;
  }
  // Built while the connection is still held, so if the snapshot throws, fail() finds it and
  // closes it.
  ContractResponse initial{.id = request.id, .ok = true, .result = handlers_.subscribeSnapshot()};
  // The hub owns the descriptor from here on; this side lets go of it.
  foundation::UniqueFd fd = std::move(connections_.at(id)->fd);
  // Removes the watch while the descriptor is still open, before the hub gets it. The moved-from
  // fd means erasing the connection does not close the socket.
  end(id);
  handlers_.adopt(std::move(fd), initial);
}

void ContractConnections::respond(Id id, const ContractResponse& response) {
  Connection& connection = *connections_.at(id);
  connection.answering = true;
  try {
    connection.response = response.encodedLine();
  } catch (const foundation::Error& error) {
    fail(id, error);
    return;
  }
  connection.written = 0;
  writable(id);
}

void ContractConnections::writable(Id id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  const std::size_t before = connection.written;
  while (connection.written < connection.response.size()) {
    const ssize_t n = ::send(connection.fd.get(), connection.response.data() + connection.written,
                             connection.response.size() - connection.written, MSG_NOSIGNAL);
    if (n > 0) {
      connection.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock(errno)) break;
    fail(id, SpikeError::socketFailed("write failed"));
    return;
  }
  if (connection.written == connection.response.size()) {
    end(id);
    return;
  }
  loop_.modify(connection.watch, dispatch::EventLoop::kWritable);
  // Only progress renews the deadline; a wake-up that sends nothing leaves the running timer
  // alone. The first stall finds no timer, since finishRequest() cleared the request's one, and
  // arms it.
  if (connection.written > before || !connection.timer)
    armTimer(connection, limits_.responseTimeout, [this, id] { fail(id, SpikeError::socketFailed("write failed")); });
}

void ContractConnections::fail(Id id, const foundation::Error& error) {
  end(id);
  if (handlers_.onClientError) handlers_.onClientError(error);
}

void ContractConnections::end(Id id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  loop_.unwatch(found->second->watch);
  if (found->second->timer) loop_.cancelTimer(*found->second->timer);
  connections_.erase(found);
  // Comes after the erase, so the callback already sees the lower openCount() and can accept
  // another connection.
  if (handlers_.onHandled) handlers_.onHandled();
}

}  // namespace stenor
