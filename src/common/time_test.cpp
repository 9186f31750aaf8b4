/*
 * Checks the time formatters and parsers against literal texts, with FixedClock standing in where
 * a function reads a clock. Expected instants come mostly from the utc helper, which uses chrono's
 * own calendar and so does not share the hand-written day arithmetic under test. Tables of cases
 * drive most tests, first for formatting, then for accepted, refused and out-of-range input. The
 * last test joins both directions and feeds formatted text back to the parser.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>


namespace tessaryn {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A UTC instant from its calendar parts.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                             nanoseconds frac = 0ns) {
  // The sum is in nanoseconds, so the date must lie within the 64-bit nanosecond range, about 1677
  // to 2262. The implicit conversion on return compiles only where system_clock ticks at least
  // that finely.
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + frac;
}

TEST(Time, NowRfc3339CutsTheFractionOff) {
  // Rounding to the nearest second would give :10 here.
  FixedClock clock(utc(2026, 3, 1, 8, 5, 9, 999ms));
  EXPECT_EQ(now_rfc3339(clock), "2026-03-01T08:05:09Z");
  clock.set(utc(2026, 3, 1, 8, 5, 9, 999'999'999ns));
  EXPECT_EQ(now_rfc3339(clock), "2026-03-01T08:05:09Z");  // never rounded up
  // The epoch is the earliest instant now_rfc3339 accepts, so this must format and not abort.
  clock.set(system_clock::time_point{});
  EXPECT_EQ(now_rfc3339(clock), "1970-01-01T00:00:00Z");
}

TEST(Time, NowRfc3339ReadsTheSystemClock) {
  // The text carries whole seconds, so the lower bound is floored as well. With a start at 9.7 s,
  // the text would say 9 s and compare as earlier than the start.
  const auto before = floor<seconds>(system_clock::now());
  const std::string text = now_rfc3339();
  const auto after = system_clock::now();
  // A 'd' stands for one digit; the other characters must match as they are.
  const std::string_view pattern = "dddd-dd-ddTdd:dd:ddZ";
  // Must stop the test on a mismatch, since the loop below indexes text by the pattern's
  // positions.
  ASSERT_EQ(text.size(), pattern.size()) << text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == 'd') {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    } else {
      EXPECT_EQ(text[i], pattern[i]) << text;
    }
  }
  auto parsed = parse_rfc3339(text);
  ASSERT_TRUE(parsed);
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, after);
}

// EXPECT_DEATH runs the call in a child process and matches its stderr, so the abort does not end
// the test program.
TEST(TimeDeathTest, ClockBeforeEpochIsFatal) {
  // The nearest instant that must fail, one nanosecond before the accepted epoch.
  FixedClock clock(system_clock::time_point{} - 1ns);
  EXPECT_DEATH(now_rfc3339(clock), "system time before Unix epoch");
  clock.set(utc(1969, 7, 20, 20, 17));
  EXPECT_DEATH(now_rfc3339(clock), "system time before Unix epoch");
}

TEST(Time, FormatZForm) {
  struct Case {
    system_clock::time_point at;
    const char* text;
  };
  // Fractions must be dropped on both sides of 1970. The rows also cover a leap day, the turn of a
  // year, and March 1 of 1900, which was not a leap year.
  const Case cases[] = {
      {utc(2024, 5, 1, 8), "2024-05-01T08:00:00Z"},
      {utc(2024, 2, 29, 23, 59, 59, 500ms), "2024-02-29T23:59:59Z"},
      {utc(1999, 12, 31, 23, 59, 59), "1999-12-31T23:59:59Z"},
      {utc(2000, 1, 1), "2000-01-01T00:00:00Z"},
      {system_clock::time_point{} - 500ms, "1969-12-31T23:59:59Z"},  // cut toward the past
      {utc(1900, 3, 1), "1900-03-01T00:00:00Z"},
      {utc(2262, 4, 11, 23, 47, 16), "2262-04-11T23:47:16Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339_z(c.at), c.text);
  // Built in whole seconds from sys_days, because the utc helper would overflow in these years.
  EXPECT_EQ(format_rfc3339_z_seconds(sys_days(year(9999) / 12 / 31) + 86399s), "9999-12-31T23:59:59Z");
  // The first year with five digits, where the plus sign begins.
  EXPECT_EQ(format_rfc3339_z_seconds(sys_days(year(10000) / 1 / 1)), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_z_seconds(sys_days(year(0) / 1 / 1)), "0000-01-01T00:00:00Z");
}

TEST(Time, FormatOffsetForm) {
  const auto base = utc(2026, 3, 1, 8, 5, 9);
  struct Case {
    nanoseconds frac;
    const char* text;
  };
  // The rows cover the 3, 6 and 9 digit widths. The values of one unit show that leading zeros are
  // kept, and 500100us shows that six digits are used even when the last two are zero.
  const Case cases[] = {
      {0ns, "2026-03-01T08:05:09+00:00"},
      {500ms, "2026-03-01T08:05:09.500+00:00"},
      {1ms, "2026-03-01T08:05:09.001+00:00"},
      {999ms, "2026-03-01T08:05:09.999+00:00"},
      {123456us, "2026-03-01T08:05:09.123456+00:00"},
      {1us, "2026-03-01T08:05:09.000001+00:00"},
      {500100us, "2026-03-01T08:05:09.500100+00:00"},
      {1ns, "2026-03-01T08:05:09.000000001+00:00"},
      {123456789ns, "2026-03-01T08:05:09.123456789+00:00"},
      {999'999'999ns, "2026-03-01T08:05:09.999999999+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339_offset(base + c.frac), c.text);
  // The fraction counts forward from the earlier second: half a second before midnight is 23:59:59
  // plus .500.
  EXPECT_EQ(format_rfc3339_offset(system_clock::time_point{} - 500ms), "1969-12-31T23:59:59.500+00:00");
  FixedClock clock(base + 250ms);
  EXPECT_EQ(now_rfc3339_offset(clock), "2026-03-01T08:05:09.250+00:00");
}

TEST(Time, FormatInOffset) {
  const auto at = sys_seconds(floor<seconds>(utc(2024, 5, 1, 2)).time_since_epoch());
  EXPECT_EQ(format_rfc3339_in_offset(at, 0), "2024-05-01T02:00:00Z");
  EXPECT_EQ(format_rfc3339_in_offset(at, 480), "2024-05-01T10:00:00+08:00");
  // 02:00 less 330 minutes is 20:30 on the day before, so the month changes too.
  EXPECT_EQ(format_rfc3339_in_offset(at, -330), "2024-04-30T20:30:00-05:30");
  // The largest offset the parser accepts, 1439 minutes, moves 02:00 to 01:59 on the next day.
  EXPECT_EQ(format_rfc3339_in_offset(at, 23 * 60 + 59), "2024-05-02T01:59:00+23:59");
}

// One accepted text with the instant and the offset it must give. The offset is checked apart
// because texts with different offsets can name the same instant.
struct ParseCase {
  const char* text;
  system_clock::time_point utc;
  int offset_minutes;
};

TEST(Time, ParseAccepts) {
  // Several offset rows cross a day, month or year border: 03:00 on March 1 at +08:00 is 19:00 on
  // February 29. The last two rows are the exact ends of the 64-bit nanosecond range, where a
  // single nanosecond more would be refused.
  const ParseCase cases[] = {
      {"2024-01-01T08:00:00.5+08:00", utc(2024, 1, 1, 0, 0, 0, 500ms), 480},
      {"2024-05-01T08:00:00Z", utc(2024, 5, 1, 8), 0},
      {"2024-05-01t08:00:00z", utc(2024, 5, 1, 8), 0},
      {"2024-05-01T08:00:00+00:00", utc(2024, 5, 1, 8), 0},
      {"2024-05-01T08:00:00-00:00", utc(2024, 5, 1, 8), 0},
      {"2023-12-31T20:00:00-05:00", utc(2024, 1, 1, 1), -300},    // crosses into the next day
      {"2024-03-01T01:30:00-05:45", utc(2024, 3, 1, 7, 15), -345},
      {"2024-01-01T03:00:00+08:00", utc(2023, 12, 31, 19), 480},  // back into the last year
      {"2024-03-01T03:00:00+08:00", utc(2024, 2, 29, 19), 480},   // back to a leap day
      {"2024-01-01T00:00:00-23:59", utc(2024, 1, 1, 23, 59), -1439},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29), 0},
      {"2000-02-29T12:00:00Z", utc(2000, 2, 29, 12), 0},
      {"2024-04-30T23:59:59Z", utc(2024, 4, 30, 23, 59, 59), 0},
      {"1969-12-31T23:59:59.999999999Z", system_clock::time_point{} - 1ns, 0},
      {"1970-01-01T00:00:00Z", system_clock::time_point{}, 0},
      {"2024-05-01T08:00:00.1Z", utc(2024, 5, 1, 8, 0, 0, 100ms), 0},
      {"2024-05-01T08:00:00.000000001Z", utc(2024, 5, 1, 8, 0, 0, 1ns), 0},
      {"2024-05-01T08:00:00.123456789987Z", utc(2024, 5, 1, 8, 0, 0, 123456789ns), 0},  // cut to ns
      {"2024-05-01T08:00:00.000Z", utc(2024, 5, 1, 8), 0},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1), 0},  // a leap second counts as the next second
      {"2016-12-31T23:59:60.5Z", utc(2017, 1, 1, 0, 0, 0, 500ms), 0},
      {"2017-01-01T07:59:60+08:00", utc(2017, 1, 1), 480},
      {"1677-09-21T00:12:43.145224192Z", system_clock::time_point(nanoseconds(INT64_MIN)), 0},
      {"2262-04-11T23:47:16.854775807Z", system_clock::time_point(nanoseconds(INT64_MAX)), 0},
  };
  for (const ParseCase& c : cases) {
    // Adds the text to any failure message, as the loop's line number is the same for all rows.
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.utc);
    // Parsed a second time because parse_rfc3339 returns the instant alone, without the offset.
    auto parts = parse_rfc3339_parts(c.text);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->offset_minutes, c.offset_minutes);
    // Compared as integers: chrono sums overflow at the ends of the nanosecond range.
    std::int64_t whole = c.utc.time_since_epoch().count() / 1'000'000'000;
    std::int64_t frac = c.utc.time_since_epoch().count() % 1'000'000'000;
    // Makes the same split as the parser: one nanosecond before the epoch divides into 0 and -1,
    // which becomes second -1 with 999'999'999 ns.
    if (frac < 0) {
      frac += 1'000'000'000;
      whole -= 1;
    }
    EXPECT_EQ(parts->utc.time_since_epoch().count(), whole);
    EXPECT_EQ(static_cast<std::int64_t>(parts->nanoseconds), frac);
  }
}

TEST(Time, ParseRefuses) {
  // Each row must fail as a syntax or field range error, whichever check meets it first.
  const char* refused[] = {
      "",
      "2024-05-01",                      // date only
      "2024-05-01T08:00:00",             // missing offset
      "2024-05-01T08:00Z",               // missing seconds
      "2023-02-29T00:00:00Z",            // not a leap year
      "1900-02-29T00:00:00Z",            //
      "2024-02-30T00:00:00Z",            //
      "2024-04-31T00:00:00Z",            //
      "2024-13-01T00:00:00Z",            //
      "2024-00-10T00:00:00Z",            //
      "2024-01-00T00:00:00Z",            //
      "2024-01-32T00:00:00Z",            //
      "2024-01-01T24:00:00Z",            // hour 24
      "2024-01-01T23:60:00Z",            // minute 60
      "2024-01-01T23:59:61Z",            // second 61
      "2024-01-01 08:00:00Z",            // space only when allowed
      "2024-01-01_08:00:00Z",            //
      "2024-01-01T08:00:00Zx",           // trailing garbage
      "2024-01-01T08:00:00Z ",           //
      " 2024-01-01T08:00:00Z",           //
      "2024-01-01T08:00:00+08:00:00",    //
      "2024-01-01T08:00:00ZZ",           //
      "2024-01-01T08:00:00.Z",           // fraction without digits
      "2024-01-01T08:00:00,5Z",          // comma fraction
      "2024-01-01T08:00:00.5",           // fraction, no offset
      "2024-01-01T08:00:00+8:00",        // offset forms
      "2024-01-01T08:00:00+08",          //
      "2024-01-01T08:00:00+0800",        //
      "2024-01-01T08:00:00+24:00",       //
      "2024-01-01T08:00:00+08:60",       //
      "2024-01-01T08:00:00UTC",          //
      "2024-1-01T08:00:00Z",             // field widths
      "24-01-01T08:00:00Z",              //
      "2024-01-01T8:00:00Z",             //
      "+2024-01-01T08:00:00Z",           //
      "2024/01/01T08:00:00Z",            //
      "2024-01-01T08:00:00\xef\xbc\xba", // full-width Z
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "invalid RFC 3339 timestamp");
    // Allowing a space must not loosen any other rule. Rows that contain a space are left out,
    // since "2024-01-01 08:00:00Z" becomes valid with the flag.
    if (std::string_view(text).find(' ') == std::string_view::npos) {
      EXPECT_FALSE(parse_rfc3339(text, true));
    }
  }
}

TEST(Time, ParseSpaceOnlyWhenAllowed) {
  // The same text is refused here and accepted below, so the flag alone makes the difference.
  EXPECT_FALSE(parse_rfc3339("2024-05-01 10:00:00.750+08:00"));
  auto parts = parse_rfc3339_parts("2024-05-01 10:00:00.750+08:00", true);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->nanoseconds, 750'000'000u);
  EXPECT_EQ(parts->offset_minutes, 480);
  // As imports rewrite timestamps: whole seconds in the text's own offset.
  EXPECT_EQ(format_rfc3339_in_offset(parts->utc, parts->offset_minutes), "2024-05-01T10:00:00+08:00");
  auto z = parse_rfc3339_parts("2024-05-01T02:00:00.5Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(format_rfc3339_in_offset(z->utc, z->offset_minutes), "2024-05-01T02:00:00Z");
  // The separator takes exactly one space; the second one then stands where the hour's first digit
  // must be.
  EXPECT_FALSE(parse_rfc3339("2024-05-01  10:00:00Z", true));
}

TEST(Time, ParseOutOfTheNanosecondRange) {
  // The first two rows lie one nanosecond beyond either end of the range; the others are the first
  // and last years that four digits can write.
  const char* outside[] = {
      "1677-09-21T00:12:43.145224191Z",
      "2262-04-11T23:47:16.854775808Z",
      "9999-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z",
  };
  for (const char* text : outside) {
    SCOPED_TRACE(text);
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "RFC 3339 timestamp out of range");
    // The parts still read, for callers that work in seconds.
    auto parts = parse_rfc3339_parts(text);
    ASSERT_TRUE(parts);
  }
  // Whole seconds in 64 bits hold these years easily, so the trip through the parts loses nothing.
  EXPECT_EQ(format_rfc3339_z_seconds(parse_rfc3339_parts("9999-12-31T23:59:59Z")->utc), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339_z_seconds(parse_rfc3339_parts("0000-01-01T00:00:00Z")->utc), "0000-01-01T00:00:00Z");
}

TEST(Time, FormatThenParseRoundTrips) {
  const system_clock::time_point points[] = {
      utc(2026, 3, 1, 8, 5, 9, 999ms),
      utc(2024, 2, 29, 23, 59, 59, 123456789ns),
      utc(2024, 12, 31, 23, 59, 59, 1us),
      utc(1970, 1, 1),
      system_clock::time_point{} - 1ns,
      utc(1901, 1, 1, 0, 0, 0, 1ns),
      utc(2100, 3, 1, 12, 0, 0, 500ms),
      system_clock::time_point(nanoseconds(INT64_MAX)),
      system_clock::time_point(nanoseconds(INT64_MIN)),
  };
  for (const auto& at : points) {
    const std::string offset_form = format_rfc3339_offset(at);
    SCOPED_TRACE(offset_form);
    // The offset form writes the fraction exactly, so equality holds to the nanosecond, at both
    // ends of the range too.
    EXPECT_EQ(parse_rfc3339(offset_form).value(), at);
    const auto whole = parse_rfc3339_parts(format_rfc3339_z(at));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->nanoseconds, 0u);
    // Both forms must show the same whole second. Before 1970 this fails if one of them cuts
    // toward zero instead of toward the past.
    EXPECT_EQ(whole->utc, parse_rfc3339_parts(offset_form)->utc);
  }
  // The whole second shown here begins before the earliest nanosecond time point, so it can be
  // reached only by way of seconds.
  EXPECT_EQ(format_rfc3339_z(system_clock::time_point(nanoseconds(INT64_MIN))), "1677-09-21T00:12:43Z");
  // Every day of a leap and a common year, and back.
  for (int y : {2023, 2024}) {
    // The bounds are sys_days, so adding one day at a time visits 365 and then 366 dates, February
    // 29 included.
    for (auto d = sys_days(year(y) / 1 / 1); d < sys_days(year(y + 1) / 1 / 1); d += days(1)) {
      // Hour, minute and second all differ, so mixing them up in one direction would show.
      const auto at = system_clock::time_point(d) + 13h + 7min + 42s;
      EXPECT_EQ(parse_rfc3339(format_rfc3339_z(at)).value(), at);
    }
  }
}

}  // namespace
}  // namespace tessaryn
