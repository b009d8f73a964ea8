#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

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

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Reads a request head and body; absent when the peer closed first.
std::optional<HttpRequest> readRequest(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  HttpRequest request;
  std::size_t lineStart = 0;
  bool first = true;
  while (lineStart < headEnd) {
    std::size_t lineEnd = data.find("\r\n", lineStart);
    const std::string line = data.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      const auto a = line.find(' ');
      const auto b = line.find(' ', a + 1);
      request.method = line.substr(0, a);
      request.target = line.substr(a + 1, b - a - 1);
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
      request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
  }
  request.body = data.substr(headEnd + 4);
  if (auto length = request.header("Content-Length")) {
    const std::size_t want = std::stoul(*length);
    while (request.body.size() < want) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return request;
}

}  // namespace

std::optional<std::string> HttpRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

HttpReply HttpReply::ok(std::string body,
                        std::vector<std::pair<std::string, std::string>> headers) {
  return HttpReply{.status = 200, .headers = std::move(headers), .body = std::move(body)};
}

HttpReply HttpReply::withStatus(int status, std::string body) {
  return HttpReply{.status = status, .body = std::move(body)};
}

HttpServer::HttpServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  start();
}

HttpServer::HttpServer(const std::filesystem::path& unixSocket) : unixSocket_(unixSocket) {
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = unixSocket.string();
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  start();
}

void HttpServer::start() {
  if (::listen(listenFd_, 16) != 0) throw std::runtime_error("listen failed");
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  const char stop = 'x';
  (void)!::write(wakePipe_[1], &stop, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  if (!unixSocket_.empty()) ::unlink(unixSocket_.c_str());
}

std::string HttpServer::baseURL() const {
  if (!unixSocket_.empty()) return "http://localhost";
  return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::route(const std::string& target, std::vector<HttpReply> replies) {
  std::lock_guard lock(mu_);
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
  for (const HttpRequest& r : requests_) count += r.target == target ? 1 : 0;
  return count;
}

void HttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

HttpReply HttpServer::answer(const HttpRequest& request) {
  Handler fallback;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    auto it = routes_.find(request.target);
    if (it != routes_.end() && !it->second.first.empty()) {
      auto& [replies, next] = it->second;
      const HttpReply reply = replies[std::min(next, replies.size() - 1)];
      ++next;
      return reply;
    }
    fallback = fallback_;
  }
  if (fallback) return fallback(request);
  return HttpReply::withStatus(404, "not found");
}

void HttpServer::handle(int fd) {
  const std::optional<HttpRequest> request = readRequest(fd);
  if (!request) return;
  const HttpReply reply = answer(*request);
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (reply.contentLength) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!writeAll(fd, head.data(), head.size())) return;
  const std::size_t bodyBytes =
      std::min(reply.body.size(), reply.cutAfter.value_or(reply.body.size()));
  writeAll(fd, reply.body.data(), bodyBytes);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace support
