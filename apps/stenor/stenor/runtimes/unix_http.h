#pragma once
// UnixHTTP: the minimal HTTP/1.1 client of the resident servers. One request
// per connection over a Unix-domain stream socket, always "Connection:
// close"; the reply is read until the server closes the stream, then parsed,
// with chunked transfer coding undone. Content-Length is not consulted.
//
// request() blocks the calling thread; its stop token and the timeout both
// end a blocked exchange promptly. The timeout is one deadline for the whole
// exchange (connect, send and every receive), and a reply is held up to
// 8,000,000 bytes. Thread-safe: every request has its own connection and
// socket.
//
// Throws ResidentCleanupError (serverExited with the socket-level text,
// invalidResponse, also for a reply past the cap), LocalInferenceError::
// timedOut when the reply is not complete by the deadline, and
// dispatch::CancellationError when stopped. A status other than 200 is no
// failure here.

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "dispatch/clock.h"
#include "dispatch/thread_annotations.h"

namespace stenor {

namespace UnixHTTP {

struct Response {
  int status = 0;
  std::string body;  // de-chunked when the reply was chunked
};

Response request(const std::string& socketPath, const std::string& method, const std::string& path,
                 const std::optional<std::string>& body, double timeoutSeconds, std::stop_token stop = {},
                 dispatch::Clock& clock = dispatch::systemClock());

// The exact bytes sent for one request.
std::string requestBytes(const std::string& method, const std::string& path, const std::optional<std::string>& body);

// Throw ResidentCleanupError::invalidResponse.
Response parse(std::string_view reply);
std::string dechunk(std::string_view body);

}  // namespace UnixHTTP

// One exchange's socket, shared with the canceller of its caller. The lock
// guards the descriptor and the flag only, never a blocking call.
class UnixConnection {
 public:
  UnixHTTP::Response exchange(const std::string& socketPath, const std::string& method, const std::string& path,
                              const std::optional<std::string>& body, double timeoutSeconds,
                              dispatch::Clock& clock = dispatch::systemClock());
  // Marks the exchange cancelled and shuts its socket down, so a blocked
  // send or receive returns at once. Callable from any thread.
  void cancel();

 private:
  bool canceled();
  // False once the deadline has passed without the descriptor becoming ready.
  bool awaitReady(int fd, short events, const dispatch::Clock& clock, dispatch::SteadyTime deadline);
  void sendRequest(int fd, const std::string& bytes, const dispatch::Clock& clock, dispatch::SteadyTime deadline);
  std::string receiveReply(int fd, const dispatch::Clock& clock, dispatch::SteadyTime deadline);
  void retire(int fd);
  [[noreturn]] void fail(int fd, const std::string& what, int err);

  std::mutex mu_;
  int descriptor_ GUARDED_BY(mu_) = -1;
  bool canceled_ GUARDED_BY(mu_) = false;
};

}  // namespace stenor
