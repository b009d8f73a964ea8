#pragma once
// Test helper: while it lives, the process prints and reads numbers in a
// locale whose decimal mark is "," (as a toolkit's setlocale(LC_ALL, "") can
// leave it). The locale is compiled with localedef into the test's home.

#include <clocale>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace aurelo::testing {

class CommaNumericLocale {
 public:
  explicit CommaNumericLocale(support::TempHome& home) {
    const std::filesystem::path folder = home.root() / "locales";
    support::writeText(folder / "comma",
                       "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n");
    // Warns (and exits 1) about the categories the source leaves out; the
    // numeric one is written all the same.
    support::runChild({"/usr/bin/localedef", "-c", "-i", (folder / "comma").string(), "-f", "UTF-8",
                       (folder / "xx_XX.UTF-8").string()});
    home.setEnv("LOCPATH", folder.string());
    previous_ = std::setlocale(LC_NUMERIC, nullptr);
    active_ = std::setlocale(LC_NUMERIC, "xx_XX.UTF-8") != nullptr;
  }
  ~CommaNumericLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
  CommaNumericLocale(const CommaNumericLocale&) = delete;
  CommaNumericLocale& operator=(const CommaNumericLocale&) = delete;

  bool active() const { return active_; }

 private:
  std::string previous_;
  bool active_ = false;
};

}  // namespace aurelo::testing
