#pragma once
// Date and time values in the gateway's compact text form "%Y%m%dT%H%M%S".
// DateTime and formatTime work in the machine's local time; message timestamps
// (formatTimestampMillis) are UTC.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace vexo {

class DateTime {
public:
    // Time 0, broken-down time all zero except day 1 and DST flag -1, text "00000000T000000".
    DateTime();
    // Seconds since 1970-01-01 00:00:00 UTC; a negative value counts as 0.
    explicit DateTime(std::int64_t secondsSinceEpoch);
    // From a local broken-down time.
    explicit DateTime(const std::tm& localTime);
    // From "%Y%m%dT%H%M%S" (local time); "not-a-date-time" and times before 1970 give 0.
    explicit DateTime(const std::string& text);

    std::int64_t getTime() const { return time_; }
    const std::tm& getTm() const { return tm_; }
    const std::string& getText() const { return text_; }

    int getYear() const { return tm_.tm_year + 1900; }
    int getMonth() const { return tm_.tm_mon + 1; }
    int getDay() const { return tm_.tm_mday; }
    int getHour() const { return tm_.tm_hour; }
    int getMinute() const { return tm_.tm_min; }
    int getSecond() const { return tm_.tm_sec; }
    int getWeekDay() const { return tm_.tm_wday; }
    int getYearDay() const { return tm_.tm_yday + 1; }

    static DateTime now();

private:
    void setFrom(std::int64_t seconds);

    std::int64_t time_ = 0;
    std::tm tm_{};
    std::string text_;
};

// Formats seconds since 1970 in local time. Understands %Y %m %d %H %M %S; any other
// "%x" writes nothing; other characters are copied. At most 255 characters.
std::string formatTime(std::int64_t secondsSinceEpoch, const std::string& format);

// Message timestamp "yyyymmddTHHMMSS.fff" in UTC, milliseconds truncated.
std::string formatTimestampMillis(std::chrono::system_clock::time_point tp);
// The same for signed milliseconds since 1970-01-01 00:00:00 UTC.
std::string formatTimestampMillis(std::int64_t millisSinceEpoch);
// The same form in the machine's local time (insertion times of the SQLite queue).
std::string formatLocalTimestampMillis(std::chrono::system_clock::time_point tp);
std::string formatLocalTimestampMillis(std::int64_t millisSinceEpoch);

// Milliseconds since 1970-01-01 00:00:00 UTC of the system clock.
std::int64_t nowMillis();

}  // namespace vexo
