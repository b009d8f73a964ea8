/*
 * Redirects a descriptor with dup2 and keeps a duplicate of its old target, which release() puts
 * back. Stdio is flushed before each switch, so buffered text lands on the side it was written
 * for.
 */
#include "support/captured_output.h"

#include <unistd.h>

#include <stdexcept>

namespace support {

CapturedFd::CapturedFd(int fd, int replacement) : fd_(fd) {
  std::fflush(nullptr);
  sink_ = std::tmpfile();
  if (!sink_) throw std::runtime_error("tmpfile failed");
  saved_ = ::dup(fd);
  ::dup2(replacement >= 0 ? replacement : ::fileno(sink_), fd);
  if (replacement >= 0) ::close(replacement);
}

CapturedFd::~CapturedFd() {
  release();
  std::fclose(sink_);
}

std::string CapturedFd::text() {
  std::fflush(nullptr);
  std::string out;
  char buffer[4096];
  for (off_t offset = 0;;) {
    // pread leaves the file offset alone; writers share it through the duplicated descriptor.
    const ssize_t n = ::pread(::fileno(sink_), buffer, sizeof buffer, offset);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

void CapturedFd::release() {
  if (saved_ < 0) return;
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

std::string capturedStdout(const std::function<void()>& body) {
  CapturedFd capture(STDOUT_FILENO);
  body();
  capture.release();
  return capture.text();
}

}  // namespace support
