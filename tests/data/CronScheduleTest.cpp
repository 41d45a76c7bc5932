/*
 * Checks how a six-field cron text, seconds first, is parsed and turned into the next moment it
 * fires. Moments go in and come out as UTC seconds, while the fields are matched against local
 * time, so each table row names the zone it runs in. ZoneGuard switches the zone of the whole
 * process for that row, which means these checks must not run beside other threads that convert
 * times. Results are compared as readable text so that a failure shows two dates instead of two
 * large numbers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "data/CronSchedule.h"

namespace vexo {
namespace {

// Sets the process time zone for one test and restores UTC afterwards.
struct ZoneGuard {
    explicit ZoneGuard(const char* tz) {
        setenv("TZ", tz, 1);
        // The C library reads TZ again here. Without this call localtime_r may go on using the
        // earlier zone.
        tzset();
    }
    ~ZoneGuard() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Central European rules (as Europe/Madrid), written out so no zone database is needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Builds a moment from calendar fields. timegm ignores TZ, so the moments in the tables mean the
// same whichever zone is set. The tm fields count years from 1900 and months from 0, hence the two
// subtractions.
int64_t utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<int64_t>(timegm(&tm));
}

std::string show(int64_t t) {
    // Any negative moment counts as no occurrence, which lets the -1 in the table compare equal as
    // text.
    if (t < 0) return "never";
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

struct NextCase {
    const char* zone;
    const char* cron;
    // This moment is excluded from the search: a schedule that fires exactly here gives the
    // following occurrence.
    int64_t after;
    int64_t expected;  // -1: never
    const char* why;
};

TEST(CronSchedule, NextOccurrenceTable) {
    // Some rows worked out: "5-10/2" allows minutes 5, 7 and 9, so 12:06 leads to 12:07. "50/5"
    // allows 50 and 55, so 12:56 leads to 13:50. For "13 * FRI" both day fields must fit; if
    // either were enough, Friday 6 January 2023 would come first. In TZ notation "UTC+1" lies one
    // hour behind UTC, so 11:15 local time is 12:15 UTC.
    const NextCase cases[] = {
        {"UTC", "*/10 * * * * *", utc(2024, 5, 6, 12, 0, 3), utc(2024, 5, 6, 12, 0, 10), "step in seconds"},
        {"UTC", "*/10 * * * * *", utc(2024, 5, 6, 12, 0, 10), utc(2024, 5, 6, 12, 0, 20), "strictly after"},
        {"UTC", "0 30 23 * * *", utc(2024, 5, 6, 23, 30, 0), utc(2024, 5, 7, 23, 30, 0), "next day"},
        {"UTC", "15,45 * * * * *", utc(2024, 5, 6, 12, 0, 15), utc(2024, 5, 6, 12, 0, 45), "list"},
        {"UTC", "0 5-10/2 * * * *", utc(2024, 5, 6, 12, 6, 0), utc(2024, 5, 6, 12, 7, 0), "range with step"},
        {"UTC", "0 50/5 * * * *", utc(2024, 5, 6, 12, 56, 0), utc(2024, 5, 6, 13, 50, 0), "a/n runs to the end"},
        {"UTC", "0 0 0 31 * *", utc(2023, 4, 15, 0, 0, 0), utc(2023, 5, 31, 0, 0, 0), "April has no 31st"},
        {"UTC", "0 0 0 1 1 *", utc(2023, 12, 31, 23, 59, 59), utc(2024, 1, 1, 0, 0, 0), "year end"},
        {"UTC", "0 0 12 29 2 *", utc(2023, 3, 1, 0, 0, 0), utc(2024, 2, 29, 12, 0, 0), "leap day"},
        {"UTC", "0 0 12 29 FEB ?", utc(2024, 2, 29, 12, 0, 0), utc(2028, 2, 29, 12, 0, 0), "next leap year"},
        {"UTC", "0 0 0 28-31 2 *", utc(2100, 2, 28, 0, 0, 0), utc(2101, 2, 28, 0, 0, 0), "2100 is no leap year"},
        {"UTC", "0 0 0 30 2 *", utc(2024, 1, 1, 0, 0, 0), -1, "30 February never comes"},
        {"UTC", "0 0 9 * * MON-FRI", utc(2023, 11, 18, 10, 0, 0), utc(2023, 11, 20, 9, 0, 0), "week days"},
        {"UTC", "0 0 0 * * 7", utc(2023, 11, 15, 0, 0, 0), utc(2023, 11, 19, 0, 0, 0), "7 is Sunday"},
        {"UTC", "0 0 0 * * 0", utc(2023, 11, 15, 0, 0, 0), utc(2023, 11, 19, 0, 0, 0), "0 is Sunday"},
        {"UTC", "0 0 0 13 * FRI", utc(2023, 1, 1, 0, 0, 0), utc(2023, 1, 13, 0, 0, 0), "day and weekday both"},
        {"UTC", "0 0 0 1 jan,jul ?", utc(2023, 2, 1, 0, 0, 0), utc(2023, 7, 1, 0, 0, 0), "month names"},
        {"UTC", "0 0 0 31 DEC *", utc(2023, 12, 31, 0, 0, 0), utc(2024, 12, 31, 0, 0, 0), "last day of year"},
        {"UTC+1", "0 15 11 * * *", utc(2024, 5, 6, 0, 0, 0), utc(2024, 5, 6, 12, 15, 0), "fields in local time"},
        // Summer time begins: 31 March 2024, 02:00 CET becomes 03:00 CEST.
        {kCentralEurope, "0 30 2 * * *", utc(2024, 3, 30, 23, 0, 0), utc(2024, 4, 1, 0, 30, 0),
         "02:30 does not exist that day"},
        {kCentralEurope, "0 0 * * * *", utc(2024, 3, 31, 0, 30, 0), utc(2024, 3, 31, 1, 0, 0),
         "from 01:30 CET the next hour is 03:00 CEST"},
        // Summer time ends: 27 October 2024, 03:00 CEST becomes 02:00 CET.
        {kCentralEurope, "0 30 2 * * *", utc(2024, 10, 26, 22, 0, 0), utc(2024, 10, 27, 0, 30, 0),
         "first 02:30"},
        {kCentralEurope, "0 30 2 * * *", utc(2024, 10, 27, 0, 30, 0), utc(2024, 10, 28, 1, 30, 0),
         "the repeated 02:30 does not fire again"},
        {kCentralEurope, "0 0,30 * * * *", utc(2024, 10, 27, 0, 30, 0), utc(2024, 10, 27, 1, 0, 0),
         "every half hour keeps firing in the repeated hour"},
    };
    for (const auto& c : cases) {
        // The guard must exist before the schedule is parsed and searched, and it ends with the
        // loop body, so the next row starts from UTC again.
        ZoneGuard zone(c.zone);
        SCOPED_TRACE(std::string(c.cron) + " in " + c.zone + ": " + c.why);
        const auto schedule = CronSchedule::parse(c.cron);
        EXPECT_EQ(show(schedule.next(c.after)), show(c.expected));
    }
}

