#pragma once
// Runs a program whose output is named as something other than a file, for
// the tests of the programs that write what a user names: a FIFO the test
// reads, /dev/stdout with the program's standard output redirected to a
// file, and /dev/null. The device runs see a /dev of their own
// (withPrivateDevices), so a program that replaced a device with a file
// harms only its own view, and fails (status 96) for it.

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace support {

enum class DeviceOutput { fifo, redirectedStandardOutput, null };

// "a FIFO the test reads", "/dev/stdout redirected to a file", "/dev/null".
const char* describe(DeviceOutput kind);

struct DeviceOutputRun {
  ChildResult result;
  // What the FIFO or the redirected file received (for the latter, all the
  // program printed); empty for /dev/null.
  std::string received;
  // Whether the FIFO is still one after the run (true for the other kinds).
  bool stayedAFIFO = true;
};

// Runs `argv(output)` to its end with `output` the path of `kind`, made in
// `folder`; what it writes must fit a pipe's buffer (the FIFO is read once
// the program has ended).
DeviceOutputRun runWithDeviceOutput(DeviceOutput kind, const std::filesystem::path& folder,
                                    const std::function<std::vector<std::string>(const std::string&)>& argv,
                                    const Environment& environment = {});

// The read end of a FIFO that takes the first `bytes` bytes written to it
// and then goes away, as `head -c 100` does: a writer still at work finds
// nobody reading. It is open from construction, so a writer that opens the
// FIFO without waiting finds it there; it reads on a thread of its own.
class ReaderThatStopsEarly {
 public:
  ReaderThatStopsEarly(const std::filesystem::path& fifo, size_t bytes);
  ~ReaderThatStopsEarly();
  ReaderThatStopsEarly(const ReaderThatStopsEarly&) = delete;
  ReaderThatStopsEarly& operator=(const ReaderThatStopsEarly&) = delete;

  // Stops waiting when nothing came, and returns what was read.
  std::string finish();

 private:
  void read(size_t bytes);

  int fifo_ = -1;
  int stop_ = -1;  // an eventfd that ends the wait
  std::string received_;
  std::thread thread_;
};

// Runs `argv(output)` to its end with `output` a FIFO made in `folder` whose
// reader takes 100 bytes and goes away; `received` is those bytes.
DeviceOutputRun runWithAReaderThatStopsEarly(
    const std::filesystem::path& folder, const std::function<std::vector<std::string>(const std::string&)>& argv,
    const Environment& environment = {});

// Every kind, for a table of runs.
inline constexpr DeviceOutput kDeviceOutputs[] = {DeviceOutput::fifo, DeviceOutput::redirectedStandardOutput,
                                                  DeviceOutput::null};

}  // namespace support
