/*
 * Builds the whole JSON text in memory, then writes it with plain POSIX calls. Encoding finishes
 * before the file is opened, so a failure while encoding leaves an existing file as it was. One
 * counter is passed by reference down through the array and number helpers, which lets the caller
 * give a single warning for the whole export.
 */
#include "aurelo/diarizer/offline/embeddings_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

// Single-precision values in their own shortest form, doubles in theirs;
// whole values without ".0", as the platform's encoder writes them.
template <typename T>
void appendNumber(std::string& out, T value, int64_t& nonFinite) {
  // JSON has no form for NaN or infinity, so null keeps the document parseable and the array
  // positions intact.
  if (!std::isfinite(value)) {
    ++nonFinite;
    out += "null";
    return;
  }
  if constexpr (std::is_same_v<T, float>) {
    char buffer[32];
    // Formatting as float gives 0.1 for 0.1f; widening to double first would give
    // 0.10000000149011612. to_chars writes no terminator, so the end comes from result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  } else {
    out += foundation::formatJSONNumber(value);
  }
}

template <typename T>
void appendArray(std::string& out, const std::vector<T>& values, int64_t& nonFinite) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    appendNumber(out, values[i], nonFinite);
  }
  out += ']';
}

void writeWhole(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, foundation::kPrivateFileMode);
  if (fd < 0) throw foundation::PlatformError::fromErrno(errno, "write", path);
  size_t written = 0;
  while (written < bytes.size()) {
    // write may accept only part of the bytes, so the loop goes on from where the last call
    // stopped.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can overwrite errno, so the cause of the failure is saved first.
      const int err = errno;
      ::close(fd);
      throw foundation::PlatformError::fromErrno(err, "write", path);
    }
    written += size_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) throw foundation::PlatformError::fromErrno(errno, "write", path);
}

}  // namespace

std::string encodeEmbeddingsExport(const std::vector<TimedEmbedding>& embeddings,
                                   const std::vector<int64_t>& assignments, int64_t* nonFiniteValues) {
  int64_t nonFinite = 0;
  std::string out = "[";
  for (size_t i = 0; i < embeddings.size(); ++i) {
    const TimedEmbedding& e = embeddings[i];
    if (i) out += ',';
    out += "{\"chunkIndex\":" + std::to_string(e.chunkIndex) + ",\"speakerIndex\":" + std::to_string(e.speakerIndex) +
           ",\"startFrame\":" + std::to_string(e.startFrame) + ",\"endFrame\":" + std::to_string(e.endFrame) +
           ",\"startTime\":";
    appendNumber(out, e.startTime, nonFinite);
    out += ",\"endTime\":";
    appendNumber(out, e.endTime, nonFinite);
    out += ",\"embedding256\":";
    appendArray(out, e.embedding256, nonFinite);
    out += ",\"rho128\":";
    appendArray(out, e.rho128, nonFinite);
    // Assignments are matched to embeddings by position.
    out += ",\"cluster\":" + std::to_string(i < assignments.size() ? assignments[i] : -1) + "}";
  }
  out += ']';
  if (nonFiniteValues) *nonFiniteValues = nonFinite;
  return out;
}

void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                      const std::string& path, const AppLogger& logger) {
  int64_t nonFinite = 0;
  const std::string text = encodeEmbeddingsExport(embeddings, assignments, &nonFinite);
  // The warning comes before the write, so it is logged even when the write then throws.
  if (nonFinite > 0)
    logger.warning("Embeddings export: " + std::to_string(nonFinite) + " non-finite values written as null");
  writeWhole(path, text);
  logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace aurelo
