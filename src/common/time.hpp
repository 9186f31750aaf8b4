#pragma once
// RFC 3339 timestamps, all UTC, in the two forms the program writes:
// - the Z form, whole seconds: "2026-03-01T08:05:09Z" (now_rfc3339, entity timestamps);
// - the offset form: "+00:00", fraction only when non-zero with 3, 6 or 9 digits (envelope,
//   work database, bridge events, backup entries).
// Written by hand: g++ 12 has the calendar types but no chrono::format/parse to rely on.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/random.hpp"
#include "common/result.hpp"

namespace tessaryn {

using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time in the Z form, the fraction of a second cut off (never rounded up).
// A clock before 1970-01-01 is fatal: "system time before Unix epoch" on stderr, then abort.
std::string now_rfc3339(const Clock& clock = system_clock());

// Any time point in the Z form (the fraction cut off toward the past).
std::string format_rfc3339_z(std::chrono::system_clock::time_point at);
// Whole seconds in the Z form, for instants beyond the nanosecond clock's years 1677..2262.
std::string format_rfc3339_z_seconds(std::chrono::sys_seconds at);

// The offset form: "+00:00" (never Z) and the fraction only when non-zero, in the fewest of 3, 6
// or 9 digits that hold it exactly: .5 s → ".500", 123456 µs → ".123456", 1 ns → ".000000001".
std::string format_rfc3339_offset(std::chrono::system_clock::time_point at);
std::string now_rfc3339_offset(const Clock& clock = system_clock());

// Whole seconds written in the given offset from UTC (minutes east), the zero offset as the letter
// Z: "2024-05-01T10:00:00+08:00". For rewriting a parsed text in its own offset.
std::string format_rfc3339_in_offset(std::chrono::sys_seconds utc, int offset_minutes);

// A parsed RFC 3339 date-time.
struct Rfc3339Time {
  std::chrono::sys_seconds utc;   // the instant's whole seconds, UTC
  std::uint32_t nanoseconds = 0;  // 0 .. 999'999'999
  int offset_minutes = 0;         // the text's own offset, minutes east of UTC (Z = 0)
};

// Parses a full RFC 3339 date-time: YYYY-MM-DD, 'T' or 't' (or ' ' when allow_space), HH:MM:SS,
// an optional fraction of one or more digits (nanoseconds kept, further digits cut off), and 'Z',
// 'z' or ±HH:MM. Ranges are checked (days by month, leap years included). A second of 60 is
// accepted in any minute, as RFC 3339's syntax allows, and counts as the next second.
// Error: "invalid RFC 3339 timestamp".
Result<Rfc3339Time> parse_rfc3339_parts(std::string_view text, bool allow_space = false);

// The same as one UTC instant in nanoseconds. Error also "RFC 3339 timestamp out of range" for
// instants the 64-bit nanosecond clock cannot hold (before 1677 or after 2262).
Result<NanoTime> parse_rfc3339(std::string_view text, bool allow_space = false);

}  // namespace tessaryn
