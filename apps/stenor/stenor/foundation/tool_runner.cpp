#include "stenor/foundation/tool_runner.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/error.h"
#include "foundation/unicode.h"
#include "posix/child_process.h"

namespace stenor {
namespace {

std::string readToEnd(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

ToolResult runTool(const std::string& path, const std::vector<std::string>& arguments) {
  // Standard error joins the output pipe (duplicated from the child's
  // standard output once that is the pipe), so both keep their order.
  posix::SpawnOptions options;
  options.output = posix::Stdio::pipe();
  options.error = posix::Stdio::redirect(STDOUT_FILENO);
  try {
    posix::ChildProcess child = posix::ChildProcess::spawn(path, arguments, options);
    const foundation::UniqueFd output = child.takeOutputPipe();
    // Read to the end before waiting, so a child with much output never
    // blocks on a full pipe.
    const std::string text = readToEnd(output.get());
    return {child.wait(), foundation::repairUTF8(text)};
  } catch (const foundation::PlatformError& error) {
    return {-1, "The tool " + path + " could not be started: " + std::strerror(error.code())};
  }
}

}  // namespace stenor
