#include "stenor/foundation/standard_output.h"

#include <cerrno>
#include <cstdio>

#include "foundation/error.h"

namespace stenor {
namespace {

// The stream keeps a failed write's error until cleared, so a failure in
// the writes before the flush is caught too.
void flushOrThrow() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  const int err = errno != 0 ? errno : EIO;
  std::clearerr(stdout);
  throw foundation::PlatformError::fromErrno(err, "write", "standard output");
}

}  // namespace

void printText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  flushOrThrow();
}

void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  flushOrThrow();
}

}  // namespace stenor
