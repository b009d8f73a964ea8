/*
 * Turns environment text into tuning values and picks rescorer settings by vocabulary size. Each
 * default getter passes its variable name to the matching parser, which reads the raw text through
 * one shared helper. A parser gives back a value or nothing, and the getter's fallback covers the
 * second case, so an unset variable and a malformed one end in the same default.
 */
#include "aurelo/asr/vocabulary/context_biasing_constants.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aurelo/shared/string_utils.h"

namespace aurelo {

namespace {

const char* environmentValue(const char* name) { return std::getenv(name); }

}  // namespace

std::optional<std::int64_t> ContextBiasingConstants::envInt(const char* name) {
  const char* raw = environmentValue(name);
  if (raw == nullptr) return std::nullopt;
  std::string text(raw);
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return std::nullopt;
  // Checked by hand because strtoll would skip leading spaces and stop quietly at trailing text: "
  // 5" and "5x" are both refused here.
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<float> ContextBiasingConstants::envFloat(const char* name) {
  const char* raw = environmentValue(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  // from_chars reads the C locale's form whatever the process locale is; it
  // takes no "+", which a decimal literal may have.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // With the plus gone, from_chars would read "+-2" as -2.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars succeeds on a numeric prefix, so "0.5x" is caught only by comparing the end
  // pointer.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> ContextBiasingConstants::envBool(const char* name) {
  const char* raw = environmentValue(name);
  if (raw == nullptr) return std::nullopt;
  const std::string value = StringUtils::asciiLowercased(raw);
  if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
  if (value == "0" || value == "false" || value == "no" || value == "off") return false;
  return std::nullopt;
}

std::int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
  return envInt("AURELO_CBW_TAPER_PIVOT").value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
  return envFloat("AURELO_CBW_TAPER_EXP").value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
  return envFloat("AURELO_SPOTTER_MIN_SIM").value_or(0.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
  return envFloat("AURELO_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
  return envBool("AURELO_SPOTTER_RESCUE").value_or(true);
}

VocabSizeConfig ContextBiasingConstants::rescorerConfig(std::int64_t forVocabSize) {
  // Both limits are inclusive: 10 terms give 0.50, 11 give 0.55, 100 still 0.55 and 101 give 0.60.
  const float minSimilarity = forVocabSize <= largeVocabThreshold        ? 0.50f
                              : forVocabSize <= extraLargeVocabThreshold ? 0.55f
                                                                         : 0.60f;
  return {minSimilarity, 4.5f};
}

}  // namespace aurelo
