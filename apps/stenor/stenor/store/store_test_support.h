#pragma once
// Helpers for the local store's tests: a store in a temporary home with a
// fake clock, and a second raw connection to look at (or lock) the file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/clock.h"
#include "stenor/store/local_store.h"
#include "stenor/store/sqlite.h"
#include "support/temp_home.h"

namespace stenor::testing_support {

namespace fs = std::filesystem;

class StoreTest : public support::TempHomeTest {
 protected:
  fs::path dbPath() const { return tempHome.root() / "store" / "vantle.sqlite3"; }

  LocalStoreOptions options(std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(0)) {
    LocalStoreOptions result;
    result.clock = &clock;
    result.busyTimeout = busyTimeout;
    return result;
  }

  // Schema lookup in the temporary home only, with the given environment value.
  SchemaLocations locations(std::optional<fs::path> environmentValue,
                            std::optional<fs::path> resources = std::nullopt) {
    SchemaLocations result;
    result.environmentValue = std::move(environmentValue);
    result.resourcesDirectory = std::move(resources);
    result.currentDirectory = tempHome.root();
    return result;
  }

  LocalStore& store() {
    if (!store_) store_ = std::make_unique<LocalStore>(dbPath(), options());
    return *store_;
  }
  void closeStore() { store_.reset(); }

  // A connection of its own, as the desktop application would hold.
  sqlite::Connection raw() { return sqlite::Connection(dbPath()); }

  std::optional<std::string> textOf(const std::string& sql, const std::vector<std::string>& parameters = {}) {
    auto connection = raw();
    auto statement = connection.prepare(sql);
    for (size_t i = 0; i < parameters.size(); ++i) statement.bindText(static_cast<int>(i + 1), parameters[i]);
    if (!statement.step()) return std::nullopt;
    return statement.optionalText(0);
  }
  std::int64_t count(const std::string& sql, const std::vector<std::string>& parameters = {}) {
    return std::stoll(textOf(sql, parameters).value_or("-1"));
  }

  dispatch::FakeClock clock;

 private:
  std::unique_ptr<LocalStore> store_;
};

}  // namespace stenor::testing_support
