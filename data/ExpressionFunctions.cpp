#include "data/ExpressionFunctions.h"

#include <cstdio>
#include <ctime>

#include "data/Data.h"
#include "data/DataClock.h"
#include "platform/CommandRunner.h"

namespace vexo::exprfn {

namespace {

std::tm localNow() {
    std::time_t t = static_cast<std::time_t>(DataClock::wallSeconds());
    if (t < 0) t = 0;
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

double getbit(double value, double bit) {
    uint32_t v = static_cast<uint32_t>(truncateToInt32(value));
    uint32_t n = static_cast<uint32_t>(truncateToInt32(bit)) & 31u;
    return static_cast<double>((v >> n) & 1u);
}

double setbit(double value, double bit, double state) {
    uint32_t v = static_cast<uint32_t>(truncateToInt32(value));
    uint32_t n = static_cast<uint32_t>(truncateToInt32(bit)) & 31u;
    int32_t s = truncateToInt32(state);
    uint32_t mask = 1u << n;
    uint32_t r = (s == 1) ? (v | mask) : (v & ~mask);
    return static_cast<double>(static_cast<int32_t>(r));
}

double getCurrentDay() { return localNow().tm_mday; }
double getCurrentMonth() { return localNow().tm_mon + 1; }
double getCurrentYear() { return localNow().tm_year + 1900; }
double getCurrentHour() { return localNow().tm_hour; }
double getCurrentMinute() { return localNow().tm_min; }
double getCurrentSecond() { return localNow().tm_sec; }
double getCurrentWeekDay() { return localNow().tm_wday; }
double getCurrentYearDay() { return localNow().tm_yday + 1; }

double shutdownSystem() {
    platform::commandRunner().run("shutdown -h now");
    return 0.0;
}

double restartSystem() {
    platform::commandRunner().run("shutdown -r now");
    return 0.0;
}

std::string toStr(double value) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%f", value);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(s.data(), s.size(), "%f", value);
    s.resize(static_cast<size_t>(n));
    return s;
}

}  // namespace vexo::exprfn
