/*
 * Checks the conversions between seconds since 1970, calendar fields and text, in UTC and in a
 * zone one hour to the east. ZoneGuard switches the zone of the whole process for the length of a
 * test, so the expected hours do not depend on the machine's own setting.
 */
#include "core/DateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vexo {
namespace {

// Sets TZ for one test and restores UTC after it.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) { set(tz); }
    ~ZoneGuard() { set("UTC"); }

private:
    // Changing TZ alone is not enough: tzset makes the C library take up the new value.
    static void set(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
};

constexpr std::int64_t kT = 1700000000;  // 2023-11-14 22:13:20 UTC, a Tuesday

TEST(DateTime, FieldsAndTextInUtc) {
    ZoneGuard utc("UTC");
    // The weekday counts from 0 for Sunday and the day of the year from 1, so 31 December of the
    // leap year 2000 is a Sunday with day 366.
    struct Case { std::int64_t t; const char* text; int y, mo, d, h, mi, s, wd, yd; };
    const Case cases[] = {
        {0, "19700101T000000", 1970, 1, 1, 0, 0, 0, 4, 1},
        {-5, "19700101T000000", 1970, 1, 1, 0, 0, 0, 4, 1},  // negative counts as 0
        {kT, "20231114T221320", 2023, 11, 14, 22, 13, 20, 2, 318},
        {951782400, "20000229T000000", 2000, 2, 29, 0, 0, 0, 2, 60},
        {978220800, "20001231T000000", 2000, 12, 31, 0, 0, 0, 0, 366},
    };
    for (const Case& c : cases) {
        DateTime dt(c.t);
        EXPECT_EQ(dt.getText(), c.text);
        EXPECT_EQ(dt.getTime(), c.t < 0 ? 0 : c.t);
        EXPECT_EQ(dt.getYear(), c.y);
        EXPECT_EQ(dt.getMonth(), c.mo);
        EXPECT_EQ(dt.getDay(), c.d);
        EXPECT_EQ(dt.getHour(), c.h);
        EXPECT_EQ(dt.getMinute(), c.mi);
        EXPECT_EQ(dt.getSecond(), c.s);
        EXPECT_EQ(dt.getWeekDay(), c.wd);
        EXPECT_EQ(dt.getYearDay(), c.yd) << c.text;
    }
}

TEST(DateTime, OtherConstructors) {
    ZoneGuard utc("UTC");
    DateTime empty;
    // An empty DateTime has a text of zeros, although its time is 0 and its day is 1.
    EXPECT_EQ(empty.getText(), "00000000T000000");
    EXPECT_EQ(empty.getTime(), 0);
    EXPECT_EQ(empty.getDay(), 1);
    EXPECT_EQ(DateTime(std::string("20231114T221320")).getTime(), kT);
    // Unreadable text and dates before 1970 both end as time 0, so the result does not tell them
    // apart.
    EXPECT_EQ(DateTime(std::string("not-a-date-time")).getTime(), 0);
    EXPECT_EQ(DateTime(std::string("19691231T235959")).getTime(), 0);
    EXPECT_EQ(DateTime(std::string("garbage")).getTime(), 0);
    std::tm tm{};
    // In std::tm years count from 1900 and months from 0, so 123 and 10 mean November 2023.
    tm.tm_year = 123; tm.tm_mon = 10; tm.tm_mday = 14; tm.tm_hour = 22; tm.tm_min = 13; tm.tm_sec = 20;
    tm.tm_isdst = -1;
    EXPECT_EQ(DateTime(tm).getText(), "20231114T221320");
}

TEST(DateTime, FormatTimeKnowsOnlySixConversions) {
    ZoneGuard utc("UTC");
    struct Case { const char* format; const char* expected; };
    // Other conversions vanish without a trace, including a doubled percent sign and a lone one at
    // the end.
    const Case cases[] = {
        {"%Y-%m-%d %H:%M:%S", "2023-11-14 22:13:20"},
        {"%Y%m%dT%H%M%S", "20231114T221320"},
        {"%a%b%Z", ""},
        {"x%%y%", "xy"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(formatTime(kT, c.format), c.expected) << c.format;
    // Output is cut at 255 characters.
    EXPECT_EQ(formatTime(kT, std::string(300, 'a')).size(), 255u);
}

TEST(DateTime, MessageTimestampsAreUtcWithTruncatedMilliseconds) {
    using namespace std::chrono;
    const auto base = system_clock::time_point(seconds(kT));
    // POSIX zone strings count westward, so -1 lies east of UTC.
    ZoneGuard east("XXX-1");  // one hour east of UTC: message times must not move
    // The parts add up to 7.9999 ms, which rounding would turn into 008.
    EXPECT_EQ(formatTimestampMillis(base + milliseconds(7) + microseconds(999) + nanoseconds(900)),
              "20231114T221320.007");
    EXPECT_EQ(formatTimestampMillis(base), "20231114T221320.000");
    EXPECT_EQ(formatTimestampMillis(kT * 1000 + 999), "20231114T221320.999");
    // One millisecond before 1970 belongs to the previous second, with 999 ms; unlike DateTime,
    // negative times are not raised to 0.
    EXPECT_EQ(formatTimestampMillis(std::int64_t{-1}), "19691231T235959.999");
    // Local form (insertion times of the SQLite queue) follows the zone.
    EXPECT_EQ(formatLocalTimestampMillis(base + milliseconds(7)), "20231114T231320.007");
    EXPECT_EQ(formatTime(kT, "%H"), "23");
    EXPECT_EQ(DateTime(kT).getHour(), 23);
}

}  // namespace
}  // namespace vexo
