/*
 * Checks how the context biasing defaults are chosen: a similarity threshold by vocabulary size,
 * and settings parsed from environment variables. Table rows put a raw string, or no variable at
 * all, into the process environment through a scoped guard and then ask for the default. This
 * relies on the getters reading the environment again on every call, because one process runs many
 * rows.
 */
#include "aurelo/asr/vocabulary/context_biasing_constants.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace aurelo {
namespace {

// Sets one variable for the scope of a test case and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string because a later setenv or unsetenv may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  // Not owned: the name must outlive the guard, which string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ContextBiasingConstants, RescorerConfigBySize) {
  // Sizes sit on both sides of each step: 10 still gets 0.5 and 11 gets 0.55, while 100 still gets
  // 0.55 and 101 gets 0.6.
  const struct { std::int64_t size; float minSimilarity; } rows[] = {
      {0, 0.5f}, {10, 0.5f}, {11, 0.55f}, {100, 0.55f}, {101, 0.6f}, {100000, 0.6f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const VocabSizeConfig config = ContextBiasingConstants::rescorerConfig(row.size);
    EXPECT_FLOAT_EQ(config.minSimilarity, row.minSimilarity);
    EXPECT_FLOAT_EQ(config.cbw, 4.5f);
  }
}

TEST(ContextBiasingConstants, TaperPivotParsing) {
  // The whole string must be one integer: "4x", "2.5" and padded digits fall back to 1, as does a
  // number too large for 64 bits.
  const struct { std::optional<std::string> value; std::int64_t expected; } rows[] = {
      {std::nullopt, 1}, {"+4", 4}, {"-3", -3}, {"7", 7}, {"2.5", 1}, {" 4", 1}, {"4 ", 1},
      {"abc", 1}, {"4x", 1}, {"", 1}, {"+", 1}, {"99999999999999999999", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    ScopedEnv env("AURELO_CBW_TAPER_PIVOT", row.value);
    EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), row.expected);
  }
}

TEST(ContextBiasingConstants, RescueFlagParsing) {
  const struct { std::optional<std::string> value; bool expected; } rows[] = {
      {std::nullopt, true}, {"OFF", false}, {"Yes", true}, {"2", true}, {"0", false},
      {"false", false}, {"No", false}, {"on", true}, {"", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    ScopedEnv env("AURELO_SPOTTER_RESCUE", row.value);
    EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueEnabled(), row.expected);
  }
}

TEST(ContextBiasingConstants, SimilarityAndExponentParsing) {
  const struct { std::optional<std::string> value; float expected; } rows[] = {
      {std::nullopt, 0.0f}, {"0.65", 0.65f}, {"0,65", 0.0f}, {"+0.5", 0.5f}, {"-1", -1.0f},
      {"1e-1", 0.1f}, {"", 0.0f}, {" 0.5", 0.0f}, {"x", 0.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    ScopedEnv single("AURELO_SPOTTER_MIN_SIM", row.value);
    ScopedEnv multi("AURELO_SPOTTER_MIN_SIM_MULTI", row.value);
    EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), row.expected);
    EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(), row.expected);
  }
  ScopedEnv unset("AURELO_CBW_TAPER_EXP", std::nullopt);
  EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperExponent(), 2.0f);
  // Guards unwind in reverse, so this one unsets the variable again before the first restores the
  // original value.
  ScopedEnv negative("AURELO_CBW_TAPER_EXP", "-1.5");
  EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperExponent(), -1.5f);
}

}  // namespace
}  // namespace aurelo
