#include "support/device_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

DeviceOutputRun throughAFIFO(const fs::path& folder,
                             const std::function<std::vector<std::string>(const std::string&)>& argv,
                             const Environment& environment) {
  const fs::path fifo = folder / "output-fifo";
  fs::remove(fifo);
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo.string());
  // Open before the run, so that the program finds a reader.
  const foundation::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader) throw std::runtime_error("open " + fifo.string());
  DeviceOutputRun run{runChild(argv(fifo.string()), environment), "", false};
  char buffer[4096];
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;)
    run.received.append(buffer, static_cast<size_t>(n));
  struct stat st {};
  run.stayedAFIFO = ::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  return run;
}

}  // namespace

DeviceOutputRun runWithDeviceOutput(DeviceOutput kind, const fs::path& folder,
                                    const std::function<std::vector<std::string>(const std::string&)>& argv,
                                    const Environment& environment) {
  switch (kind) {
    case DeviceOutput::fifo:
      return throughAFIFO(folder, argv, environment);
    case DeviceOutput::redirectedStandardOutput: {
      const fs::path file = folder / "standard-output.txt";
      fs::remove(file);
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
