#pragma once
// ModelOwnFiles: the files of a model folder that its loader parses itself,
// outside the inference layer (tokenizers, vocabularies, metadata JSON,
// constants). ModelFolderRepair counts only the inference layer's errors as
// the model's fault; a loader that parses files of its own reads each one
// through parse() and gives the repair faultRule() as its ownFileFault, so
// that a damaged file is fetched afresh once online, like a model that does
// not open, and offline the cache is kept.
//
//   ModelOwnFiles ownFiles;
//   const ModelFolderRepair repair(folder, canRefetch, logger, nullptr, ownFiles.faultRule());
//   repair.run([&] {
//     ...
//     return ownFiles.parse(folder / "vocab.json", [&] { return Tokenizer(folder / "vocab.json"); });
//   });
//
// A file is damaged when it is there and its parse fails other than by the
// file system (a PlatformError) or the inference layer (an MLModelError,
// which the repair judges by itself). An absent file is not damaged: a download
// fetches what the folder lacks, and the hub may lack it too; nor is an
// unreadable one, which would be as unreadable after a fresh fetch. A FIFO,
// socket or device in the file's place is damaged and never parsed (a FIFO
// without a writer would hold the load for good): foundation::notRegularFile
// is thrown. The JSON parser's error, which names no file, is thrown with
// the file named in front of it; every other error as it came.
//
// Not thread-safe: one per load, used in the thread that runs it; it must
// outlive the repair that holds its rule.

#include <exception>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

#include "aurelo/download/model_folder_repair.h"
#include "coreml/ml_error.h"
#include "foundation/error.h"
#include "foundation/file_io.h"

namespace aurelo {

class ModelOwnFiles {
 public:
  ModelOwnFiles() = default;
  ModelOwnFiles(const ModelOwnFiles&) = delete;
  ModelOwnFiles& operator=(const ModelOwnFiles&) = delete;

  // Runs `parse`, which reads `file`, and returns what it returns.
  template <typename Parse>
  std::invoke_result_t<Parse&> parse(const std::filesystem::path& file, Parse&& parse);

  // Whether the last parse() failed on a damaged file: the failure the load
  // then ends with is that file's.
  ModelFolderRepair::FaultRule faultRule() const;

 private:
  // Records the damage and throws the exception being handled, naming `file`.
  [[noreturn]] void rethrowDamaged(const std::filesystem::path& file);

  bool damaged_ = false;
};

template <typename Parse>
std::invoke_result_t<Parse&> ModelOwnFiles::parse(const std::filesystem::path& file, Parse&& parse) {
  damaged_ = false;
  std::error_code absent;
  if (!std::filesystem::exists(file, absent)) return parse();
  if (foundation::isSpecialFile(file)) {
    damaged_ = true;
    throw foundation::notRegularFile(file);
  }
  try {
    return parse();
  } catch (const foundation::PlatformError&) {
    throw;
  } catch (const coreml::MLModelError&) {
    throw;  // the inference layer's own verdict, which the repair judges itself
  } catch (...) {
    rethrowDamaged(file);
  }
}

}  // namespace aurelo
