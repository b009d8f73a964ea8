#pragma once
// PrivateXServer: an Xvfb of the test's own, which the test may stop under
// the clients it serves and start again on the same display number. Xvfb
// writes its number once it accepts clients (-displayfd), so nothing waits
// on a clock. A client of the test's own must be closed before stop():
// Xlib's default handler ends the process whose server goes away.

#include <string>
#include <sys/types.h>
#include <vector>

namespace support {

class PrivateXServer {
 public:
  // On a free display number, with `arguments` added to its command line
  // (such as "-auth <cookie file>"); a failed start fails the test. The
  // number is reserved for the server's life against every other test
  // process's servers, stopped or running, and is taken from above the
  // numbers that servers choosing their own (-displayfd) begin with.
  explicit PrivateXServer(std::vector<std::string> arguments = {});
  ~PrivateXServer();  // stops the server
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // ":N".
  std::string name() const { return ":" + std::to_string(number_); }
  // Ends the server and waits for it; its clients lose their connections.
  // The number stays the test's: another test's server passes it by, and
  // an Xvfb looking for a free one of its own does too, so restart() gets
  // it back.
  void stop();
  // Starts it again on the same number.
  void restart();
  // Starts it again on the same number with `arguments` in place of those
  // it had (a new session's cookie file).
  void restart(std::vector<std::string> arguments);

 private:
  enum class Start { started, taken, failed };
  Start start(int number);
  void holdNumber();
  void releaseNumber();

  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
  int number_ = -1;
  int hold_ = -1;  // bound to the display's abstract socket name while stopped
  int reservation_ = -1;  // bound to a name of the tests' own for the number, for the server's life
};

// Adds a cookie for `display` with `secret` (32 hex digits) to the cookie
// file `file` (made with its folder) through xauth; a failure fails the test.
// A server started on the file takes each cookie in it, whatever display the
// cookie names.
void addCookie(const std::string& file, const std::string& display, const std::string& secret);

}  // namespace support
