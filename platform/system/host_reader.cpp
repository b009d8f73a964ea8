/*
 * Answers questions about the host by reading small text files below root_ and picking one value
 * out of each. readText turns a failed read into an absent value; lineValue or trim then isolates
 * the text, and a strict number parser or a UTF-8 repair finishes it. Absence passes through every
 * step, so a caller can't tell a missing file from an unusable value. The free functions at the
 * end work on their arguments alone and need no host.
 */
#include "system/host_reader.h"

#include <charconv>
#include <cmath>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/numbers.h"
#include "foundation/unicode.h"

namespace host {
namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

// The result is a view into the caller's text, so the string behind it must outlive it; the
// queries below keep theirs in a local for that reason.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

// The whole text must be digits: from_chars takes no leading space or plus sign, the end check
// refuses "12x", and a value too large for 64 bits gives absent.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

// Each line "key<sep>value" of `document` until the first whose key is `key`.
std::optional<std::string_view> lineValue(std::string_view document, std::string_view key, char separator) {
  while (!document.empty()) {
    const auto newline = document.find('\n');
    const std::string_view line = document.substr(0, newline);
    // The last line may lack a newline. Without this case npos + 1 would wrap to 0 and the loop
    // would start over on the same text.
    document = newline == std::string_view::npos ? std::string_view{} : document.substr(newline + 1);
    const auto split = line.find(separator);
    // Only the first separator splits, so a value may contain more of them. Keys must match whole,
    // and a matching line with a blank value gives an empty view, not absent.
    if (split != std::string_view::npos && trim(line.substr(0, split)) == key) return trim(line.substr(split + 1));
  }
  return std::nullopt;
}

// The value of `key` in a "Key:   123 kB" document, in bytes.
std::optional<std::uint64_t> kilobyteLine(std::string_view document, std::string_view key) {
  const auto value = lineValue(document, key, ':');
  // The value is already trimmed, so the unit is at its very end. "16777216 kB" loses three
  // characters and becomes 16777216 * 1024 = 17179869184 bytes.
  if (!value || !value->ends_with(" kB")) return std::nullopt;
  const auto kilobytes = parseUnsigned(trim(value->substr(0, value->size() - 3)));
  if (!kilobytes) return std::nullopt;
  return *kilobytes * 1024;
}

// Treats a blank value as absent, and repairs the text because these files can hold bytes that
// aren't valid UTF-8.
std::optional<std::string> nonEmpty(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  return foundation::repairUTF8(*text);
}

}  // namespace

std::optional<std::string> HostReader::readText(std::string_view relativePath) const {
  // Read to the end rather than by the stated size, which /proc gives as 0;
  // the descriptor is close-on-exec, so a child started meanwhile never holds it.
  try {
    return foundation::readFile(root_ / relativePath);
  } catch (const foundation::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> HostReader::cpuBrandString() const {
  const auto cpuinfo = readText("proc/cpuinfo");
  if (!cpuinfo) return std::nullopt;
  return nonEmpty(lineValue(*cpuinfo, "model name", ':'));
}

std::optional<std::string> HostReader::hardwareModel() const {
  const auto model = readText("sys/devices/virtual/dmi/id/product_name");
  if (!model) return std::nullopt;
  return nonEmpty(trim(*model));
}

std::optional<int> HostReader::activeProcessorCount() const {
  const auto list = readText("sys/devices/system/cpu/online");
  // The file ends in a newline, which would make the last number fail to parse if it weren't
  // trimmed.
  return list ? countCPUList(trim(*list)) : std::nullopt;
}

std::optional<int> HostReader::processorCount() const {
  const auto list = readText("sys/devices/system/cpu/present");
  return list ? countCPUList(trim(*list)) : std::nullopt;
}

std::optional<std::uint64_t> HostReader::physicalMemoryBytes() const {
  const auto meminfo = readText("proc/meminfo");
  return meminfo ? kilobyteLine(*meminfo, "MemTotal") : std::nullopt;
}

std::optional<std::string> HostReader::operatingSystemVersion() const {
  std::optional<std::string> kernel;
  if (const auto release = readText("proc/sys/kernel/osrelease")) kernel = nonEmpty(trim(*release));
  std::optional<std::string> distribution;
  // The second path is tried when the first file is missing, lacks the key or has a blank name.
  for (const char* path : {"etc/os-release", "usr/lib/os-release"}) {
    const auto document = readText(path);
    if (!document) continue;
    distribution = osReleaseValue(*document, "PRETTY_NAME");
    if (distribution && !distribution->empty()) break;
    // Without this a blank name in the last file would survive the loop and print as "6.1.0 ()".
    distribution.reset();
  }
  if (kernel && distribution) return *kernel + " (" + *distribution + ")";
  if (kernel) return kernel;
  return distribution;
}

std::optional<std::uint64_t> HostReader::statusKilobytes(std::string_view key) const {
  const auto status = readText("proc/self/status");
  return status ? kilobyteLine(*status, key) : std::nullopt;
}

std::optional<std::uint64_t> HostReader::residentMemoryBytes() const { return statusKilobytes("VmRSS"); }

std::optional<std::uint64_t> HostReader::peakResidentMemoryBytes() const { return statusKilobytes("VmHWM"); }

std::optional<int> countCPUList(std::string_view list) {
  if (list.empty()) return std::nullopt;
  int count = 0;
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Without a comma this takes the rest of the list. "0-3,8,10-11" adds 4, 1 and 2 to give 7.
    const std::string_view range = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    const auto dash = range.find('-');
    const auto first = parseUnsigned(range.substr(0, dash));
    // A single number is a range that ends where it starts, so it counts as one.
    const auto last = dash == std::string_view::npos ? first : parseUnsigned(range.substr(dash + 1));
    // One bad range voids the whole list. The order check also keeps the unsigned subtraction
    // below from wrapping.
    if (!first || !last || *last < *first) return std::nullopt;
    count += static_cast<int>(*last - *first + 1);
  }
  return count;
}

std::optional<std::string> osReleaseValue(std::string_view document, std::string_view key) {
  const auto raw = lineValue(document, key, '=');
  if (!raw) return std::nullopt;
  std::string_view value = *raw;
  // The size check keeps a lone quote from serving as both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    // Drops the backslash and keeps the character after it; a backslash at the very end stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    unescaped += value[i];
  }
  return foundation::repairUTF8(unescaped);
}

std::string formatMemoryByteCount(std::uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // Decimals for the unit at the same index in kUnits, so the two tables must stay in step.
  static constexpr int kDigits[] = {0, 1, 2, 2, 2, 2};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Move up while the value, rounded as it will print, reaches 1024.
  while (unit + 1 < std::size(kUnits)) {
    const double scale = std::pow(10.0, kDigits[unit]);
    // One byte under 1 GB is 1023.999999 MB, which would print as "1024 MB"; rounded to one
    // decimal it reaches 1024, so it moves up and prints "1 GB".
    if (std::round(value * scale) / scale < 1024.0) break;
    value /= 1024.0;
    ++unit;
  }
  std::string text = foundation::formatFixed(value, kDigits[unit]);
  // Zeros are dropped only after a decimal point, or "120" would become "12". "16.00" shrinks to
  // "16." and then to "16".
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return text + " " + kUnits[unit];
}

}  // namespace host
