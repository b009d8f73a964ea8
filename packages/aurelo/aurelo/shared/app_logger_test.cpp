/*
 * Checks where a logger's messages end up: each enabled type reaches the system log sink, and
 * warnings and worse also go to standard error as a line of text. Most tests make a temporary
 * home, install a sink and then capture a descriptor, so these scopes unwind in the reverse order.
 * parseLine takes a captured line apart for the level table and the thread test, while other tests
 * search the captured text or call consoleLine directly. Descriptors, the time zone and the
 * default subsystem belong to the whole process, so a test that changes one must see it put back
 * before the next test runs.
 */
#include "aurelo/shared/app_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <chrono>

#include "support/captured_output.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

// Points one standard descriptor at a file (or at `replacement`) for its
// lifetime and gives back what was written to it.
struct ConsoleLine {
  // Held without its brackets, as "WARN".
  std::string word;
  // What follows "Aurelo." inside the third pair of brackets.
  std::string category;
  // Excludes the line feed that ends the line.
  std::string message;
};

// all_of holds for an empty range, so empty text needs its own test to be refused.
bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parts of "[HH:mm:ss.SSS] [WORD] [Aurelo.<category>] <message>\n", or
// absent when `line` has another shape.
std::optional<ConsoleLine> parseLine(std::string_view line) {
  // Puts the size test first because line[0], substr(13, 3) and back() need characters to look at.
  // In "[12:34:56.789] [WARN] ..." the time fills positions 1 to 12 and "] [" positions 13 to 15.
  if (line.size() < 15 || line[0] != '[' || line.substr(13, 3) != "] [" || line.back() != '\n') return std::nullopt;
  const std::string_view time = line.substr(1, 12);
  if (!isDigits(time.substr(0, 2)) || time[2] != ':' || !isDigits(time.substr(3, 2)) || time[5] != ':' ||
      !isDigits(time.substr(6, 2)) || time[8] != '.' || !isDigits(time.substr(9, 3)))
    return std::nullopt;
  // stoi cannot throw here, since the digit checks above have passed. A time such as 24:00:00 has
  // the right shape but is still refused.
  if (std::stoi(std::string(time.substr(0, 2))) > 23 || std::stoi(std::string(time.substr(3, 2))) > 59 ||
      std::stoi(std::string(time.substr(6, 2))) > 59)
    return std::nullopt;
  // The word starts at 16, and 17 leaves out the final line feed as well. The subtraction cannot
  // wrap: a line with "] [" at 13 to 15 and a line feed at its end has at least 17 characters.
  std::string_view rest = line.substr(16, line.size() - 17);
  const auto wordEnd = rest.find("] [Aurelo.");
  if (wordEnd == std::string_view::npos) return std::nullopt;
  ConsoleLine parsed{std::string(rest.substr(0, wordEnd)), "", ""};
  // Skips the ten characters of "] [Aurelo.", so that rest begins with the category.
  rest.remove_prefix(wordEnd + 10);
  // Takes the first "] ", so a message may contain the same two characters and still come back
  // whole.
  const auto categoryEnd = rest.find("] ");
  if (categoryEnd == std::string_view::npos) return std::nullopt;
  parsed.category = std::string(rest.substr(0, categoryEnd));
  parsed.message = std::string(rest.substr(categoryEnd + 2));
  return parsed;
}

