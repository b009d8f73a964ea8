/*
 * Carries out one HTTP exchange over a Unix socket and turns the raw reply into a status and a
 * body. request() ties a stop token to a UnixConnection, whose exchange() connects, sends the
 * request bytes, reads to end of stream and passes the result to parse(). Socket waits go through
 * awaitReady(), which measures them against one deadline fixed at the start. The descriptor is
 * published under the lock while it is open, so that cancel() can shut it down from another
 * thread, and it is withdrawn under the same lock before it is closed.
 */
#include "stenor/runtimes/unix_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "dispatch/cancellation_error.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"
#include "posix/unix_socket.h"
#include "stenor/runtimes/resident_errors.h"

namespace stenor {
namespace {

// The most one recv takes; a longer reply is gathered over several turns of the loop.
constexpr size_t kReceiveChunk = 16384;
// No answer of a resident server comes near this; a reply past it is refused
// rather than held.
constexpr size_t kMaxReplyBytes = 8'000'000;

// Returns at least one element, even for empty text, so parse() can take the front without a
// check. A text ending in CRLF yields a last empty line.
std::vector<std::string> splitCRLF(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

// from_chars rejects a leading plus, so it is removed first. The whole text must be a decimal
// number that fits an int: "200" passes, "20x" and "OK" do not.
std::optional<int> parseStatus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads the size as hexadecimal after dropping any extension: "a;ext=1" gives 10. A size too large
// for size_t is refused like any other malformed line.
std::optional<size_t> parseChunkSize(std::string_view line) {
  line = line.substr(0, line.find(';'));
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  size_t value = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value, 16);
  if (line.empty() || ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return value;
}

// Whole milliseconds left until the deadline, rounded up so that a wait
// never ends just before it; 0 once it has passed.
int millisecondsLeft(const dispatch::Clock& clock, dispatch::SteadyTime deadline) {
  const auto left = deadline - clock.now();
  // Zero is kept for a deadline that has passed: 0.2 ms left becomes 1, not 0, which awaitReady()
  // would take for a timeout.
  if (left <= dispatch::Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // poll takes an int; a wait cut down to its maximum does no harm, as awaitReady() asks for the
  // rest on its next turn.
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

// Splits seconds into whole seconds and microseconds: 1.25 becomes 1 and 250000.
timeval timeoutValue(double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1'000'000);
  // A zero timeout would mean none at all; the shortest real one stands in.
  if (tv.tv_sec <= 0 && tv.tv_usec <= 0) {
    tv.tv_sec = 0;
    tv.tv_usec = 1;
  }
  return tv;
}

}  // namespace

namespace UnixHTTP {

Response request(const std::string& socketPath, const std::string& method, const std::string& path,
                 const std::optional<std::string>& body, double timeoutSeconds, std::stop_token stop,
                 dispatch::Clock& clock) {
  // Must be declared before the callback: the callback is then destroyed first, and its destructor
  // waits for a running cancel(), so cancel() never touches a connection that is gone.
  UnixConnection connection;
  // Runs at once when stop was already requested.
  std::stop_callback onStop(stop, [&connection] { connection.cancel(); });
  return connection.exchange(socketPath, method, path, body, timeoutSeconds, clock);
}

// Content-Length counts bytes, not characters. A body that is present but empty still sends both
// content headers, with length 0; only nullopt leaves them out.
std::string requestBytes(const std::string& method, const std::string& path, const std::optional<std::string>& body) {
  std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (body) bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  bytes += "\r\n";
  if (body) bytes += *body;
  return bytes;
}

Response parse(std::string_view reply) {
  const size_t blank = reply.find("\r\n\r\n");
  if (blank == std::string_view::npos) throw ResidentCleanupError::invalidResponse();
  // Only the head is repaired to valid UTF-8; the body is cut from the raw reply, so its bytes
  // stay as received.
  const std::vector<std::string> lines = splitCRLF(foundation::repairUTF8(reply.substr(0, blank)));
  std::vector<std::string_view> pieces;
  std::string_view statusLine = lines.front();
  // Empty pieces are skipped, so a run of spaces counts as one separator: "HTTP/1.1   404" gives
  // two pieces, the second being the status.
  for (size_t start = 0; start < statusLine.size();) {
    size_t end = statusLine.find(' ', start);
    if (end == std::string_view::npos) end = statusLine.size();
    if (end > start) pieces.push_back(statusLine.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() < 2) throw ResidentCleanupError::invalidResponse();
  const auto status = parseStatus(pieces[1]);
  if (!status) throw ResidentCleanupError::invalidResponse();
  Response response{*status, std::string(reply.substr(blank + 4))};
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string lowered = foundation::lowercased(lines[i]);
    // Names and values are compared in lower case. A transfer-encoding line without "chunked"
    // doesn't end the search, as a later line may have it; the break keeps the body from being
    // decoded twice.
    if (lowered.rfind("transfer-encoding:", 0) == 0 && lowered.find("chunked") != std::string::npos) {
      response.body = dechunk(response.body);
      break;
    }
  }
  return response;
}

// Joins the chunks up to a zero size and ignores what follows it. A body that ends right after a
// complete chunk is accepted without the zero chunk, but one that ends inside a size line or
// inside the data throws.
std::string dechunk(std::string_view body) {
  std::string out;
  size_t position = 0;
  while (position < body.size()) {
    const size_t lineEnd = body.find("\r\n", position);
    if (lineEnd == std::string_view::npos) throw ResidentCleanupError::invalidResponse();
    const auto size = parseChunkSize(foundation::repairUTF8(body.substr(position, lineEnd - position)));
    if (!size) throw ResidentCleanupError::invalidResponse();
    if (*size == 0) return out;
    const size_t dataStart = lineEnd + 2;
    // Compared by subtraction because dataStart is at most body.size(), whereas adding a huge
    // announced size to dataStart could wrap around.
    if (body.size() - dataStart < *size) throw ResidentCleanupError::invalidResponse();
    out.append(body.substr(dataStart, *size));
    const size_t dataEnd = dataStart + *size;
    if (body.size() - dataEnd < 2) return out;
    position = dataEnd + 2;
  }
  return out;
}

}  // namespace UnixHTTP

// The shutdown happens under the lock, so retire() can't close the descriptor in between and let
// its number pass to another file. With no socket registered yet, the flag alone stops exchange()
// later.
void UnixConnection::cancel() {
  std::lock_guard lock(mu_);
  canceled_ = true;
  if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
}

bool UnixConnection::canceled() {
  std::lock_guard lock(mu_);
  return canceled_;
}

void UnixConnection::retire(int fd) {
  {
    // Withdrawn before the close, so that cancel() never shuts down a number already released.
    std::lock_guard lock(mu_);
    descriptor_ = -1;
  }
  ::close(fd);
}

// The error number is passed as an argument because the close in retire() may change errno.
void UnixConnection::fail(int fd, const std::string& what, int err) {
  retire(fd);
  throw ResidentCleanupError::serverExited(what + " (" + std::to_string(err) + ")");
}

// A return of false leaves the descriptor open, and the caller must retire it; a poll error closes
// it here and throws.
bool UnixConnection::awaitReady(int fd, short events, const dispatch::Clock& clock, dispatch::SteadyTime deadline) {
  for (;;) {
    // Worked out anew each turn, so a signal doesn't restart the full wait. A poll that returns 0
    // isn't yet a timeout: the given clock decides on the next turn.
    const int wait = millisecondsLeft(clock, deadline);
    if (wait == 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, wait);
    // Also true for a hang-up or socket error, which the send or recv that follows then reports.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) fail(fd, "poll failed", errno);
  }
}

void UnixConnection::sendRequest(int fd, const std::string& bytes, const dispatch::Clock& clock,
                                 dispatch::SteadyTime deadline) {
  for (size_t sent = 0; sent < bytes.size();) {
    if (!awaitReady(fd, POLLOUT, clock, deadline)) {
      retire(fd);
      throw LocalInferenceError::timedOut();
    }
    // MSG_NOSIGNAL: a peer that has gone is an error, never SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // A stream socket may take only part of the bytes; the next turn continues after them.
      sent += static_cast<size_t>(n);
      continue;
    }
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) continue;
    // cancel() makes the send fail by shutting the socket down, so the flag tells a cancellation
    // from a real socket error.
    if (canceled()) {
      retire(fd);
      throw dispatch::CancellationError();
    }
    fail(fd, "send failed", err);
  }
}

std::string UnixConnection::receiveReply(int fd, const dispatch::Clock& clock, dispatch::SteadyTime deadline) {
  std::string reply;
  std::vector<char> buffer(kReceiveChunk);
  for (;;) {
    // The deadline is the whole exchange's: a server that trickles bytes
    // must not hold a dictation for longer than one that says nothing.
    if (!awaitReady(fd, POLLIN, clock, deadline)) {
      retire(fd);
      throw LocalInferenceError::timedOut();
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      // Checked before appending, so the held reply never exceeds the cap; exactly kMaxReplyBytes
      // is still accepted.
      if (reply.size() + static_cast<size_t>(n) > kMaxReplyBytes) {
        retire(fd);
        throw ResidentCleanupError::invalidResponse();
      }
      reply.append(buffer.data(), static_cast<size_t>(n));
      continue;
    }
    const int err = errno;
    // Must come before the test for end of stream: after cancel() shuts the socket down, recv
    // returns 0 just as when the server closes, and a cut-off reply would pass for a complete one.
    if (canceled()) {
      retire(fd);
      throw dispatch::CancellationError();
    }
    if (n == 0) {
      retire(fd);
      return reply;
    }
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
    fail(fd, "recv failed", err);
  }
}

UnixHTTP::Response UnixConnection::exchange(const std::string& socketPath, const std::string& method,
                                            const std::string& path, const std::optional<std::string>& body,
                                            double timeoutSeconds, dispatch::Clock& clock) {
  // Fixed before the connect, so time spent there is taken from what sending and receiving may
  // use.
  const auto deadline =
      clock.now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(timeoutSeconds));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ResidentCleanupError::serverExited("socket() failed");
  {
    std::lock_guard lock(mu_);
    // Catches a cancel() that came before the descriptor was registered and so had nothing to shut
    // down. Test and registration share one lock, so no cancellation falls between them.
    if (canceled_) {
      ::close(fd);
      throw dispatch::CancellationError();
    }
    descriptor_ = fd;
  }
  // Bounds a connect to a server whose backlog is full; the exchange itself
  // waits in poll against the deadline.
  const timeval tv = timeoutValue(timeoutSeconds);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const auto address = posix::unixAddress(socketPath);
  if (!address) {
    retire(fd);
    throw ResidentCleanupError::serverExited("socket path too long");
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    const int err = errno;
    if (canceled()) {
      retire(fd);
      throw dispatch::CancellationError();
    }
    // On Linux a connect that outlasts the send timeout fails with EAGAIN on a Unix socket, so it
    // is reported as a timeout and not as a stopped server.
    if (err == EAGAIN || err == EINPROGRESS) {
      retire(fd);
      throw LocalInferenceError::timedOut();
    }
    fail(fd, "connect failed", err);
  }
  sendRequest(fd, UnixHTTP::requestBytes(method, path, body), clock, deadline);
  // The socket is already closed when parse() runs, so a malformed reply leaves no descriptor
  // open.
  return UnixHTTP::parse(receiveReply(fd, clock, deadline));
}

}  // namespace stenor
