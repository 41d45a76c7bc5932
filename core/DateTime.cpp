/*
 * Turns seconds or milliseconds since 1970 into local or UTC calendar fields and the compact text
 * form, and parses that text back. Apart from the default constructor, each DateTime constructor
 * reduces its input to seconds and hands them to setFrom, which derives the calendar fields and
 * the text from that one number. The timestamp functions bypass the class: they split the
 * milliseconds, convert the seconds and join both in stamp.
 */
#include "core/DateTime.h"

#include <cstdio>
#include <cstring>

namespace vexo {

namespace {

std::tm toLocal(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

std::tm toUtc(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm;
}

// A four-digit year gives fifteen characters of date and time; the point and three digits follow,
// so 7 milliseconds end the text as ".007".
std::string stamp(const std::tm& tm, std::int64_t millis) {
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(millis));
    return buf;
}

// Splits milliseconds since 1970 into whole seconds and milliseconds (0..999), so that
// times before 1970 still give a valid clock time.
void splitMillis(std::int64_t ms, std::int64_t& seconds, std::int64_t& millis) {
    // -1500 divides to -1 with remainder -500, which becomes second -2 and 500 milliseconds.
    seconds = ms / 1000;
    millis = ms % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
}

std::int64_t toMillis(std::chrono::system_clock::time_point tp) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

}  // namespace

DateTime::DateTime() : time_(0), text_("00000000T000000") {
    tm_.tm_mday = 1;
    tm_.tm_isdst = -1;
}

DateTime::DateTime(std::int64_t secondsSinceEpoch) { setFrom(secondsSinceEpoch); }

DateTime::DateTime(const std::tm& localTime) {
    // mktime rewrites the structure it is given, so it works on a copy. Its error value -1 becomes
    // time 0.
    std::tm copy = localTime;
    std::time_t t = std::mktime(&copy);
    setFrom(t == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(t));
}

DateTime::DateTime(const std::string& text) {
    if (text == "not-a-date-time") {
        setFrom(0);
        return;
    }
    // Read field by field in step with "%Y%m%dT%H%M%S"; the "T" skips one character.
    auto digits = [&](std::size_t pos, std::size_t count, bool& ok) {
        // A failing field only ever clears ok, so one bad digit turns the whole text into time 0.
        int v = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (pos + i >= text.size() || text[pos + i] < '0' || text[pos + i] > '9') {
                ok = false;
                return 0;
            }
            v = v * 10 + (text[pos + i] - '0');
        }
        return v;
    };
    bool ok = true;
    std::tm tm{};
    tm.tm_year = digits(0, 4, ok) - 1900;
    tm.tm_mon = digits(4, 2, ok) - 1;
    tm.tm_mday = digits(6, 2, ok);
    tm.tm_hour = digits(9, 2, ok);
    tm.tm_min = digits(11, 2, ok);
    tm.tm_sec = digits(13, 2, ok);
    // -1 lets mktime find out whether summer time applies. mktime also carries fields beyond their
    // range: month 13 of 2024 becomes January 2025.
    tm.tm_isdst = -1;
    if (!ok) {
        setFrom(0);
        return;
    }
    std::time_t t = std::mktime(&tm);
    setFrom(t == static_cast<std::time_t>(-1) || t < 0 ? 0 : static_cast<std::int64_t>(t));
}

// Time, fields and text change together here, so the getters agree with each other.
void DateTime::setFrom(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    time_ = seconds;
    tm_ = toLocal(seconds);
    text_ = formatTime(seconds, "%Y%m%dT%H%M%S");
}

DateTime DateTime::now() { return DateTime(static_cast<std::int64_t>(std::time(nullptr))); }

std::string formatTime(std::int64_t secondsSinceEpoch, const std::string& format) {
    const std::tm tm = toLocal(secondsSinceEpoch);
    std::string out;
    char buf[16];
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out.push_back(c);
        } else if (i + 1 < format.size()) {
            char f = format[++i];
            // The -1 marks a letter the switch does not know. A lone "%" at the end of the format
            // is dropped as well.
            int v = -1, width = 2;
            switch (f) {
                case 'Y': v = tm.tm_year + 1900; width = 4; break;
                case 'm': v = tm.tm_mon + 1; break;
                case 'd': v = tm.tm_mday; break;
                case 'H': v = tm.tm_hour; break;
                case 'M': v = tm.tm_min; break;
                case 'S': v = tm.tm_sec; break;
                default: break;
            }
            if (v >= 0) {
                std::snprintf(buf, sizeof buf, "%0*d", width, v);
                out += buf;
            }
        }
        // Checked after every step, so the text stays bounded however long the format is; the cut
        // may fall inside a number.
        if (out.size() > 255) {
            out.resize(255);
            break;
        }
    }
    return out;
}

std::string formatTimestampMillis(std::int64_t millisSinceEpoch) {
    std::int64_t s, ms;
    splitMillis(millisSinceEpoch, s, ms);
    return stamp(toUtc(s), ms);
}

std::string formatTimestampMillis(std::chrono::system_clock::time_point tp) {
    return formatTimestampMillis(toMillis(tp));
}

std::string formatLocalTimestampMillis(std::int64_t millisSinceEpoch) {
    std::int64_t s, ms;
    splitMillis(millisSinceEpoch, s, ms);
    return stamp(toLocal(s), ms);
}

std::string formatLocalTimestampMillis(std::chrono::system_clock::time_point tp) {
    return formatLocalTimestampMillis(toMillis(tp));
}

std::int64_t nowMillis() { return toMillis(std::chrono::system_clock::now()); }

}  // namespace vexo