TEST(CronSchedule, InvalidTextsThrowWithAMessage) {
    // The list covers a wrong number of fields, values just outside each range, a zero or absent
    // step, a reversed range, an empty list entry and an unknown month name. A question mark is
    // refused for seconds, although the table above uses it for the weekday.
    const char* bad[] = {"",
                         "* * * * *",
                         "* * * * * * *",
                         "60 * * * * *",
                         "* 60 * * * *",
                         "* * 24 * * *",
                         "0 0 0 0 * *",
                         "0 0 0 32 * *",
                         "0 0 0 * 13 *",
                         "0 0 0 * * 8",
                         "a * * * * *",
                         "*/0 * * * * *",
                         "*/ * * * * *",
                         "? * * * * *",
                         "5-1 * * * * *",
                         "1,,2 * * * * *",
                         "0 0 0 * FOO *",
                         "-1 * * * * *"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        try {
            CronSchedule::parse(text);
            // Reached only when parse returned normally. The failure is recorded without leaving
            // the test, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const CronError& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
}

TEST(CronSchedule, MatchesInLocalTime) {
    // In TZ notation "UTC-2" lies two hours ahead of UTC, so 10:00 local time is 08:00 UTC, and
    // 10:00 UTC is already noon.
    ZoneGuard zone("UTC-2");
    const auto s = CronSchedule::parse("0 0 10 * * *");
    EXPECT_TRUE(s.matches(utc(2024, 5, 6, 8, 0, 0)));
    EXPECT_FALSE(s.matches(utc(2024, 5, 6, 10, 0, 0)));
}

}  // namespace
}  // namespace vexo
