#pragma once
// Six-field cron schedules, seconds first:
//     second minute hour day-of-month month day-of-week
// Each field takes "*", a number, a range "a-b", a list "a,b,c" and steps "*/n", "a/n"
// (from a to the end of the field) and "a-b/n". Day of month and day of week also take
// "?" (any). Months may be named JAN..DEC and week days SUN..SAT (any case); week days
// count from Sunday = 0 (7 is taken as Sunday too). A day must match both the
// day-of-month and the day-of-week field.
//
// Occurrences are computed in the machine's local time:
//  - a wall-clock time that does not exist (the hour skipped when summer time begins)
//    is never an occurrence: the schedule fires at its next existing match;
//  - a wall-clock time that occurs twice (the hour repeated when summer time ends)
//    fires once, at its first occurrence, when the hour field names particular hours;
//    with "*" in the hour field both passes of the repeated hour are real hours and
//    both fire.
#include <bitset>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vexo {

class CronError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CronSchedule {
public:
    // Throws CronError with a message naming the fault.
    static CronSchedule parse(const std::string& text);

    // The first matching second strictly after `after` (seconds since 1970), or -1 when
    // nothing matches within the next ten years (e.g. 30 February).
    int64_t next(int64_t after) const;

    // Whether the local time of t matches every field.
    bool matches(int64_t t) const;

private:
    std::bitset<60> seconds;
    std::bitset<60> minutes;
    std::bitset<24> hours;
    std::bitset<32> daysOfMonth;  // 1..31
    std::bitset<13> months;       // 1..12
    std::bitset<7> daysOfWeek;    // 0 = Sunday
    bool allHours = false;
};

}  // namespace vexo