// Ties together, for each level, its raw number, its printed word, the system log type it maps to
// and whether it reaches standard error. Notice maps to the default type, and warning and error
// share one type, so the type alone does not identify the level.
TEST(AppLogger, LevelTable) {
  const struct {
    AppLogger::Level level;
    int raw;
    const char* word;
    oslog::LogType type;
    bool onStandardError;
  } rows[] = {
      {AppLogger::Level::debug, 0, "DEBUG", oslog::LogType::debug, false},
      {AppLogger::Level::info, 1, "INFO", oslog::LogType::info, false},
      {AppLogger::Level::notice, 2, "NOTICE", oslog::LogType::defaultType, false},
      {AppLogger::Level::warning, 3, "WARN", oslog::LogType::error, true},
      {AppLogger::Level::error, 4, "ERROR", oslog::LogType::error, true},
      {AppLogger::Level::fault, 5, "FAULT", oslog::LogType::fault, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    // Home, sink and capture are made anew for each row, so the entry count and the captured text
    // belong to that row alone.
    support::TempHome home;
    auto sink = std::make_shared<oslog::CaptureSink>();
    oslog::ScopedSink scoped(sink);
    support::CapturedFd stderrCapture(STDERR_FILENO);
    AppLogger("AudioConverter").log(row.level, "something happened");
    const std::string written = stderrCapture.text();

    EXPECT_EQ(static_cast<int>(row.level), row.raw);
    EXPECT_EQ(AppLogger::levelFromRaw(row.raw), row.level);
    EXPECT_STREQ(AppLogger::levelWord(row.level), row.word);
    // Stops the test here when the count is wrong, because the next lines index the first entry.
    ASSERT_EQ(sink->entries().size(), 1u);
    EXPECT_EQ(sink->entries()[0].type, row.type);
    EXPECT_EQ(sink->entries()[0].message, "something happened");
    if (row.onStandardError) {
      const auto parsed = parseLine(written);
      ASSERT_TRUE(parsed.has_value()) << written;
      EXPECT_EQ(parsed->word, row.word);
      EXPECT_EQ(parsed->category, "AudioConverter");
      EXPECT_EQ(parsed->message, "something happened");
    } else {
      // Levels below warning must write nothing at all, not merely a line of another shape.
      EXPECT_EQ(written, "");
    }
  }
}

// Tries the neighbours of the valid range 0 to 5 and one number far beyond it.
TEST(AppLogger, LevelsOutsideTheTableAreAbsent) {
  for (int raw : {-1, 6, 100}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(AppLogger::levelFromRaw(raw).has_value());
  }
}

// Logs once at each level in rising order, so the list of captured types shows both the mapping
// and the order of arrival.
TEST(AppLogger, ConvenienceCallsUseTheirLevel) {
  support::TempHome home;
  auto sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped(sink);
  support::CapturedFd stderrCapture(STDERR_FILENO);
  const AppLogger logger("Cat");
  logger.debug("d");
  logger.info("i");
  logger.notice("n");
  logger.warning("w");
  logger.error("e");
  logger.fault("f");
  const std::string written = stderrCapture.text();

  std::vector<oslog::LogType> types;
  for (const auto& entry : sink->entries()) types.push_back(entry.type);
  EXPECT_EQ(types, (std::vector<oslog::LogType>{oslog::LogType::debug, oslog::LogType::info,
                                                oslog::LogType::defaultType, oslog::LogType::error,
                                                oslog::LogType::error, oslog::LogType::fault}));
  // The search starts at the word, which keeps the changing time of day out of the comparison.
  EXPECT_NE(written.find("[WARN] [Aurelo.Cat] w\n"), std::string::npos);
  EXPECT_NE(written.find("[ERROR] [Aurelo.Cat] e\n"), std::string::npos);
  EXPECT_NE(written.find("[FAULT] [Aurelo.Cat] f\n"), std::string::npos);
  EXPECT_EQ(written.find("INFO"), std::string::npos);
}

TEST(AppLogger, StandardErrorLineEvenWhenTheSystemLogHasTheTypeDisabled) {
  support::TempHome home;
  // An empty set of enabled types makes the sink drop everything, which leaves standard error as
  // the one place where the message can appear.
  auto sink = std::make_shared<oslog::CaptureSink>(std::set<oslog::LogType>{});
  oslog::ScopedSink scoped(sink);
  support::CapturedFd stderrCapture(STDERR_FILENO);
  AppLogger("Cat").error("still shown");
  EXPECT_TRUE(sink->entries().empty());
  EXPECT_NE(stderrCapture.text().find("[ERROR] [Aurelo.Cat] still shown\n"), std::string::npos);
}

// The two-argument constructor changes the subsystem the system log sees, while the printed line
// keeps "Aurelo." in front of the category.
TEST(AppLogger, ExplicitSubsystemStillPrintsAureloPrefix) {
  support::TempHome home;
  auto sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped(sink);
  support::CapturedFd stderrCapture(STDERR_FILENO);
  const AppLogger logger("org.other", "DownloadUtils");
  logger.warning("slow");
  EXPECT_EQ(logger.subsystem(), "org.other");
  EXPECT_EQ(sink->entries()[0].subsystem, "org.other");
  EXPECT_EQ(sink->entries()[0].category, "DownloadUtils");
  EXPECT_NE(stderrCapture.text().find("] [WARN] [Aurelo.DownloadUtils] slow\n"), std::string::npos);
}

// A logger keeps the subsystem it was made with: the one made before the change still reports the
// old name after it.
TEST(AppLogger, DefaultSubsystemIsReadWhenALoggerIsMade) {
  EXPECT_EQ(AppLogger::defaultSubsystem(), "com.sonhaus");
  const AppLogger before("Before");
  AppLogger::setDefaultSubsystem("com.changed");
  const AppLogger after("After");
  // Put back before the checks, so that later tests in the same process find the usual default
  // even when a check here fails.
  AppLogger::setDefaultSubsystem("com.sonhaus");
  EXPECT_EQ(before.subsystem(), "com.sonhaus");
  EXPECT_EQ(after.subsystem(), "com.changed");
}

// An empty message, a line feed inside a message and printf-style percent signs must all come
// through untouched. The message is data and must not be used as a format string.
TEST(AppLogger, MessagesPassUnchanged) {
  const struct {
    std::string message;
    std::string lineEnd;
  } rows[] = {
      {"", "] [Aurelo.Cat] \n"},
      {"two\nlines", "] [Aurelo.Cat] two\nlines\n"},
      {"100% %s done", "] [Aurelo.Cat] 100% %s done\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const std::string line = AppLogger::consoleLine(AppLogger::Level::error, "Cat", row.message);
    // Without this the subtraction below could wrap around on a line that is too short.
    ASSERT_GE(line.size(), row.lineEnd.size());
    EXPECT_EQ(line.substr(line.size() - row.lineEnd.size()), row.lineEnd);
    // Position 14 is the blank after the bracket that closes the time.
    EXPECT_EQ(line.substr(14, 9), " [ERROR] ");
  }
}

TEST(AppLogger, TimeOfDayIsLocal) {
  {
    // A zone fourteen hours east of UTC tells local time from UTC at any hour.
    support::TempHome home;
    // POSIX zone strings count hours west of UTC as positive, so -14 means fourteen hours ahead.
    home.setEnv("TZ", "XYZ-14");
    ::tzset();
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The clock the logger reads, not time(): that one may run on a coarser
      // clock and still show the previous second.
      const auto secondNow = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
      const std::time_t before = secondNow();
      const std::string line = AppLogger::consoleLine(AppLogger::Level::error, "Cat", "m");
      // The expected text comes from the second read before the call, so it can be compared only
      // if that second still holds afterwards.
      if (secondNow() != before) continue;  // the second turned over mid-way: look again
      std::tm utc{};
      ::gmtime_r(&before, &utc);
      char expected[16];
      // Wraps past midnight: 15 hours UTC gives 29 % 24 = 5. A shift of whole hours leaves minutes
      // and seconds alone. Milliseconds are left out, as they cannot be predicted.
      std::snprintf(expected, sizeof expected, "[%02d:%02d:%02d.", (utc.tm_hour + 14) % 24, utc.tm_min, utc.tm_sec);
      EXPECT_EQ(line.substr(0, 10), expected);
      break;
    }
  }
  ::tzset();  // the home put the previous zone back
}

TEST(AppLogger, FailedStandardErrorWriteIsReportedOnStandardOutput) {
  support::TempHome home;
  oslog::ScopedSink scoped(std::make_shared<oslog::NullSink>());
  // Captured outside the inner block, so that it is still in place when the failed write is
  // reported.
  support::CapturedFd stdoutCapture(STDOUT_FILENO);
  {
    // A descriptor open for reading only refuses writes with EBADF.
    support::CapturedFd stderrCapture(STDERR_FILENO, ::open("/dev/null", O_RDONLY));
    AppLogger("Cat").error("lost");
  }
  EXPECT_EQ(stdoutCapture.text(), "Failed to write to stderr: Bad file descriptor\n");
}

// Four threads, each with its own logger, share one descriptor. Each repeats a single letter 200
// times, so a piece of another thread's line would show up in the shape, the message or the count.
TEST(AppLogger, ConcurrentLinesDoNotMix) {
  support::TempHome home;
  oslog::ScopedSink scoped(std::make_shared<oslog::NullSink>());
  support::CapturedFd stderrCapture(STDERR_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      const AppLogger logger("Thread" + std::to_string(t));
      for (int i = 0; i < 100; ++i) logger.warning(std::string(200, static_cast<char>('a' + t)));
    });
  // All writers must finish before the text is read, and a thread still joinable at its
  // destruction would end the process.
  for (auto& thread : threads) thread.join();
  std::istringstream lines(stderrCapture.text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // getline removes the line feed that parseLine insists on.
    const auto parsed = parseLine(line + "\n");
    ASSERT_TRUE(parsed.has_value()) << line;
    // Works the letter out from the category: "Thread2" ends in '2', which gives 'c'.
    const char letter = static_cast<char>('a' + (parsed->category.back() - '0'));
    EXPECT_EQ(parsed->message, std::string(200, letter));
    ++count;
  }
  // 4 threads times 100 messages; a lost or split line changes the count.
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace aurelo
