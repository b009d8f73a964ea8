#include "stenor/runtimes/endpoint_transcription.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "dispatch/clock.h"
#include "foundation/error.h"
#include "foundation/tool_table.h"
#include "stenor/foundation/spike_error.h"
#include "support/child_process.h"
#include "support/http_request.h"
#include "support/http_server.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

// Answers one HTTP request on 127.0.0.1 with a scripted status and body and
// keeps the raw request bytes.
class OneShotServer {
 public:
  OneShotServer(int status, std::string body) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 1);
    thread_ = std::thread([this, status, body = std::move(body)] { serve(status, body); });
  }
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void serve(int status, const std::string& body) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    size_t expected = std::string::npos;
    while (request_.size() < expected) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request_.append(buffer, static_cast<size_t>(n));
      const auto headEnd = request_.find("\r\n\r\n");
      if (headEnd != std::string::npos && expected == std::string::npos) {
        std::smatch m;
        const std::string head = request_.substr(0, headEnd);
        expected = headEnd + 4;
        if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase)))
          expected += std::stoul(m[1]);
      }
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] ssize_t w = ::write(fd, reply.data(), reply.size());
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// Accepts one connection on 127.0.0.1 and hands it to a scripted session.
class SessionServer {
 public:
  explicit SessionServer(std::function<void(int fd)> session) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 1);
    thread_ = std::thread([this, session = std::move(session)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      session(fd);
      ::close(fd);
    });
  }
  ~SessionServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class EndpointTranscription : public support::TempHomeTest {
 protected:
  void SetUp() override {
    foundation::setToolPath("secret-tool", support::sourceDirectory() / "tests/fakes/secret-tool/secret-tool");
    tempHome.setEnv("FAKE_SECRET_TOOL_KEYS", (tempHome.root() / "keys").string());
    audio = tempHome.root() / "clip \"one\".wav";
    support::writeText(audio, std::string("RIFF\0\x01\x02", 7));
  }
  void TearDown() override { foundation::setToolPath("secret-tool", ""); }

  EndpointTranscribeArguments arguments(const std::string& baseUrl) {
    const fs::path state = tempHome.root() / "inference-providers.json";
    support::writeText(state, R"({"providers":[{"id":"acme","baseUrl":")" + baseUrl +
                                  R"("},{"id":"acme","baseUrl":"https://second.invalid"}],"other":1})");
    return {audio, tempHome.root() / "out" / "t.txt", state, "acme", "whisper-1"};
  }

  size_t leftoverBodies() const {
    size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(tempHome.root()))
      if (e.path().filename().string().starts_with("vantle-endpoint-")) ++count;
    return count;
  }

  fs::path audio;
};

TEST_F(EndpointTranscription, UploadsTheExactMultipartBodyAndWritesTheText) {
  support::writeText(tempHome.root() / "keys", "acme=sk-test-123\n");
  OneShotServer server(200, R"({"text":"  Hello there. \n","extra":1})");
  auto args = arguments(server.base() + "/v1/");
  transcribeEndpoint(args);
  EXPECT_EQ(support::readText(args.output), "Hello there.\n");

  const std::string& request = server.request();
  EXPECT_EQ(request.rfind("POST /v1/audio/transcriptions HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Authorization: Bearer sk-test-123\r\n"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(request, m, std::regex("boundary=(Vantle-[0-9A-F-]{36})\r\n")));
  const std::string b = m[1];
  const std::string expectedBody = "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--" + b +
                                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip one.wav\"\r\n"
                                   "Content-Type: application/octet-stream\r\n\r\n" +
                                   std::string("RIFF\0\x01\x02", 7) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), expectedBody);
  EXPECT_EQ(leftoverBodies(), 0u);
}

TEST_F(EndpointTranscription, ARedirectThatKeepsTheMethodIsFollowedWithTheWholeBody) {
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    support::HttpServer server;
    server.route("/v1/audio/transcriptions",
                 {support::HttpReply{.status = status, .headers = {{"Location", "/moved/v1/audio/transcriptions"}}}});
    server.route("/moved/v1/audio/transcriptions", {support::HttpReply::ok(R"({"text":"after the redirect"})")});
    auto args = arguments(server.baseURL());
    transcribeEndpoint(args);
    EXPECT_EQ(support::readText(args.output), "after the redirect\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_NE(requests[1].body.find(std::string("RIFF\0\x01\x02", 7)), std::string::npos);
  }
}

