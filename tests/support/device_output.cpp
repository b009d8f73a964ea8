/*
 * Runs a child program with its output named as a FIFO or a device and collects what arrived
 * there. In both FIFO runs the read end is opened before the child starts and the path is checked
 * afterwards, to see whether the child replaced it. The plain FIFO run drains the pipe once the
 * child has ended, whereas the early-stopping reader works on its own thread while the child
 * writes. That thread waits on the FIFO and on an eventfd together, so finish() can end it even if
 * no writer ever came.
 */
#include "support/device_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "foundation/unique_fd.h"
#include "support/private_mount.h"
#include "support/temp_home.h"

namespace support {

namespace fs = std::filesystem;

const char* describe(DeviceOutput kind) {
  switch (kind) {
    case DeviceOutput::fifo:
      return "a FIFO the test reads";
    case DeviceOutput::redirectedStandardOutput:
      return "/dev/stdout redirected to a file";
    case DeviceOutput::null:
      return "/dev/null";
  }
  return "";
}

namespace {

fs::path freshFIFO(const fs::path& folder) {
  const fs::path fifo = folder / "output-fifo";
  // mkfifo fails on an existing path, so whatever an earlier run left in the folder goes first.
  fs::remove(fifo);
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo.string());
  return fifo;
}

bool stillAFIFO(const fs::path& fifo) {
  // lstat does not follow links, so a symbolic link put in the FIFO's place counts as a
  // replacement.
  struct stat st {};
  return ::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

DeviceOutputRun throughAFIFO(const fs::path& folder,
                             const std::function<std::vector<std::string>(const std::string&)>& argv,
                             const Environment& environment) {
  const fs::path fifo = freshFIFO(folder);
  // Open before the run, so that the program finds a reader.
  const foundation::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader) throw std::runtime_error("open " + fifo.string());
  DeviceOutputRun run{runChild(argv(fifo.string()), environment), "", false};
  char buffer[4096];
  // With the writers gone, read returns the buffered bytes and then 0. It also returns 0 at once
  // if the child never opened the FIFO, which leaves `received` empty.
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;)
    run.received.append(buffer, static_cast<size_t>(n));
  run.stayedAFIFO = stillAFIFO(fifo);
  return run;
}

}  // namespace

ReaderThatStopsEarly::ReaderThatStopsEarly(const fs::path& fifo, size_t bytes)
    : fifo_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), stop_(::eventfd(0, EFD_CLOEXEC)) {
  // The destructor does not run when a constructor throws, so whichever descriptor did open is
  // closed here.
  if (fifo_ < 0 || stop_ < 0) {
    if (fifo_ >= 0) ::close(fifo_);
    if (stop_ >= 0) ::close(stop_);
    throw std::runtime_error("open the reader of " + fifo.string());
  }
  thread_ = std::thread([this, bytes] { read(bytes); });
}

ReaderThatStopsEarly::~ReaderThatStopsEarly() {
  // Joins the thread before the eventfd is closed, as the thread may still be polling it.
  finish();
  ::close(stop_);
}

void ReaderThatStopsEarly::read(size_t bytes) {
  while (received_.size() < bytes) {
    // Until a writer came, a FIFO polls as neither readable nor hung up.
    pollfd fds[2] = {{fifo_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    char buffer[4096];
    // Asking for no more than what is left keeps the total at `bytes` or below: with 60 of 100
    // bytes received, this reads at most 40.
    const ssize_t n = ::read(fifo_, buffer, std::min(sizeof buffer, bytes - received_.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    received_.append(buffer, static_cast<size_t>(n));
  }
  ::close(fifo_);  // gone: the writer now has nobody reading
  fifo_ = -1;
}

std::string ReaderThatStopsEarly::finish() {
  // After the first call the thread is no longer joinable, so the destructor can call this again.
  // The join also makes `received_`, which the thread fills without a lock, ready to read.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) throw std::runtime_error("stop the reader");
    thread_.join();
  }
  return received_;
}

DeviceOutputRun runWithAReaderThatStopsEarly(
    const fs::path& folder, const std::function<std::vector<std::string>(const std::string&)>& argv,
    const Environment& environment) {
  const fs::path fifo = freshFIFO(folder);
  ReaderThatStopsEarly reader(fifo, 100);
  DeviceOutputRun run{runChild(argv(fifo.string()), environment)};
  run.received = reader.finish();
  run.stayedAFIFO = stillAFIFO(fifo);
  return run;
}

DeviceOutputRun runWithDeviceOutput(DeviceOutput kind, const fs::path& folder,
                                    const std::function<std::vector<std::string>(const std::string&)>& argv,
                                    const Environment& environment) {
  switch (kind) {
    case DeviceOutput::fifo:
      return throughAFIFO(folder, argv, environment);
    case DeviceOutput::redirectedStandardOutput: {
      const fs::path file = folder / "standard-output.txt";
      fs::remove(file);
      // The shell opens the file as its standard output and then becomes the wrapped command. The
      // final "sh" fills $0, so the command's words start at $1 and "$@" passes them on unchanged.
      // The path stands in single quotes and must not contain one itself.
      std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$@\" > '" + file.string() + "'", "sh"};
      const auto wrapped = withPrivateDevices(argv("/dev/stdout"));
      shell.insert(shell.end(), wrapped.begin(), wrapped.end());
      DeviceOutputRun run{runChild(shell, environment)};
      run.received = fs::exists(file) ? readText(file) : "";
      return run;
    }
    case DeviceOutput::null:
      return {runChild(withPrivateDevices(argv("/dev/null")), environment)};
  }
  throw std::logic_error("unknown device output");
}

}  // namespace support
