#pragma once
// HttpServer: a scripted HTTP/1.1 server for tests, on 127.0.0.1 (an
// ephemeral port) or on a Unix socket. One thread accepts and serves one
// connection at a time; every answer closes its connection.
//
// Answers come from scripts: route(target, replies) answers the requests for
// that exact target with the replies in turn, repeating the last one; other
// targets go to the fallback handler (404 when there is none). A reply can be
// cut off after some body bytes (the connection closes with the stated
// Content-Length unmet) to imitate a dropped transfer. Every request is
// recorded with its headers.
//
// All methods may be called from the test's thread while the server runs.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/unique_fd.h"
#include "support/http_request.h"

namespace support {

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::optional<std::size_t> cutAfter{};  // send only this many body bytes, then close
  bool contentLength = true;              // state the body's length

  static HttpReply ok(std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {});
  static HttpReply withStatus(int status, std::string body = "");
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  HttpServer();                                                  // 127.0.0.1, ephemeral port
  explicit HttpServer(const std::filesystem::path& unixSocket);  // a Unix socket at this path
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>" (for a Unix socket, "http://localhost").
  std::string baseURL() const;
  int port() const { return port_; }

  void route(const std::string& target, std::vector<HttpReply> replies);
  void setFallback(Handler handler);

  std::vector<HttpRequest> requests() const;
  std::size_t requestCount() const;
  std::size_t requestCount(const std::string& target) const;

 private:
  void start();
  void serve();
  void handle(int fd);
  HttpReply answer(const HttpRequest& request);

  foundation::UniqueFd listenFd_;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::filesystem::path unixSocket_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::vector<HttpReply>, std::size_t>> routes_;
  Handler fallback_;
  std::vector<HttpRequest> requests_;
};

}  // namespace support
