/*
 * Converts between RFC 3339 text and UTC instants with integer arithmetic. Time points go through
 * split into seconds and nanoseconds, put_date_time turns the seconds into calendar text, and the
 * public formatters add the fraction and zone. Parsing reads the text once from left to right with
 * a Cursor, checks the ranges and returns seconds, nanoseconds and offset as separate parts.
 * parse_rfc3339 joins those parts into one 64-bit nanosecond count, so it has a range error that
 * the parts do not have. No state is kept between calls.
 */
#include "common/time.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tessaryn {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kInvalidTimestamp = "invalid RFC 3339 timestamp";
constexpr const char* kTimestampOutOfRange = "RFC 3339 timestamp out of range";
constexpr std::int64_t kSecondsPerDay = 86400;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Howard Hinnant's days_from_civil / civil_from_days, on 64-bit integers so no year overflows.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // spares it a special case.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 gives -400 / 400
  // = era -1, and yoe becomes 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts in March: March 1 gives 2 / 5 + 0 = 0, and January 1, as month 10,
  // gives 1532 / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01,
  // which therefore comes out as day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections remove leap days before the division by 365. The last one matters on day
  // 146096, the era's final leap day: 145999 / 365 is 399, where 146000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February; the return adds the year that
  // days_from_civil takes off for them.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12, as it indexes the table without a check.
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Rounds toward the past where plain division rounds toward zero: -1 / 86400 is 0, corrected to
// -1, so the second before the epoch falls on 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Collects the digits lowest first, then writes them in reverse after the zero padding. The width
// is a minimum: longer values are written whole, and the 20 digits of the largest 64-bit value fit
// the buffer.
void put_digits(std::string& out, std::uint64_t value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// "YYYY-MM-DDTHH:MM:SS" for whole seconds since the epoch. Years outside 0000..9999 (which
// RFC 3339 cannot write) get a sign and at least four digits, so the text stays unambiguous.
void put_date_time(std::string& out, std::int64_t epoch_seconds) {
  const std::int64_t days = floor_div(epoch_seconds, kSecondsPerDay);
  // Stays within 0..86399 even before 1970, because the day count was rounded down.
  const std::int64_t secs_of_day = epoch_seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  if (date.year < 0) {
    out.push_back('-');
    put_digits(out, static_cast<std::uint64_t>(-date.year), 4);
  } else {
    if (date.year > 9999) out.push_back('+');
    put_digits(out, static_cast<std::uint64_t>(date.year), 4);
  }
  out.push_back('-');
  put_digits(out, date.month, 2);
  out.push_back('-');
  put_digits(out, date.day, 2);
  out.push_back('T');
  put_digits(out, static_cast<std::uint64_t>(secs_of_day / 3600), 2);
  out.push_back(':');
  put_digits(out, static_cast<std::uint64_t>(secs_of_day / 60 % 60), 2);
  out.push_back(':');
  put_digits(out, static_cast<std::uint64_t>(secs_of_day % 60), 2);
}

// Splits a time point into whole seconds (toward the past) and the nanoseconds within them,
// on plain integers: chrono's floor would overflow near the ends of the nanosecond range.
void split(std::chrono::system_clock::time_point at, std::int64_t& secs, std::int64_t& nanos) {
  const std::int64_t count = std::chrono::duration_cast<nanoseconds>(at.time_since_epoch()).count();
  secs = count / 1'000'000'000;
  nanos = count % 1'000'000'000;
  // The remainder has the sign of the count: -500 ms gives 0 s and -500'000'000 ns, which becomes
  // -1 s and 500'000'000 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
}

// Reads forward only, over text it does not own. The take functions leave the position alone on a
// mismatch, but digits may already have consumed some digits when it fails, so a caller cannot try
// another form from there.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  bool peek_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Exactly `count` decimal digits.
  bool digits(int count, unsigned& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (!peek_digit()) return false;
      value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    }
    return true;
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool take_any(std::string_view set, char& which) {
    if (pos_ < text_.size() && set.find(text_[pos_]) != std::string_view::npos) {
      which = text_[pos_++];
      return true;
    }
    return false;
  }
  bool take_digit(unsigned& value) {
    if (!peek_digit()) return false;
    value = static_cast<unsigned>(text_[pos_++] - '0');
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_rfc3339_z_seconds(std::chrono::sys_seconds at) {
  std::string out;
  out.reserve(20);
  put_date_time(out, at.time_since_epoch().count());
  out.push_back('Z');
  return out;
}

std::string format_rfc3339_z(std::chrono::system_clock::time_point at) {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  split(at, secs, nanos);
  return format_rfc3339_z_seconds(std::chrono::sys_seconds(seconds(secs)));
}

std::string now_rfc3339(const Clock& clock) {
  const auto now = clock.now();
  // The epoch itself passes; one tick earlier is fatal.
  if (now < std::chrono::system_clock::time_point{}) {
    std::fputs("system time before Unix epoch\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  return format_rfc3339_z(now);
}

std::string format_rfc3339_offset(std::chrono::system_clock::time_point at) {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  split(at, secs, nanos);
  std::string out;
  // Room for the longest usual text: 19 characters of date and time, 10 of fraction and 6 of
  // offset.
  out.reserve(35);
  put_date_time(out, secs);
  if (nanos != 0) {
    out.push_back('.');
    // Coarsest unit first, so the shortest exact form wins: 500'100'000 ns is not whole
    // milliseconds but is whole microseconds, giving ".500100".
    if (nanos % 1'000'000 == 0) {
      put_digits(out, static_cast<std::uint64_t>(nanos / 1'000'000), 3);
    } else if (nanos % 1'000 == 0) {
      put_digits(out, static_cast<std::uint64_t>(nanos / 1'000), 6);
    } else {
      put_digits(out, static_cast<std::uint64_t>(nanos), 9);
    }
  }
  out.append("+00:00");
  return out;
}

std::string now_rfc3339_offset(const Clock& clock) { return format_rfc3339_offset(clock.now()); }

std::string format_rfc3339_in_offset(std::chrono::sys_seconds utc, int offset_minutes) {
  std::string out;
  out.reserve(25);
  // Shifting the seconds before formatting lets the date roll over with the time.
  put_date_time(out, utc.time_since_epoch().count() + static_cast<std::int64_t>(offset_minutes) * 60);
  if (offset_minutes == 0) {
    out.push_back('Z');
    return out;
  }
  // The sign is written apart from the digits, so -330 is divided as 330 and gives "-05:30".
  const unsigned magnitude = static_cast<unsigned>(offset_minutes < 0 ? -offset_minutes : offset_minutes);
  out.push_back(offset_minutes < 0 ? '-' : '+');
  put_digits(out, magnitude / 60, 2);
  out.push_back(':');
  put_digits(out, magnitude % 60, 2);
  return out;
}

Result<Rfc3339Time> parse_rfc3339_parts(std::string_view text, bool allow_space) {
  Cursor in(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char sep = 0;
  if (!in.digits(4, year) || !in.take('-') || !in.digits(2, month) || !in.take('-') || !in.digits(2, day)) {
    return fail(kInvalidTimestamp);
  }
  if (!in.take_any(allow_space ? "Tt " : "Tt", sep)) return fail(kInvalidTimestamp);
  if (!in.digits(2, hour) || !in.take(':') || !in.digits(2, minute) || !in.take(':') || !in.digits(2, second)) {
    return fail(kInvalidTimestamp);
  }
  // The month is tested before days_in_month uses it as an index; the order of these conditions
  // must stay.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return fail(kInvalidTimestamp);
  }
  std::uint32_t nanos = 0;
  if (in.take('.')) {
    unsigned digit = 0;
    if (!in.take_digit(digit)) return fail(kInvalidTimestamp);
    int count = 1;
    nanos = digit;
    while (in.take_digit(digit)) {
      // Digits past the ninth are consumed but not added, so a long fraction cannot overflow
      // nanos.
      if (count < 9) nanos = nanos * 10 + digit;
      ++count;
    }
    // Scales short fractions to nanoseconds: ".5" is 5 after one digit, then eight multiplications
    // make it 500'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  char zone = 0;
  if (!in.take_any("Zz+-", zone)) return fail(kInvalidTimestamp);
  if (zone == '+' || zone == '-') {
    unsigned off_hour = 0, off_minute = 0;
    if (!in.digits(2, off_hour) || !in.take(':') || !in.digits(2, off_minute) || off_hour > 23 ||
        off_minute > 59) {
      return fail(kInvalidTimestamp);
    }
    offset = static_cast<int>(off_hour * 60 + off_minute);
    if (zone == '-') offset = -offset;
  }
  if (!in.at_end()) return fail(kInvalidTimestamp);
  // A leap second :60 is simply one second past :59 here.
  const std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  Rfc3339Time parsed;
  // The text holds local time, so an offset east of UTC is subtracted: 08:00 at +08:00 is 00:00
  // UTC.
  parsed.utc = std::chrono::sys_seconds(seconds(local - static_cast<std::int64_t>(offset) * 60));
  parsed.nanoseconds = nanos;
  parsed.offset_minutes = offset;
  return parsed;
}

Result<NanoTime> parse_rfc3339(std::string_view text, bool allow_space) {
  Result<Rfc3339Time> parts = parse_rfc3339_parts(text, allow_space);
  if (!parts) return fail(parts.error());
  // Year 9999 in nanoseconds exceeds 64 bits, hence the wider type. The fraction is added before
  // the range check because the earliest valid instant has whole seconds that alone lie below the
  // minimum.
  const __int128 total = static_cast<__int128>(parts->utc.time_since_epoch().count()) * 1'000'000'000 +
                         parts->nanoseconds;
  if (total > std::numeric_limits<std::int64_t>::max() || total < std::numeric_limits<std::int64_t>::min()) {
    return fail(kTimestampOutOfRange);
  }
  return NanoTime(nanoseconds(static_cast<std::int64_t>(total)));
}

}  // namespace tessaryn
