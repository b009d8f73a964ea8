// Every display open of the input layer tries the connection setup apart
// first: a server that never answers holds one thread and none of Xlib's
// locks, and a refusal reaches the refusal log once per display and text,
// never standard error, while what other threads write there still arrives.

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "input/input_error.h"
#include "input/x11_display_handle.h"
#include "support/captured_output.h"
#include "support/private_x_server.h"
#include "support/silent_display.h"
#include "support/temp_home.h"

namespace input {
namespace {

namespace fs = std::filesystem;

// The threads of this process named `name`.
int threadsNamed(const std::string& name) {
  int found = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    found += std::getline(comm, line) && line == name;
  }
  return found;
}

// What the refusal log was told, while the test lives.
class ToldLines {
 public:
  ToldLines() {
    setDisplayRefusalLog([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~ToldLines() { setDisplayRefusalLog(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class X11DisplayOpen : public support::TempHomeTest {};

TEST_F(X11DisplayOpen, ARefusalIsToldOncePerDisplayAndTextAndOtherThreadsKeepStandardError) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xauth")) GTEST_SKIP() << "Xvfb or xauth is missing";
  const std::string refusal = "Authorization required, but no authorization protocol specified";
  const fs::path cookie = tempHome.root() / "xauth_Rt5Nc0";
  const fs::path stale = tempHome.root() / "stale-xauth";
  ASSERT_NO_FATAL_FAILURE(support::addCookie(cookie.string(), ":0", "9d0c7e2b41a6f3580e1bd47c62a9f035"));
  support::PrivateXServer server({"-auth", cookie.string()});
  const std::string name = server.name();
  ASSERT_NO_FATAL_FAILURE(support::addCookie(cookie.string(), name, "9d0c7e2b41a6f3580e1bd47c62a9f035"));
  ASSERT_NO_FATAL_FAILURE(support::addCookie(stale.string(), name, std::string(32, '0')));
  tempHome.setEnv("XAUTHORITY", std::nullopt);  // nor is there a ~/.Xauthority
  ToldLines told;

  {
    support::CapturedFd standardError(STDERR_FILENO);
    constexpr int kLines = 200;
    std::thread writer([] {
      for (int line = 0; line < kLines; ++line) {
        const std::string text = "writer line " + std::to_string(line) + "\n";
        ASSERT_EQ(::write(STDERR_FILENO, text.data(), text.size()), ssize_t(text.size()));
      }
    });
    std::thread opener([&] {
      for (int open = 0; open < 10; ++open) EXPECT_FALSE(openDisplayIfAvailable(name.c_str()));
    });
    for (int open = 0; open < 10; ++open) {
      std::string cause;
      EXPECT_FALSE(openDisplayIfAvailable(name.c_str(), cause));
      EXPECT_EQ(cause, refusal);
    }
    opener.join();
    writer.join();
    const std::string written = standardError.text();
    for (int line = 0; line < kLines; ++line)
      EXPECT_NE(written.find("writer line " + std::to_string(line) + "\n"), std::string::npos) << line;
    EXPECT_EQ(written.find("Authorization"), std::string::npos) << written;
  }
  EXPECT_EQ(told.lines(), std::vector<std::string>{refusal});

  // Another cookie file, another text: told once more.
  tempHome.setEnv("XAUTHORITY", stale.string());
  std::string cause;
  EXPECT_FALSE(openDisplayIfAvailable(name.c_str(), cause));
  EXPECT_THROW(openDisplay(name), InputError);
  EXPECT_EQ(cause, "Invalid MIT-MAGIC-COOKIE-1 key");
  EXPECT_EQ(told.lines(), (std::vector<std::string>{refusal, cause}));

  // Once the display has opened, a refusal is news again.
  tempHome.setEnv("XAUTHORITY", cookie.string());
  EXPECT_TRUE(openDisplayIfAvailable(name.c_str()));
  tempHome.setEnv("XAUTHORITY", std::nullopt);
  EXPECT_FALSE(openDisplayIfAvailable(name.c_str()));
  EXPECT_EQ(told.lines(), (std::vector<std::string>{refusal, cause, refusal}));
}

TEST_F(X11DisplayOpen, AServerThatNeverAnswersHoldsOneThreadAndNoneOfXlibsLocks) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  const support::SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty());
  const int before = threadsNamed("x-setup-try");
  ToldLines told;
  for (int open = 0; open < 3; ++open) {
    SCOPED_TRACE("open " + std::to_string(open + 1));
    std::string cause;
    EXPECT_FALSE(openDisplayIfAvailable(silent.name().c_str(), cause));
    EXPECT_EQ(cause, kDisplayDidNotAnswer);
  }
  EXPECT_THROW(openDisplay(silent.name()), InputError);
  EXPECT_EQ(threadsNamed("x-setup-try"), before + 1);
  EXPECT_EQ(told.lines(), std::vector<std::string>{});
  // Xlib's process-wide lock is free: another display opens meanwhile.
  support::PrivateXServer server;
  EXPECT_TRUE(openDisplayIfAvailable(server.name().c_str()));
}

}  // namespace
}  // namespace input
