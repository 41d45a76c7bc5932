/*
 * Turns a six-field text into one bit set per field and searches those sets for matching local
 * times. parse upper-cases the text, cuts it at white space and lets parseField set the bits, with
 * parseValue reading single numbers and names; a fault leaves as a CronError. next walks forward
 * from a given second and jumps over whole months, days, hours or minutes that cannot match.
 * matches tests one second against the same sets.
 */
#include "data/CronSchedule.h"

#include <cctype>
#include <ctime>
#include <sstream>
#include <vector>

namespace vexo {

namespace {

const char* const kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const char* const kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct FieldSpec {
    const char* name;
    int min;
    int max;
    bool allowAny;       // "?"
    bool weekDays;       // SUN..SAT, 7 = Sunday
    bool monthNames;     // JAN..DEC
};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Keeps empty pieces, so "1,,2" gives three and parseField can reject the middle one.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// Names are compared in upper case, which parse has already applied. JAN gives 1 because months
// count from 1, SUN gives 0.
int parseValue(const std::string& text, const FieldSpec& f) {
    if (text.empty()) throw CronError(std::string("empty value in the ") + f.name + " field");
    if (f.monthNames || f.weekDays) {
        const char* const* names = f.monthNames ? kMonthNames : kDayNames;
        const int n = f.monthNames ? 12 : 7;
        for (int i = 0; i < n; ++i)
            if (text == names[i]) return f.monthNames ? i + 1 : i;
    }
    int v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            throw CronError("invalid value '" + text + "' in the " + f.name + " field");
        v = v * 10 + (c - '0');
        // Checked inside the loop, so v is at most 1000 before the next multiplication and a long
        // run of digits cannot overflow.
        if (v > 1000) throw CronError("value '" + text + "' out of range in the " + f.name + " field");
    }
    // The 7 is folded to 0 by the modulo in parseField, so "5-7" passes the order check and sets
    // days 5, 6 and 0.
    const int max = f.weekDays ? 7 : f.max;  // 7 is Sunday as well
    if (v < f.min || v > max)
        throw CronError("value '" + text + "' out of range in the " + f.name + " field");
    return v;
}

template <size_t N>
void parseField(const std::string& text, const FieldSpec& f, std::bitset<N>& bits, bool& all) {
    all = false;
    if (text == "?") {
        if (!f.allowAny) throw CronError(std::string("'?' is not allowed in the ") + f.name + " field");
        for (int v = f.min; v <= f.max; ++v) bits.set(static_cast<size_t>(v));
        all = true;
        return;
    }
    for (const std::string& item : split(text, ',')) {
        if (item.empty()) throw CronError(std::string("empty list entry in the ") + f.name + " field");
        std::string range = item;
        int step = 1;
        const auto slash = item.find('/');
        if (slash != std::string::npos) {
            range = item.substr(0, slash);
            const std::string stepText = item.substr(slash + 1);
            // At most four digits reach stoi, which keeps the number within int.
            if (stepText.empty() || stepText.find_first_not_of("0123456789") != std::string::npos ||
                stepText.size() > 4)
                throw CronError("invalid step '" + stepText + "' in the " + f.name + " field");
            step = std::stoi(stepText);
            if (step <= 0) throw CronError(std::string("step 0 in the ") + f.name + " field");
        }
        int first, last;
        if (range == "*") {
            first = f.min;
            last = f.max;
            if (slash == std::string::npos && split(text, ',').size() == 1) all = true;
        } else {
            const auto dash = range.find('-');
            if (dash != std::string::npos) {
                first = parseValue(range.substr(0, dash), f);
                last = parseValue(range.substr(dash + 1), f);
                if (first > last)
                    throw CronError("range '" + range + "' runs backwards in the " + f.name + " field");
            } else {
                first = parseValue(range, f);
                // A single value with a step runs to the end of the field: "10/15" in the minute
                // field sets 10, 25, 40 and 55.
                last = slash != std::string::npos ? f.max : first;
            }
        }
        for (int v = first; v <= last; v += step) bits.set(static_cast<size_t>(f.weekDays ? v % 7 : v));
    }
}

std::tm localTm(int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

// Local midnight of the given calendar day (normalised by mktime), as seconds.
int64_t localMidnight(int year, int mon, int mday) {
    std::tm tm{};
    tm.tm_year = year;
    tm.tm_mon = mon;
    tm.tm_mday = mday;
    // With -1 mktime works out for itself whether summer time applies. next relies on its carrying
    // over: month 12 becomes January of the next year, 32 January becomes 1 February.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace

CronSchedule CronSchedule::parse(const std::string& text) {
    std::istringstream in(upper(text));
    std::vector<std::string> fields;
    std::string f;
    while (in >> f) fields.push_back(f);
    if (fields.size() != 6)
        throw CronError("a cron expression has 6 fields (second minute hour day month weekday), found " +
                        std::to_string(fields.size()));
    static const FieldSpec specs[6] = {
        {"second", 0, 59, false, false, false},      {"minute", 0, 59, false, false, false},
        {"hour", 0, 23, false, false, false},        {"day-of-month", 1, 31, true, false, false},
        {"month", 1, 12, false, false, true},        {"day-of-week", 0, 6, true, true, false}};
    CronSchedule s;
    bool all = false;
    parseField(fields[0], specs[0], s.seconds, all);
    parseField(fields[1], specs[1], s.minutes, all);
    // The hour flag is the one that is kept, because next treats a repeated hour differently when
    // the field is "*".
    parseField(fields[2], specs[2], s.hours, s.allHours);
    parseField(fields[3], specs[3], s.daysOfMonth, all);
    parseField(fields[4], specs[4], s.months, all);
    parseField(fields[5], specs[5], s.daysOfWeek, all);
    return s;
}

// Looks at the fields alone, so it is also true in the second pass of a repeated hour that next
// passes over.
bool CronSchedule::matches(int64_t t) const {
    const std::tm tm = localTm(t);
    return months.test(static_cast<size_t>(tm.tm_mon + 1)) && daysOfMonth.test(static_cast<size_t>(tm.tm_mday)) &&
           daysOfWeek.test(static_cast<size_t>(tm.tm_wday)) && hours.test(static_cast<size_t>(tm.tm_hour)) &&
           minutes.test(static_cast<size_t>(tm.tm_min)) && seconds.test(static_cast<size_t>(tm.tm_sec));
}

int64_t CronSchedule::next(int64_t after) const {
    // Ten years also span the eight-year gap between leap days around 2100.
    const int64_t limit = after + int64_t(10) * 366 * 24 * 3600;
    int64_t t = after + 1;
    while (t <= limit) {
        const std::tm tm = localTm(t);
        int64_t nt;
        // Tested from the largest unit to the smallest. A jump lands on the start of the next
        // unit, so no match in between is passed over.
        if (!months.test(static_cast<size_t>(tm.tm_mon + 1))) {
            nt = localMidnight(tm.tm_year, tm.tm_mon + 1, 1);
        } else if (!daysOfMonth.test(static_cast<size_t>(tm.tm_mday)) ||
                   !daysOfWeek.test(static_cast<size_t>(tm.tm_wday))) {
            nt = localMidnight(tm.tm_year, tm.tm_mon, tm.tm_mday + 1);
        } else if (!hours.test(static_cast<size_t>(tm.tm_hour))) {
            // At 10:25:40 this adds 3600 - 1500 - 40 = 2060 seconds and reaches 11:00:00. Adding
            // elapsed seconds keeps both passes of a repeated hour apart.
            nt = t + (3600 - tm.tm_min * 60 - tm.tm_sec);
        } else if (!minutes.test(static_cast<size_t>(tm.tm_min))) {
            nt = t + (60 - tm.tm_sec);
        } else if (!seconds.test(static_cast<size_t>(tm.tm_sec))) {
            nt = t + 1;
        } else {
            // The second pass of an hour repeated when summer time ends: a schedule of
            // particular hours already fired during the first pass.
            if (!allHours && tm.tm_isdst == 0) {
                const std::tm before = localTm(t - 3600);
                // 02:00 standard time, with 02:00 summer time one hour earlier, is a second pass;
                // the rest of that hour is left out.
                if (before.tm_isdst > 0 && before.tm_hour == tm.tm_hour) {
                    nt = t + (3600 - tm.tm_min * 60 - tm.tm_sec);
                    t = nt > t ? nt : t + 1;
                    continue;
                }
            }
            return t;
        }
        // Moves on by at least one second even if mktime fails with -1, so the loop ends.
        t = nt > t ? nt : t + 1;
    }
    return -1;
}

}  // namespace vexo
