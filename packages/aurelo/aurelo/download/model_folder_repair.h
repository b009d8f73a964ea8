#pragma once
// ModelFolderRepair: the one rule by which a model folder in the cache is
// replaced after a failed load. Every loader (the hub's loadModels, the
// recognisers, the voice-activity detector, the diarizers and synthesisers)
// runs its load through run() and never deletes a model folder itself.
//
//   const ModelFolderRepair repair(directory / repo.folderName(),
//                                  [] { return !ModelHub::offlineMode(); }, logger);
//   auto models = repair.run([&] { return ModelHub::loadModelsOnce(...); });
//
// The load runs once. When it throws E, in this order:
//
//   no re-fetch possible    warning "Offline mode: load failed and re-download
//   (canRefetch false)      blocked. " + E; E is thrown
//   E is a cancellation     info "Load cancelled; preserving model cache. " + E;
//                           E is thrown
//   E is not the model's    warning "Load failed; keeping the model cache. " + E;
//   fault (isModelFault)    E is thrown
//   otherwise               warning "First load failed: " + E, info "Deleting
//                           cache and re-downloading…"; the folder is moved
//                           aside and the load runs once more, which fetches
//                           it afresh. Its success deletes the old copy; its
//                           failure removes what it left, puts the old copy
//                           back and is thrown unchanged.
//
// Only then is anything moved or deleted, so completed downloads survive a
// network failure, an HTTP error, a malformed listing or a required file the
// hub lacks, and installed models survive when they cannot be fetched again.
// When the folder cannot be moved aside, E is thrown with the folder as it
// was (a second load over the same files would only fail the same way).
//
// The old copy waits in asidePath(folder). A process killed during a repair
// leaves it behind; the next run() first puts it back when the folder is
// gone, and deletes it otherwise (the folder then holds the newer fetch).
//
// A loader that reads files of the folder itself, outside the inference
// layer (tokenizers, vocabularies, metadata, the offline diarizer's PLDA
// parameters), passes `ownFileFault`, the rule of the ModelOwnFiles it
// parses them through: E also counts as the model's fault when it says so,
// so a damaged file of its own is fetched afresh once like a model that
// does not open.
//
// A caller that reports the repair in words of its own (the offline
// diarizer's fallback lines) passes an Observer: refetching is called once
// the rule has decided on the second load, before the folder is moved
// aside; keptAfterFailedMove when it cannot be moved and E is thrown. Both
// run in run()'s thread and must not throw.
//
// Immutable; run() may be called from any thread, but two loads of one
// folder must not run at once (the hub does not serialise them either).

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "aurelo/shared/app_logger.h"

namespace aurelo {

class ModelFolderRepair {
 public:
  struct Observer {
    std::function<void(const std::exception_ptr& firstError)> refetching;
    std::function<void(const std::string& moveError)> keptAfterFailedMove;
  };

  using FaultRule = std::function<bool(const std::exception_ptr& error)>;

  // `logger` (and `observer`, when given) must outlive the repair;
  // `canRefetch` is asked after a failed first load (offline mode may change
  // while a load runs), `ownFileFault` (when given) after isModelFault.
  ModelFolderRepair(std::filesystem::path folder, std::function<bool()> canRefetch,
                    const AppLogger& logger, const Observer* observer = nullptr, FaultRule ownFileFault = {});

  template <typename Load>
  std::invoke_result_t<Load&> run(Load&& load) const;

  // Whether E says the model's own files are at fault: a compiled model
  // folder whose layout is broken (the corrupt-file error of
  // ModelCache::validateCompiledModelLayout) or a model the inference layer
  // cannot open (its MLModelError). Everything else is not: rate limits,
  // network and HTTP failures, malformed listings, missing files and
  // file-system errors would come back after a fresh fetch too.
  static bool isModelFault(const std::exception_ptr& error);

  // "<parent>/.<name>.replaced", beside the folder on the same file system.
  static std::filesystem::path asidePath(const std::filesystem::path& folder);

 private:
  enum class SecondLoad { none, fresh, overOldCopy };

  void recoverInterruptedRepair() const;
  SecondLoad prepareSecondLoad(const std::exception_ptr& error) const;
  void keepSecondLoad(SecondLoad second) const;
  void restoreOldCopy(SecondLoad second) const;

  const std::filesystem::path folder_;
  const std::function<bool()> canRefetch_;
  const AppLogger& logger_;
  const Observer* observer_;
  const FaultRule ownFileFault_;
};

template <typename Load>
std::invoke_result_t<Load&> ModelFolderRepair::run(Load&& load) const {
  recoverInterruptedRepair();
  SecondLoad second = SecondLoad::none;
  try {
    return load();
  } catch (...) {
    second = prepareSecondLoad(std::current_exception());
    if (second == SecondLoad::none) throw;
  }
  try {
    auto result = load();
    keepSecondLoad(second);
    return result;
  } catch (...) {
    restoreOldCopy(second);
    throw;
  }
}

}  // namespace aurelo
