#pragma once
// Time stamps in the forms the system's documents use.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

using SystemTime = std::chrono::system_clock::time_point;

// ISO 8601 in UTC: "2026-12-31T09:50:21Z", or with milliseconds
// "2026-12-31T09:50:21.123Z" when `fractionalSeconds`.
std::string iso8601(SystemTime time, bool fractionalSeconds = false);

// Parses both forms above (and a numeric offset such as "+01:00").
std::optional<SystemTime> parseISO8601(std::string_view text);

// Whole milliseconds since 1970.
std::int64_t millisecondsSince1970(SystemTime time);

// Seconds since 1970 as a double (the platform's timeIntervalSince1970).
double secondsSince1970(SystemTime time);

}  // namespace foundation
