#include "stenor/shell/staged_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/text_file.h"
#include "foundation/text_units.h"
#include "foundation/uuid.h"

namespace stenor {
namespace {

constexpr std::string_view kMarker = ".vantle-";
constexpr size_t kTagLength = 8;

fs::path withTxt(fs::path path) {
  path += ".txt";
  return path;
}

}  // namespace

bool StagedOutput::isStageName(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  const size_t marker = name.find(kMarker, 2);
  if (marker == std::string_view::npos) return false;
  const size_t tag = marker + kMarker.size();
  if (name.size() < tag + kTagLength) return false;
  for (size_t i = tag; i < tag + kTagLength; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.size() == tag + kTagLength || name[tag + kTagLength] == '.';
}

StagedOutput::StagedOutput(fs::path requested) : requested_(std::move(requested)) {
  const fs::path folder = requested_.parent_path();
  const std::string tag = foundation::lowercased(foundation::newUUIDString().substr(0, kTagLength));
  stage_ = folder / ("." + requested_.stem().string() + std::string(kMarker) + tag + requested_.extension().string());
  foundation::removeStaleTemporaryFiles(folder.empty() ? fs::path(".") : folder, isStageName);
}

StagedOutput::~StagedOutput() {
  std::error_code ignored;
  fs::remove(stage_, ignored);
  fs::remove(withTxt(stage_), ignored);
}

fs::path StagedOutput::destination(const fs::path& written) const {
  return written == stage_ ? requested_ : withTxt(requested_);
}

foundation::PlatformError StagedOutput::userFacing(const foundation::PlatformError& error) const {
  std::string message = error.description();
  // The longer name first: the stage with ".txt" contains the stage itself.
  for (const fs::path& written : {withTxt(stage_), stage_}) {
    const std::string from = written.string();
    const std::string to = destination(written).string();
    for (size_t at = 0; (at = message.find(from, at)) != std::string::npos; at += to.size())
      message.replace(at, from.size(), to);
  }
  return foundation::PlatformError(error.domain(), error.code(), message, error.osErrno());
}

std::string StagedOutput::readText(const fs::path& written) const {
  return run([&] { return foundation::readUTF8File(written); });
}

void StagedOutput::checkDestination(const fs::path& requested) {
  const auto refuse = [&](const std::string& why) {
    throw foundation::PlatformError(foundation::domains::kCocoa, foundation::codes::kFileWriteUnknown,
                                    "The output " + requested.string() + " cannot be written: " + why + ".");
  };
  struct stat info {};
  if (::stat(requested.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) refuse("it is a folder");
  // The nearest part of the path that exists must be a folder to make the rest in.
  for (fs::path folder = requested.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) refuse(folder.string() + " is a file, not a folder");
      return;
    }
    if (folder == folder.parent_path()) return;
  }
}

fs::path StagedOutput::place(const fs::path& written) {
  const fs::path to = destination(written);
  ::chmod(written.c_str(), foundation::kPrivateFileMode);
  if (::rename(written.c_str(), to.c_str()) != 0) throw foundation::PlatformError::fromErrno(errno, "rename", to.string());
  return to;
}

}  // namespace stenor
