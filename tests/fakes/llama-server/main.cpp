// A stand-in for llama.cpp's llama-server, speaking just enough of its HTTP
// interface over the Unix socket given as --host:
//   GET /health                503 while "loading", then 200
//   POST /completion           {"content": ...}
//   POST /v1/chat/completions  {"choices":[{"message":{"content": ...}}]}
// The file given as --model holds its behaviour, one key=value a line
// (a backslash and "n" in a value stands for a line feed):
//   exit=TEXT        print TEXT to standard error and exit 3 at once
//   load_ms=N        answer 503 on /health for N ms (default 0)
//   load=forever     never become ready
//   completion=TEXT  the completion's content (default "Cleaned.")
//   transcript=TEXT  the chat answer's content (default "transcribed")
//   reply=JSON       the whole body of every POST reply
//   status=N         the status of every POST reply (default 200)
//   chunked=1        send every reply with chunked transfer coding
//   delay_ms=N       wait N ms before answering a POST
//   hang=1           never answer a POST
//   sigterm=ignore   ignore SIGTERM (only SIGKILL ends it)
// It appends its arguments, one a line, to MODEL.args and writes the body of
// the last POST to MODEL.request.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "posix/unix_socket.h"
#include "support/http_request.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> gConfig;
std::string gModel;
Clock::time_point gStart;

std::string setting(const std::string& key, const std::string& fallback = "") {
  auto it = gConfig.find(key);
  return it == gConfig.end() ? fallback : it->second;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool ready() {
  if (setting("load") == "forever") return false;
  const auto loadTime = std::chrono::milliseconds(std::stol(setting("load_ms", "0")));
  return Clock::now() - gStart >= loadTime;
}

void reply(int fd, int status, const std::string& body) {
  std::ostringstream out;
  out << "HTTP/1.1 " << status << (status == 200 ? " OK" : " Error") << "\r\nContent-Type: application/json\r\n";
  if (setting("chunked") == "1") {
    out << "Transfer-Encoding: chunked\r\n\r\n";
    // Two chunks, so that joining them matters.
    const size_t half = body.size() / 2;
    for (const std::string& part : {body.substr(0, half), body.substr(half)}) {
      if (part.empty()) continue;
      out << std::hex << part.size() << "\r\n" << part << "\r\n";
    }
    out << "0\r\n\r\n";
  } else {
    out << "Content-Length: " << body.size() << "\r\n\r\n" << body;
  }
  posix::sendAll(fd, out.str());
}

void serve(foundation::UniqueFd connection) {
  const support::HttpRequest request = support::readHttpRequest(connection.get()).value_or(support::HttpRequest{});
  const auto is = [&](const char* method, const char* target) {
    return request.method == method && request.target == target;
  };
  if (is("GET", "/health")) {
    if (ready()) {
      reply(connection.get(), 200, "{\"status\":\"ok\"}");
    } else {
      reply(connection.get(), 503, "{\"error\":{\"code\":503,\"message\":\"Loading model\"}}");
    }
    return;
  }
  std::ofstream(gModel + ".request", std::ios::binary) << request.body;
  if (setting("hang") == "1") {
    for (;;) ::pause();
  }
  if (auto delay = setting("delay_ms"); !delay.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(delay)));
  std::string answer = setting("reply");
  if (answer.empty() && is("POST", "/completion")) {
    answer = "{\"content\":" + jsonString(setting("completion", "Cleaned.")) + ",\"stop\":true}";
  } else if (answer.empty() && is("POST", "/v1/chat/completions")) {
    answer = "{\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":" +
             jsonString(setting("transcript", "transcribed")) + "}}]}";
  } else if (answer.empty()) {
    reply(connection.get(), 404, "{\"error\":\"not found\"}");
    return;
  }
  reply(connection.get(), std::stoi(setting("status", "200")), answer);
}

}  // namespace

int main(int argc, char** argv) {
  gStart = Clock::now();
  std::string host;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--model") gModel = argv[i + 1];
    if (arg == "--host") host = argv[i + 1];
  }
  if (gModel.empty() || host.empty()) {
    std::fprintf(stderr, "llama-server: --model and --host are required\n");
    return 2;
  }
  {
    std::ofstream args(gModel + ".args", std::ios::app);
    for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
    args << "--\n";
  }
  std::ifstream config(gModel);
  for (std::string line; std::getline(config, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    for (size_t at; (at = value.find("\\n")) != std::string::npos;) value.replace(at, 2, "\n");
    gConfig[line.substr(0, equals)] = value;
  }
  if (auto message = setting("exit"); !message.empty()) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 3;
  }
  if (setting("sigterm") == "ignore") ::signal(SIGTERM, SIG_IGN);
  std::fprintf(stderr, "llama-server: loading model %s\n", gModel.c_str());
  foundation::UniqueFd listener = posix::listenUnix(host);
  for (;;) {
    foundation::UniqueFd connection = posix::acceptConnection(listener.get());
    if (!connection) return 1;
    std::thread(serve, std::move(connection)).detach();
  }
}
