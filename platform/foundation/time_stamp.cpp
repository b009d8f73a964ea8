/*
 * Converts between system_clock time points and ISO 8601 text, and to plain counts since 1970.
 * Formatting writes UTC; parsing accepts "Z" or a numeric offset and converts to UTC. The parser
 * moves left to right over fixed positions, then an optional fraction, then the zone, and returns
 * nullopt on a mismatch.
 */
#include "foundation/time_stamp.h"

#include <cstdio>
#include <ctime>

namespace foundation {

std::string iso8601(SystemTime time, bool fractionalSeconds) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // which becomes -1 s and 999 ms, printed as 23:59:59.999.
  if (millis < 0) { millis += 1000; seconds -= 1; }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buffer);
  if (fractionalSeconds) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
    out += frac;
  }
  out += "Z";
  return out;
}

namespace {
// Accepts exactly `count` ASCII digits, so signs and spaces fail, and checks the bounds itself. On
// failure `out` may hold a partial value.
bool digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}
}  // namespace

std::optional<SystemTime> parseISO8601(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test precedes the direct indexing of separators; 19 is the length of
  // "2026-12-31T09:50:21".
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  size_t pos = 19;
  int millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      millis += (s[pos] - '0') * scale;
      // Scale runs 100, 10, 1, then 0, so ".5" gives 500 ms and ".123456" gives 123: further
      // digits are read but add nothing.
      scale /= 10;
      ++pos;
    }
  }
  int offsetSeconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    int sign = s[pos] == '-' ? -1 : 1;
    if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
    size_t mpos = pos + 3;
    // The colon is optional: "+0100" and "+01:00" give the same offset.
    if (mpos < s.size() && s[mpos] == ':') ++mpos;
    if (!digits(s, mpos, 2, om)) return std::nullopt;
    offsetSeconds = sign * (oh * 3600 + om * 60);
    pos = mpos + 2;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone rejects the whole text.
  if (pos != s.size()) return std::nullopt;
  // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  using namespace std::chrono;
  auto ymd = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days that the month lacks, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:00+01:00 is 09:00Z.
  auto tp = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{millis} -
            seconds{offsetSeconds};
  return time_point_cast<system_clock::duration>(tp);
}

std::int64_t millisecondsSince1970(SystemTime time) {
  // The cast drops any part below a millisecond, rounding toward zero.
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

double secondsSince1970(SystemTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace foundation
