/*
 * Serves canned HTTP replies from one background thread, over a loopback port or a Unix socket.
 * The thread takes one connection at a time, reads one request, logs it, picks a reply and closes
 * the connection. Routes, fallback and request log are shared with the calling threads under mu_,
 * and a pipe tells the thread to stop.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "posix/unix_socket.h"

namespace support {
namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

HttpReply HttpReply::ok(std::string body,
                        std::vector<std::pair<std::string, std::string>> headers) {
  return HttpReply{.status = 200, .headers = std::move(headers), .body = std::move(body)};
}

HttpReply HttpReply::withStatus(int status, std::string body) {
  return HttpReply{.status = status, .body = std::move(body)};
}

HttpServer::HttpServer() : listenFd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  if (::listen(listenFd_.get(), 16) != 0) throw std::runtime_error("listen failed");
  // The port was left at 0, so the kernel chose a free one at bind, and getsockname reads it back
  // for baseURL().
  socklen_t length = sizeof address;
  ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Starting comes last: the thread uses the listening socket, and clients that connect before its
  // first accept wait in the backlog.
  start();
}

HttpServer::HttpServer(const std::filesystem::path& unixSocket)
    : listenFd_(posix::listenUnix(unixSocket.string())), unixSocket_(unixSocket) {
  start();
}

void HttpServer::start() {
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  // The byte wakes the poll in serve(). The join must precede the closes, since the thread still
  // polls the pipe, and it waits for a request in progress to finish.
  const char stop = 'x';
  (void)!::write(wakePipe_[1], &stop, 1);
  thread_.join();
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  if (!unixSocket_.empty()) ::unlink(unixSocket_.c_str());
}

std::string HttpServer::baseURL() const {
  // The host is only a placeholder here; the client has to connect through the socket path itself.
  if (!unixSocket_.empty()) return "http://localhost";
  return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::route(const std::string& target, std::vector<HttpReply> replies) {
  std::lock_guard lock(mu_);
  // Setting a route again replaces its replies and restarts them from the first.
  routes_[target] = {std::move(replies), 0};
}

void HttpServer::setFallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t HttpServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t HttpServer::requestCount(const std::string& target) const {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  // Targets match exactly, query included, so "/a?x=1" does not count towards "/a".
  for (const HttpRequest& r : requests_) count += r.target == target ? 1 : 0;
  return count;
}

void HttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listening socket, so a stop wins over connections still waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

HttpReply HttpServer::answer(const HttpRequest& request) {
  Handler fallback;
  {
    std::lock_guard lock(mu_);
    // Logged before any reply is chosen, so a client that has its answer can already find the
    // request in requests().
    requests_.push_back(request);
    auto it = routes_.find(request.target);
    if (it != routes_.end() && !it->second.first.empty()) {
      auto& [replies, next] = it->second;
      // The last reply repeats: with two replies, successive requests get indices 0, 1, 1. The
      // reply is copied because route() may replace the list once the lock is released. An empty
      // list falls through to the fallback.
      const HttpReply reply = replies[std::min(next, replies.size() - 1)];
      ++next;
      return reply;
    }
    fallback = fallback_;
  }
  // Called without the lock, so a handler may itself use route() or requests(), which take mu_.
  if (fallback) return fallback(request);
  return HttpReply::withStatus(404, "not found");
}

void HttpServer::handle(int fd) {
  const std::optional<HttpRequest> request = readHttpRequest(fd);
  if (!request) return;
  const HttpReply reply = answer(*request);
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // Announces the full body even when cutAfter shortens it: a 100-byte body cut after 40 promises
  // 100, sends 40 and closes, which the client sees as a broken transfer.
  if (reply.contentLength) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!posix::sendAll(fd, head)) return;
  const std::size_t bodyBytes =
      std::min(reply.body.size(), reply.cutAfter.value_or(reply.body.size()));
  posix::sendAll(fd, std::string_view(reply.body).substr(0, bodyBytes));
  ::shutdown(fd, SHUT_WR);
}

}  // namespace support
