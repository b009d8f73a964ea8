/*
 * Carries out the steps around the two loads of run(): tidying up after a killed repair, deciding
 * on a second load, and settling the old copy afterwards. The SecondLoad value returned by
 * prepareSecondLoad() links them, since it tells keepSecondLoad() and restoreOldCopy() whether an
 * old copy is waiting aside. The state between these steps is on disk, in the folder and its aside
 * path, which is why a later process can pick it up.
 */
#include "aurelo/download/model_folder_repair.h"

#include <system_error>

#include "aurelo/download/download_error.h"
#include "aurelo/download/model_cache.h"
#include "aurelo/download/retry_policy.h"
#include "coreml/ml_error.h"
#include "foundation/error.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

// symlink_status does not follow links, so a link whose target is gone still counts as an entry
// that has to be moved or cleared.
bool entryExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string fileError(const std::error_code& ec, const std::string& action, const fs::path& path) {
  return foundation::PlatformError::fromErrno(ec.value(), action, path.string()).description();
}

}  // namespace

ModelFolderRepair::ModelFolderRepair(fs::path folder, std::function<bool()> canRefetch,
                                     const AppLogger& logger, const Observer* observer, FaultRule ownFileFault)
    : folder_(std::move(folder)),
      canRefetch_(std::move(canRefetch)),
      logger_(logger),
      observer_(observer),
      ownFileFault_(std::move(ownFileFault)) {}

fs::path ModelFolderRepair::asidePath(const fs::path& folder) {
  // A trailing separator would leave an empty name and a path inside the folder.
  const fs::path normal = folder.has_filename() ? folder : folder.parent_path();
  // For "/m/Models/parakeet/" normal is "/m/Models/parakeet", which gives
  // "/m/Models/.parakeet.replaced".
  return normal.parent_path() / ("." + normal.filename().string() + ".replaced");
}

// Rethrows the error to sort it by type, so the pointer must not be null.
bool ModelFolderRepair::isModelFault(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const coreml::MLModelError& e) {
    // A cancelled prediction says nothing about the files, so it must not cost the user a new
    // download.
    return e.errorCode() != coreml::MLModelErrorCode::predictionCancelled;
  } catch (const foundation::PlatformError& e) {
    // The layout check's error: file-system failures never carry this code.
    return e.domain() == foundation::domains::kSystem &&
           e.code() == foundation::codes::kFileReadCorruptFile;
  } catch (...) {
    return false;
  }
}

void ModelFolderRepair::recoverInterruptedRepair() const {
  const fs::path aside = asidePath(folder_);
  if (!entryExists(aside)) return;
  std::error_code ec;
  if (!entryExists(folder_)) {
    // If this move fails the old copy stays aside and the load goes on without it.
    fs::rename(aside, folder_, ec);
    if (!ec) {
      logger_.info("Restored the model cache an interrupted repair had moved aside: " + folder_.string());
      return;
    }
    logger_.warning("Failed to restore " + aside.string() + ": " + fileError(ec, "move", folder_));
    return;
  }
  ModelCache::purgeCorruptedCache(aside);
}

ModelFolderRepair::SecondLoad ModelFolderRepair::prepareSecondLoad(const std::exception_ptr& error) const {
  if (!canRefetch_()) {
    logger_.warning("Offline mode: load failed and re-download blocked. " + describe(error));
    return SecondLoad::none;
  }
  if (RetryPolicy::isCancellation(error)) {
    logger_.info("Load cancelled; preserving model cache. " + describe(error));
    return SecondLoad::none;
  }
  // An empty ownFileFault_ would throw when called, hence the test before the call.
  if (!isModelFault(error) && !(ownFileFault_ && ownFileFault_(error))) {
    logger_.warning("Load failed; keeping the model cache. " + describe(error));
    return SecondLoad::none;
  }
  logger_.warning("First load failed: " + describe(error));
  logger_.info("Deleting cache and re-downloading\u2026");
  if (observer_ && observer_->refetching) observer_->refetching(error);
  // With no folder there is no old copy to protect, and restoreOldCopy() will leave alone whatever
  // the second load has fetched.
  if (!entryExists(folder_)) return SecondLoad::fresh;
  std::error_code ec;
  // A rename cannot replace a non-empty directory, so this counts on recoverInterruptedRepair()
  // having cleared the aside path at the start of run().
  fs::rename(folder_, asidePath(folder_), ec);
  if (ec) {
    const std::string reason = fileError(ec, "move", folder_);
    logger_.warning("Failed to move the model cache aside, keeping it: " + reason);
    if (observer_ && observer_->keptAfterFailedMove) observer_->keptAfterFailedMove(reason);
    return SecondLoad::none;
  }
  return SecondLoad::overOldCopy;
}

void ModelFolderRepair::keepSecondLoad(SecondLoad second) const {
  if (second == SecondLoad::overOldCopy) ModelCache::purgeCorruptedCache(asidePath(folder_));
}

void ModelFolderRepair::restoreOldCopy(SecondLoad second) const {
  if (second != SecondLoad::overOldCopy) return;  // a fresh fetch keeps what it got so far
  const fs::path aside = asidePath(folder_);
  std::error_code ec;
  // The half-fetched folder must go first or the rename would fail on it. Both calls report
  // through ec instead of throwing, so run() can still rethrow the load's own error.
  fs::remove_all(folder_, ec);
  if (!ec) fs::rename(aside, folder_, ec);
  if (ec) {
    logger_.warning("Failed to put the model cache back from " + aside.string() + ": " +
                    fileError(ec, "move", folder_));
    return;
  }
  logger_.info("Re-download failed; put the earlier model cache back at " + folder_.string());
}

}  // namespace aurelo