TEST_F(EndpointTranscription, ControlCharactersInTheFileNameCannotAddPartHeaders) {
  audio = tempHome.root() / "clip\r\nX-Injected: yes\r\n.wav";
  support::writeText(audio, "RIFF");
  OneShotServer server(200, R"({"text":"ok"})");
  transcribeEndpoint(arguments(server.base()));
  const std::string& request = server.request();
  EXPECT_NE(request.find("filename=\"clipX-Injected: yes.wav\"\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("\r\nX-Injected"), std::string::npos);
}

TEST(EndpointMultipart, FileNameKeepsOnlyPrintableCharacters) {
  struct Row {
    const char* path;
    const char* name;
  } rows[] = {
      {"/a/clip \"one\".wav", "clip one.wav"},
      {"/a/x\r\ny.wav", "xy.wav"},
      {"/a/tab\there\x7f.wav", "tabhere.wav"},
      {"/a/caf\xc3\xa9.wav", "caf\xc3\xa9.wav"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(multipartFileName(row.path), row.name);
  }
}

// The server answers 200 or 500 and then streams a body that would never end
// on its own; the client must hang up once it passes the cap.
TEST_F(EndpointTranscription, AnOversizedReplyIsCutOffAtTheCap) {
  constexpr size_t kServerLimit = 64'000'000;
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    std::atomic<size_t> sent{0};
    fs::path output;
    {
      SessionServer server([&](int fd) {
        support::readHttpRequest(fd);
        const std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string chunk(65536, '{');
        while (sent < kServerLimit) {
          const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
      });
      const auto args = arguments(server.base());
      output = args.output;
      try {
        transcribeEndpoint(args);
        ADD_FAILURE() << "no error";
      } catch (const SpikeError& e) {
        const std::string expected = status == 200
                                         ? "socket failed: endpoint returned no usable transcription text"
                                         : "socket failed: endpoint transcription returned HTTP 500: " +
                                               std::string(500, '{');
        EXPECT_EQ(e.description(), expected);
      }
    }
    EXPECT_LT(sent.load(), kServerLimit);
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST(EndpointIdleWatch, OnlyATransferThatStopsMovingIsStalled) {
  using std::chrono::seconds;
  struct Step {
    seconds at;
    uint64_t bytes;
    bool stalled;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"slow but moving, long past the limit in all",
       {{seconds(200), 10, false}, {seconds(400), 20, false}, {seconds(600), 30, false}, {seconds(899), 30, false}}},
      {"never moves", {{seconds(300), 0, false}, {seconds(301), 0, true}}},
      {"stops after moving", {{seconds(10), 5, false}, {seconds(310), 5, false}, {seconds(311), 5, true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dispatch::FakeClock clock;
    const auto start = clock.now();
    UploadIdleWatch watch(clock);
    for (const auto& step : row.steps) {
      clock.advance(start + step.at - clock.now());
      EXPECT_EQ(watch.stalled(step.bytes), step.stalled) << step.at.count();
    }
  }
}

TEST_F(EndpointTranscription, AServerThatGoesSilentTimesOut) {
  std::atomic<bool> received{false};
  std::promise<void> finished;
  auto done = finished.get_future().share();
  SessionServer server([&, done](int fd) {
    support::readHttpRequest(fd);
    received = true;
    done.wait();
  });
  dispatch::FakeClock clock;
  auto run = std::async(std::launch::async, [&] { transcribeEndpoint(arguments(server.base()), clock); });
  support::waitUntil([&] { return received.load(); });
  support::waitUntil([&] {
    clock.advance(std::chrono::seconds(10));
    return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  finished.set_value();
  try {
    run.get();
    ADD_FAILURE() << "no error";
  } catch (const foundation::PlatformError& e) {
    EXPECT_EQ(e.code(), foundation::codes::kURLTimedOut) << e.description();
  }
  EXPECT_EQ(leftoverBodies(), 0u);
}

TEST_F(EndpointTranscription, NoKeyMeansNoAuthorizationHeader) {
  OneShotServer server(200, R"({"text":"ok"})");
  transcribeEndpoint(arguments(server.base()));
  EXPECT_EQ(server.request().find("Authorization"), std::string::npos);
}

TEST_F(EndpointTranscription, RefusedAnswersFailWithoutOutputOrLeftovers) {
  struct Row {
    int status;
    std::string body;
    std::string message;
  } rows[] = {
      {401, std::string(600, '<'), "socket failed: endpoint transcription returned HTTP 401: " + std::string(500, '<')},
      {200, R"({"text":"   "})", "socket failed: endpoint returned no usable transcription text"},
      {200, R"(["text"])", "socket failed: endpoint returned no usable transcription text"},
      {200, R"({"text":5})", "socket failed: endpoint returned no usable transcription text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    OneShotServer server(row.status, row.body);
    auto args = arguments(server.base());
    try {
      transcribeEndpoint(args);
      ADD_FAILURE() << "no error";
    } catch (const SpikeError& e) {
      EXPECT_EQ(e.description(), row.message);
    }
    EXPECT_FALSE(fs::exists(args.output));
    EXPECT_EQ(leftoverBodies(), 0u);
  }
}

TEST_F(EndpointTranscription, AProviderStateThatIsNotJSONIsDescribedWithItsLineAndColumn) {
  const fs::path state = tempHome.root() / "inference-providers.json";
  support::writeText(state, "{\"providers\": [\n  {\"id\": \"acme\" \"baseUrl\": \"x\"}]}");
  const auto run = support::runChild({(support::binaryDirectory() / "stenor").string(), "transcribe-endpoint",
                                      "--audio", audio.string(), "--output", (tempHome.root() / "t.txt").string(),
                                      "--provider-state", state.string(), "--provider-id", "acme", "--model-id", "m"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardError,
            "stenor failed: The data couldn't be read because it isn't in the correct format. "
            "(unexpected \u201c\"baseUrl\"\u201d at line 2, column 17)\n");
}

// A provider state that is a FIFO nobody writes to, or a link to an endless
// device, is refused at once and left where it is.
TEST_F(EndpointTranscription, AProviderStateThatIsNotARegularFileIsRefusedUnread) {
  const fs::path fifo = tempHome.root() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = tempHome.root() / "zero.json";
  fs::create_symlink("/dev/zero", zero);
  for (const fs::path& state : {fifo, zero}) {
    SCOPED_TRACE(state.string());
    const auto run = support::runChild({(support::binaryDirectory() / "stenor").string(), "transcribe-endpoint",
                                        "--audio", audio.string(), "--output", (tempHome.root() / "t.txt").string(),
                                        "--provider-state", state.string(), "--provider-id", "acme", "--model-id",
                                        "m"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, "stenor failed: The file " + state.string() + " is not a regular file.\n");
    EXPECT_TRUE(fs::exists(fs::symlink_status(state)));
  }
}

// A base URL is the user's text: any length of it is scanned, never
// matched by a pattern whose recursion grows with it.
TEST_F(EndpointTranscription, ABaseURLEndingInAHundredThousandSlashesIsTrimmed) {
  OneShotServer server(200, R"({"text":"Hello."})");
  arguments(server.base() + "/v1" + std::string(100000, '/'));
  const fs::path output = tempHome.root() / "t.txt";
  const auto run = support::runChild({(support::binaryDirectory() / "stenor").string(), "transcribe-endpoint",
                                      "--audio", audio.string(), "--output", output.string(), "--provider-state",
                                      (tempHome.root() / "inference-providers.json").string(), "--provider-id",
                                      "acme", "--model-id", "whisper-1"});
  ASSERT_EQ(run.signal, 0) << "stenor was ended by a signal";
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(server.request().rfind("POST /v1/audio/transcriptions HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(support::readText(output), "Hello.\n");
}

TEST_F(EndpointTranscription, ArgumentChecksComeFirstInOrder) {
  struct Row {
    EndpointTranscribeArguments args;
    const char* message;
  } rows[] = {
      {{std::nullopt, "o", std::nullopt, "p", "m"}, "missing required argument --audio"},
      {{audio, "o", std::nullopt, "p", "m"}, "missing required argument --provider-state"},
      {{audio, "o", fs::path("s"), "", "m"}, "missing required argument --provider-id"},
      {{audio, "o", fs::path("s"), "p", ""}, "missing required argument --model-id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    try {
      transcribeEndpoint(row.args);
      ADD_FAILURE();
    } catch (const SpikeError& e) {
      EXPECT_EQ(e.description(), row.message);
    }
  }
  auto args = arguments("https://x.invalid");
  args.providerId = "nobody";
  EXPECT_THROW(
      {
        try {
          transcribeEndpoint(args);
        } catch (const SpikeError& e) {
          EXPECT_EQ(e.description(), "socket failed: configured endpoint provider was not found");
          throw;
        }
      },
      SpikeError);
}

TEST(EndpointURL, ValidationTable) {
  struct Row {
    const char* base;
    const char* expected;  // nullptr: refused
    const char* message;
  } rows[] = {
      {"https://api.example.com", "https://api.example.com/v1/audio/transcriptions", nullptr},
      {"https://api.example.com/v1/", "https://api.example.com/v1/audio/transcriptions", nullptr},
      {"https://api.example.com/api/v1", "https://api.example.com/api/v1/audio/transcriptions", nullptr},
      {"https://api.example.com/v1//?key=1#frag", "https://api.example.com/v1/audio/transcriptions", nullptr},
      {"http://LocalHost:8080/", "http://LocalHost:8080/v1/audio/transcriptions", nullptr},
      {"http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/audio/transcriptions", nullptr},
      {"https://api.example.com/v1/v1//", "https://api.example.com/v1/v1/audio/transcriptions", nullptr},  // one /v1 off
      {"https://api.example.com/apiv1", "https://api.example.com/apiv1/v1/audio/transcriptions", nullptr},
      {"http://example.com", nullptr, "socket failed: endpoint must use HTTPS; HTTP is allowed only for loopback"},
      {"ftp://localhost", nullptr, "socket failed: endpoint must use HTTPS; HTTP is allowed only for loopback"},
      {"not a url", nullptr, "socket failed: invalid endpoint base URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base);
    if (row.expected) {
      EXPECT_EQ(validatedEndpointURL(row.base), row.expected);
    } else {
      try {
        validatedEndpointURL(row.base);
        ADD_FAILURE();
      } catch (const SpikeError& e) {
        EXPECT_EQ(e.description(), row.message);
      }
    }
  }
}

}  // namespace
}  // namespace stenor
