/*
 * Provides a do-nothing framework as a function-local static, built on the first call and shared
 * by later callers until exit.
 */
#include "update/framework.h"

namespace update {

namespace {

class AbsentFramework final : public Framework {
 public:
  std::optional<std::string> version() const override { return std::nullopt; }
  std::unique_ptr<Updater> startUpdater(UpdaterDelegate&) override { return nullptr; }
};

}  // namespace

Framework& defaultFramework() {
  static AbsentFramework framework;
  return framework;
}

}  // namespace update
