#include "foundation/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/unique_fd.h"
#include "support/device_output.h"
#include "support/temp_home.h"

namespace foundation {
namespace {

class OutputFiles : public support::TempHomeTest {
 protected:
  fs::path fifo() {
    const fs::path path = tempHome.root() / "fifo";
    if (!fs::exists(path)) {
      EXPECT_EQ(::mkfifo(path.c_str(), 0640), 0);
    }
    return path;
  }
  // The FIFO's read end, open before anything writes so that a writer finds
  // a reader; what was written is read once the writer is done.
  static UniqueFd reader(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }
  static std::string drain(const UniqueFd& fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
};

TEST_F(OutputFiles, OnlyWhatIsNoPlaceInAFolderIsWrittenInPlace) {
  const fs::path regular = tempHome.root() / "plain.txt";
  support::writeText(regular, "x");
  fs::create_symlink(regular, tempHome.root() / "link-to-plain");
  fs::create_symlink(fifo(), tempHome.root() / "link-to-fifo");
  const UniqueFd open(::open(regular.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(open);
  const std::string descriptor = std::to_string(open.get());
  const struct {
    fs::path path;
    bool inPlace;
  } rows[] = {
      {tempHome.root() / "missing.txt", false},
      {regular, false},
      {tempHome.root() / "link-to-plain", false},
      {tempHome.root(), false},
      {fifo(), true},
      {tempHome.root() / "link-to-fifo", true},
      {"/dev/null", true},
      {"/dev/stdout", true},
      {"/proc/self/fd/" + descriptor, true},  // a regular file behind a descriptor
      {"/dev/fd/" + descriptor, true},
  };
  for (const auto& row : rows) EXPECT_EQ(isWrittenInPlace(row.path), row.inPlace) << row.path;
}

TEST_F(OutputFiles, AFIFOGetsTheBytesAndStaysAFIFO) {
  const UniqueFd read = reader(fifo());
  ASSERT_TRUE(read);
  writeOutputFile(fifo(), "hello there\n", kPrivateFileMode, kPrivateFolderMode);
  EXPECT_EQ(drain(read), "hello there\n");
  struct stat st {};
  ASSERT_EQ(::lstat(fifo().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(OutputFiles, AFIFOThatNothingReadsFailsAtOnce) {
  try {
    writeOutputFile(fifo(), "lost", kPrivateFileMode, kPrivateFolderMode);
    FAIL() << "no error";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.description(),
              "The output " + fifo().string() + " cannot be written: it is a FIFO that nothing reads from.");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A reader that stops early (`head -c 100`) leaves the writer a write
// error naming the output, not a SIGPIPE that ends it; the signal is not
// left pending and the thread's mask is as it was.
TEST_F(OutputFiles, AReaderThatGoesAwayIsAWriteError) {
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  const std::string text(200'000, 'w');  // more than the pipe holds
  support::ReaderThatStopsEarly reader(fifo(), 100);
  try {
    writeOutputFile(fifo(), text, kPrivateFileMode, kPrivateFolderMode);
    FAIL() << "no error";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.description(), "write " + fifo().string() + ": Broken pipe");
  }
  EXPECT_EQ(reader.finish(), text.substr(0, 100));
  sigset_t pending, after;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
}

// One of our own descriptors named through its link (/dev/fd/N, as
// /dev/stdout is) is written at its own offset: what the process writes
// there before and after keeps its order, and the file keeps its inode and
// mode.
TEST_F(OutputFiles, OurOwnDescriptorIsWrittenAtItsOwnOffset) {
  const fs::path file = tempHome.root() / "redirected.txt";
  support::writeText(file, "");
  ::chmod(file.c_str(), 0644);
  struct stat was {};
  ASSERT_EQ(::stat(file.c_str(), &was), 0);
  const UniqueFd open(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(open);
  ASSERT_EQ(::write(open.get(), "before\n", 7), 7);
  writeOutputFile("/dev/fd/" + std::to_string(open.get()), "output\n", kPrivateFileMode, kPrivateFolderMode);
  ASSERT_EQ(::write(open.get(), "after\n", 6), 6);
  EXPECT_EQ(readFile(file), "before\noutput\nafter\n");
  struct stat now {};
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(now.st_mode & 0777, 0644u);
}

TEST_F(OutputFiles, ADeviceIsWrittenAndARegularFileReplaced) {
  EXPECT_NO_THROW(writeInPlace("/dev/null", "gone"));
  const fs::path file = tempHome.root() / "out.txt";
  support::writeText(file, "old contents");
  struct stat was {};
  ASSERT_EQ(::stat(file.c_str(), &was), 0);
  writeOutputFile(file, "new", kPrivateFileMode, kPrivateFolderMode);
  EXPECT_EQ(readFile(file), "new");
  struct stat now {};
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, was.st_ino);  // replaced as a whole
  EXPECT_EQ(now.st_mode & 0777, kPrivateFileMode);
}

}  // namespace
}  // namespace foundation
